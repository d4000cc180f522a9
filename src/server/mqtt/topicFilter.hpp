// Which received topics a subscription's filter takes in.
#pragma once

#include <string_view>

namespace vantor {

// MQTT topic filter matching ("+" one level, "#" the rest, "$" topics hidden from
// wildcards at the first level).
bool MqttTopicMatches(std::string_view filter, std::string_view topic);

}  // namespace vantor
