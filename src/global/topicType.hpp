// MQTT topics: "ostrellaiot/edge/" + the device's MAC address + a suffix. The
// device only ever uses its own address, never a wildcard.
#pragma once

#include <string>
#include <string_view>

namespace vantor {

inline constexpr std::string_view kTopicPrefix = "ostrellaiot/edge/";

// Received from the platform.
inline constexpr std::string_view kTopicSoftware = "/software";
inline constexpr std::string_view kTopicReset = "/reset";
inline constexpr std::string_view kTopicUpgrade = "/upgrade";
// Sent to the platform.
inline constexpr std::string_view kTopicSoftwareReply = "/software/reply";
inline constexpr std::string_view kTopicResetReply = "/reset/reply";
inline constexpr std::string_view kTopicUpgradeProgress = "/upgrade/progress";
// The verdict on an upgrade after its probation.
inline constexpr std::string_view kTopicUpgradeHealth = "/upgrade/health";

inline std::string MakeTopic(std::string_view mac, std::string_view suffix) {
    std::string topic;
    topic.reserve(kTopicPrefix.size() + mac.size() + suffix.size());
    topic.append(kTopicPrefix).append(mac).append(suffix);
    return topic;
}

}  // namespace vantor
