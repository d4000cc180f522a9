// The device's status: one retained JSON object on "ostrellaiot/edge/<MAC>/status"
// that says what the device runs and how its last upgrade stands, so that an
// operator (vantorctl fleet) sees every device, a silent one included, without
// asking it. The broker keeps the last one; the session's will replaces it
// with {"mac":...,"online":false} when the device drops off without a word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/software/upgrade/record.hpp"

namespace vantor {

// The suffix of the device's status topic (after "ostrellaiot/edge/<MAC>").
inline constexpr const char *kTopicStatus = "/status";

// The daemon's version string, as the build gives it.
const char *DaemonVersion();

// What the status is made of, gathered in one go by whoever publishes it.
struct StatusFacts {
    std::string daemonVersion;
    std::string mac;
    std::string ip;
    std::string softwareType;      // as the info reply reports it: "hvac" or "vantor"
    std::string installedVersion;  // the type's entry in installedVersions.json; "" when none
    std::optional<UpgradeRecord> record;
    std::int64_t diskFree{0};  // bytes free on the install directory's file system
    std::int64_t uptime{0};    // seconds since the daemon started
    std::string timestamp;     // as the replies carry it
};

// The status as it is published.
struct Status {
    std::string daemonVersion;
    std::int64_t diskFree{0};
    std::string installedVersion;
    std::string ip;
    std::string lastVerdict;  // the record's verdict ("healthy", "rolled-back", ...); "" while none
    std::string mac;
    std::int64_t probationLeft{0};  // seconds left of a running probation; 0 otherwise
    std::string softwareType;
    std::string timestamp;
    std::string upgradeMessageId;  // "" without a record
    std::string upgradeState;      // the record's state as saved; "" without a record
    std::int64_t uptime{0};

    // The fields whose change is worth a publication: not the ones that move
    // by themselves (time, uptime, free disk, the probation's countdown).
    bool SameFacts(const Status &other) const;
};

Status BuildStatus(const StatusFacts &facts);

// Compact JSON, keys in ascending order, "online" true.
std::string StatusJson(const Status &status);
// What the broker publishes for the device once it is gone: {"mac":...,"online":false}.
std::string OfflineJson(const std::string &mac);

}  // namespace vantor
