// The verdict on an upgrade once the software it switched to has been watched:
// sent once per upgrade on the health topic, after the progress messages.
#pragma once

#include <cstdint>
#include <string>

#include "model/replyBaseMsg.hpp"

namespace vantor {

// The states a verdict names.
inline constexpr const char *kHealthHealthy = "healthy";
inline constexpr const char *kHealthRolledBack = "rolled-back";
inline constexpr const char *kHealthRollbackFailed = "rollback-failed";

struct UpgradeHealth : ReplyBaseMsg {
    std::string SoftwareType;  // the type in force after the verdict
    std::string State;         // one of the three above
};

UpgradeHealth NewUpgradeHealth(std::int32_t code, std::string msg, std::string msgId, std::string ts,
                               std::string stype, std::string state);

// The head's keys, then "softwareType", "state".
std::string ToJson(const UpgradeHealth &msg);

}  // namespace vantor
