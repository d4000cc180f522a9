// The platform's answer to the broker configuration request.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "model/base.hpp"
#include "utils/error.hpp"

namespace vantor {

struct config {
    std::string Ts;         // enters the broker password as it is
    std::string Secret;     // enters the broker password through its SHA-256
    std::string ServerUrl;  // broker address without the port
    std::string Port;       // a JSON string on the wire, never a number
    std::map<std::string, std::string> Expands;
};

struct MqttConfig : Base {
    config Data;
};

// The body must hold this one JSON value and nothing but whitespace after it.
// Keys match in any letter case; a value of the wrong kind anywhere (a number
// for "port", a string or fraction for "code") fails the whole body.
Expected<MqttConfig> DecodeMqttConfig(std::string_view body);

}  // namespace vantor
