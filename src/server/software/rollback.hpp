// The way back from an upgrade of the HVAC application: what the device ran is
// copied aside before the package's ready.sh may replace it, and put back when
// the new application does not stay up in its probation.
//
// The snapshot directory holds the application's directory ("hvac/", copied
// with cp -a: modes, links and owners kept), the bytes of baseconfig.json and
// of installedVersions.json, and last a file "complete" naming which of the
// three existed. A snapshot without it (a power cut while copying) is none.
#pragma once

#include <chrono>
#include <string>

#include "server/cmd/linuxProcess.hpp"
#include "utils/error.hpp"

namespace vantor {

// The application's directory as its scripts name it ("../hvac"), made absolute
// from the install directory.
std::string ApplicationDir(const std::string &installDir);

// <installDir>/download/rollback: inside the download area, which the next
// upgrade empties; probation keeps that next upgrade off until the verdict.
std::string SnapshotDir(const std::string &installDir);

// <installDir>/download/rejected/hvac: where a rollback leaves the application
// it replaced, for a look at why it failed, until the next upgrade.
std::string RejectedDir(const std::string &installDir);

// Copies what a rollback would restore into `snapshotDir` (made here; it must
// not exist). Each command at most `limit`. A copy of the application that
// would eat into the disk's reserve (utils/diskRoom.hpp) is refused before it
// starts: "no room for the snapshot: N bytes to copy, …". A failure (a full
// disk) leaves no snapshot behind.
Result TakeSnapshot(Shell &shell, const std::string &installDir, const std::string &snapshotDir,
                    std::chrono::seconds limit);

enum class RestoreVersions { Yes, No };

// Puts back what TakeSnapshot kept: the application's directory (the new one
// moved to RejectedDir, or removed when it cannot be moved there), and
// baseconfig.json and installedVersions.json (unless `versions` is No: a record
// that could not be written is as it was) byte for byte as they were (each
// written atomically; one that did not exist is removed). The application
// should be stopped first. A restore cut short (a power cut) can be run again:
// an application directory already moved back out of the snapshot stays.
Result RestoreSnapshot(Shell &shell, const std::string &installDir, const std::string &snapshotDir,
                       std::chrono::seconds limit, RestoreVersions versions = RestoreVersions::Yes);

}  // namespace vantor
