#include "utils/platformClient.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "utils/synchClock.hpp"
#include "utils/wallClock.hpp"

namespace vantor {

PlatformClient::PlatformClient(std::string domain, HttpLimits limits)
    : domain_(std::move(domain)), limits_(std::move(limits)) {}

std::string PlatformClient::MqttConfigUrl(const std::string &macAddress) const {
    return domain_ + "/platform/auth/getMqttConfig?edgeNo=vantor_" + macAddress;
}

std::string PlatformClient::CurrentTsUrl() const {
    return domain_ + "/platform/auth/getCurrentTs";
}

Expected<std::string> PlatformClient::FetchMqttConfig(const std::string &macAddress) const {
    return get(MqttConfigUrl(macAddress));
}

Expected<std::string> PlatformClient::FetchCurrentTs() const {
    return get(CurrentTsUrl());
}

Expected<std::string> PlatformClient::get(const std::string &url) const {
    if (domain_.empty()) {
        // A bare path is no address; say what is missing rather than what curl
        // makes of it.
        return MakeError(ErrorCode::NoResponse, "no platform address configured");
    }
    auto body = HttpGet(url, limits_);
    // A clock left before the release (a board without a clock battery) makes
    // every certificate look not yet valid: what an operator must be told.
    if (!body) {
        if (auto note = ClockBeforeBuildNote(body.error().message, WallClockUnixSeconds())) {
            log::Write(log::Level::Error, *note, std::source_location::current());
        }
    }
    return body;
}

}  // namespace vantor
