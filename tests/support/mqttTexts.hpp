// What the MQTT adapter's and the device session's tests both check: the error
// texts the daemon gives byte for byte, written out here rather than taken from
// the daemon's own constants, and a request's outcome as text for comparing.
#pragma once

#include <string>

namespace vantor::testing::mqtt {

inline const std::string kNoClient = "未创建MQTT客户端";
inline const std::string kNotConnectedBroker = "未连接到 Mqtt Broker";
inline const std::string kNotConnected = "未连接";

// "<ok>" for success, else the error's text.
template <typename R>
std::string ErrorText(const R &r) {
    return r ? std::string("<ok>") : r.error().message;
}

}  // namespace vantor::testing::mqtt
