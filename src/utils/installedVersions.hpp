// The versions of signed upgrades installed on this device, one per software
// type, so that an older signed package cannot be installed again by replaying
// its command. The file lies beside baseconfig.json and holds one JSON object
// of type to version: {"hvac":"2.10.3","vantor":"1.4.0"}.
#pragma once

#include <optional>
#include <string>

#include "utils/error.hpp"

namespace vantor {

// <installDir>/installedVersions.json
std::string InstalledVersionsPath(const std::string &installDir);

// The version recorded for `softwareType`: none when the file does not exist
// or has no entry for the type. A file that cannot be read, is not a JSON
// object, or holds something other than a version for the type is an error:
// the record is never taken as absent when it may only be unreadable.
Expected<std::optional<std::string>> InstalledVersion(const std::string &file,
                                                      const std::string &softwareType);

// Sets the type's version and keeps every other entry. Written whole to a new
// file and renamed over the old one, as baseconfig.json is, so a power cut
// leaves the old record or the new one.
Result RecordInstalledVersion(const std::string &file, const std::string &softwareType,
                              const std::string &version);

}  // namespace vantor
