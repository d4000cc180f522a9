// The saved record of the last upgrade: upgrade.json beside baseconfig.json.
// It is what a restart needs to finish or undo an upgrade cut short, and what
// the package's watchdog reads for the daemon's own upgrade; its form is
// described in docs/upgrade-record.md, which both follow. One compact JSON
// object, keys in ascending order, rewritten whole and atomically (temporary
// file, fsync, rename, fsync of the directory) each time a state is entered.
// It stays after the verdict (with "published" true) until the next upgrade
// replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/software/upgrade/states.hpp"
#include "utils/error.hpp"
#include "utils/packageCheck.hpp"

namespace vantor {

inline constexpr int kUpgradeRecordFormat = 1;

struct UpgradeRecord {
    UpgradeState state{UpgradeState::Accepted};
    int entered{1};  // times `state` has been entered, restarts included
    std::string messageId;
    std::string softwareType;          // what the upgrade installs: "hvac" or "vantor"
    std::string previousSoftwareType;  // what the device ran when the command came
    std::string url;
    std::string sha256;                // the command's digest; empty: none
    std::optional<std::int64_t> size;  // the package's length, when known
    // The signed manifest's facts the upgrade still needs (digest, size, type and
    // version); none without one.
    std::optional<Manifest> manifest;
    std::int64_t received{0};  // Unix seconds when the command arrived
    std::int64_t probationSeconds{120};
    // The keeper's passes over an application on probation: how long it has
    // been seen up, and how often it had to be started since the daemon started.
    std::int64_t watchedSeconds{0};
    int starts{0};
    bool snapshot{false};   // a way back was kept (download/rollback)
    std::string retMsg;     // why, for a verdict other than healthy (and a rollback under way)
    bool published{false};  // the verdict has been sent

    // Not saved: after a restart the application has to be seen up again.
    bool upAtLastPass{false};

    bool Watching() const { return state == UpgradeState::Probation; }
    bool Settled() const { return IsVerdict(state); }
};

// <installDir>/upgrade.json, and the record that came before it.
std::string UpgradeRecordPath(const std::string &installDir);
std::string LegacyProbationPath(const std::string &installDir);

// None when there is no file. A file that cannot be read or does not hold a
// record of this format is an error.
Expected<std::optional<UpgradeRecord>> ReadUpgradeRecord(const std::string &file);
Result WriteUpgradeRecord(const std::string &file, const UpgradeRecord &record);
// The record's text as it is saved.
std::string UpgradeRecordText(const UpgradeRecord &record);

// The record at start-up: upgrade.json, or else the probation.json of an
// earlier release, converted, saved as upgrade.json and removed (read once).
Expected<std::optional<UpgradeRecord>> LoadUpgradeRecord(const std::string &installDir);

}  // namespace vantor
