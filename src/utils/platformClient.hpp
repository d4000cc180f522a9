// The platform's HTTP API as the device uses it: the base address `domain` from
// baseconfig.json, the two paths under it and the bounds on each request. The
// client only fetches bodies; decoding them and acting on them belongs to the
// supervisor (broker configuration) and to the clock (SynchServerTime).
#pragma once

#include <string>

#include "utils/error.hpp"
#include "utils/httpClient.hpp"

namespace vantor {

class PlatformClient {
public:
    // `domain` is used as it is: scheme, host and optional port. An empty one makes
    // every request fail before anything is sent.
    explicit PlatformClient(std::string domain = {}, HttpLimits limits = PlatformRequestLimits());

    const std::string &Domain() const { return domain_; }
    const HttpLimits &Limits() const { return limits_; }

    // URLs by plain concatenation, nothing escaped: the colons of the MAC address
    // stand as they are in the query.
    // domain + "/platform/auth/getMqttConfig?edgeNo=vantor_" + macAddress
    std::string MqttConfigUrl(const std::string &macAddress) const;
    // domain + "/platform/auth/getCurrentTs"
    std::string CurrentTsUrl() const;

    // The body of the broker configuration request, whatever the status. A
    // failure before any response arrived has ErrorCode::NoResponse (HttpGet).
    // A request refused on a certificate's dates while the device's clock is
    // before the release was built adds one error line saying so
    // (ClockBeforeBuildNote).
    Expected<std::string> FetchMqttConfig(const std::string &macAddress) const;
    // The body of the time request, whatever the status.
    Expected<std::string> FetchCurrentTs() const;

private:
    Expected<std::string> get(const std::string &url) const;

    std::string domain_;
    // Each request is bounded, so a platform that accepts the connection and never
    // answers cannot hold the supervision loop.
    HttpLimits limits_;
};

}  // namespace vantor
