// The broker address normaliser and the topic matcher on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/mqtt/mqtt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace vantor;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (auto address = NormaliseBrokerAddress(std::string(text))) {
        // What comes out is a URL of one of the four transports, and stays so.
        const std::string &uri = address->uri;
        if (!(uri.starts_with("tcp://") || uri.starts_with("ssl://") || uri.starts_with("ws://") ||
              uri.starts_with("wss://"))) {
            std::abort();
        }
        auto again = NormaliseBrokerAddress(uri);
        if (!again || again->uri != uri || again->tls != address->tls ||
            again->websocket != address->websocket) {
            std::abort();
        }
    }
    // Filter and topic split at the first NUL byte (neither may hold one).
    const std::size_t cut = text.find('\0');
    const std::string_view filter = text.substr(0, cut);
    const std::string_view topic = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    const bool matched = MqttTopicMatches(filter, topic);
    // A filter with no wildcard matches exactly itself; empty ones match nothing.
    if (filter.empty() || topic.empty()) {
        if (matched) std::abort();
    } else if (filter.find_first_of("+#") == std::string_view::npos && matched != (filter == topic)) {
        std::abort();
    }
    (void)MqttTopicMatches(topic, filter);
    if (topic.find_first_of("+#") == std::string_view::npos && !topic.empty() && !topic.starts_with('$') &&
        !MqttTopicMatches("#", topic)) {
        std::abort();
    }
    return 0;
}
