/*
 * Turns a loosely written broker address into the URI for the MQTT library, and joins a server
 * address with a separately given port. NormaliseBrokerAddress first completes the shorthand
 * forms, then splits the text into scheme, authority and path, checks the pieces and rebuilds the
 * URI from them. The order of its checks decides which error a caller sees. BrokerHost validates
 * nothing: it only finds the place for the port, and a malformed address passes through it.
 */
#include "server/mqtt/brokerAddress.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

namespace vantor {

namespace {

constexpr const char *kNoServers = "no servers defined to connect to";
constexpr const char *kUnknownProtocol = "unknown protocol";

std::unexpected<Error> MqttError(std::string text) {
    return MakeError(ErrorCode::Mqtt, std::move(text));
}

bool validScheme(std::string_view s) {
    // The cast matters here and in the checks below: the ctype functions have undefined behaviour
    // for a negative char, which a non-ASCII byte can be.
    if (s.empty() || std::isalpha(static_cast<unsigned char>(s[0])) == 0) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    });
}

// A ':' is not accepted, so an IPv6 address without brackets fails: "fe80::1" splits at its last
// colon and leaves the host "fe80:".
bool validHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// The library's prefix for a scheme, with the transport and its default port;
// empty for a scheme we do not know, none for one we know and refuse.
std::optional<std::string> transportPrefix(const std::string &scheme, BrokerAddress &out, int &defaultPort) {
    // Leaves `out` and `defaultPort` untouched, so the caller must have set them to plain TCP and
    // 1883 beforehand.
    if (scheme == "tcp" || scheme == "mqtt") {
        return "tcp://";
    }
    if (scheme == "ssl" || scheme == "tls" || scheme == "tcps" || scheme == "mqtts" || scheme == "mqtt+ssl") {
        out.tls = true;
        defaultPort = 8883;
        return "ssl://";
    }
    if (scheme == "ws") {
        out.websocket = true;
        defaultPort = 80;
        return "ws://";
    }
    if (scheme == "wss") {
        out.websocket = true;
        out.tls = true;
        defaultPort = 443;
        return "wss://";
    }
    if (scheme == "unix") {
        return std::nullopt;
    }
    return std::string();
}

}  // namespace

Expected<BrokerAddress> NormaliseBrokerAddress(std::string host) {
    if (!host.empty() && host.front() == ':') {
        host = "127.0.0.1" + host;
    }
    if (host.find("://") == std::string::npos) {
        host = "tcp://" + host;
    }
    auto sep = host.find("://");
    std::string scheme = host.substr(0, sep);
    std::string rest = host.substr(sep + 3);
    if (!validScheme(scheme)) {
        return MqttError(kNoServers);
    }
    // Covers the whole address, because a websocket path is copied into the URI without any
    // further check.
    if (std::any_of(host.begin(), host.end(),
                    [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0 || c == ' '; })) {
        return MqttError(kNoServers);
    }
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });

    BrokerAddress out;
    int defaultPort = 1883;
    std::optional<std::string> prefix = transportPrefix(scheme, out, defaultPort);
    if (!prefix) {
        return MqttError("unix socket broker addresses are not supported");
    }
    auto authEnd = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, authEnd);
    std::string path = authEnd == std::string::npos ? std::string() : rest.substr(authEnd);
    // The last '@' counts, so a password that contains one is removed whole: "u:p@x@h" leaves "h".
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);  // credentials come from User and Passwd, not the address
    }

    std::string hostPart;
    std::string portPart;
    // Brackets are handled apart because the colons inside them belong to the host. The brackets
    // stay in hostPart, as the URI needs them.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) {
            return MqttError(kNoServers);
        }
        hostPart = authority.substr(0, close + 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return MqttError(kNoServers);
            }
            portPart = after.substr(1);
        }
        // Fewer than three characters means "[]", with no address inside.
        if (hostPart.size() < 3 || !std::all_of(hostPart.begin() + 1, hostPart.end() - 1, [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
            })) {
            return MqttError(kNoServers);
        }
    } else {
        auto colon = authority.rfind(':');
        hostPart = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portPart = authority.substr(colon + 1);
        }
        if (hostPart.empty() || !std::all_of(hostPart.begin(), hostPart.end(), validHostChar)) {
            return MqttError(kNoServers);
        }
    }
    // The order protects std::stoi, which throws on text without digits and on overflow: digits
    // only, then at most five of them, then the range.
    if (!std::all_of(portPart.begin(), portPart.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        portPart.size() > 5 || (!portPart.empty() && std::stoi(portPart) > 65535)) {
        return MqttError(kNoServers);
    }

    // Tested only now, so a malformed address in an unknown scheme is reported as malformed.
    if (prefix->empty()) {
        return MqttError(kUnknownProtocol);  // a well-formed address in a scheme we do not speak
    }
    // No port, as in "h" or "h:", takes the scheme's default, while an explicit 0 is refused.
    if (portPart.empty() || std::stoi(portPart) == 0) {
        if (!portPart.empty()) {
            return MqttError(kNoServers);
        }
        portPart = std::to_string(defaultPort);
    }
    // Going through a number drops leading zeros: "01883" is written as "1883".
    out.uri = *prefix + hostPart + ":" + std::to_string(std::stoi(portPart));
    // Path and query matter only to a websocket's opening request. For the other transports they
    // are dropped, and a fragment is dropped for websockets too.
    if (out.websocket) {
        auto frag = path.find('#');
        out.uri += path.substr(0, frag);
    }
    return out;
}

std::string BrokerHost(const std::string &serverUrl, const std::string &port) {
    const std::string appended = serverUrl + ":" + port;
    auto sep = serverUrl.find("://");
    const std::size_t authStart = sep == std::string::npos ? 0 : sep + 3;
    const auto authEnd = serverUrl.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) {
        return appended;
    }
    std::string_view authority(serverUrl.data() + authStart, authEnd - authStart);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    // An IPv6 literal's colons are inside its brackets; a port comes after them.
    const auto hostEnd = authority.rfind(']');
    const auto portColon = authority.find(':', hostEnd == std::string_view::npos ? 0 : hostEnd);
    if (authority.empty() || portColon != std::string_view::npos) {
        return appended;
    }
    return serverUrl.substr(0, authEnd) + ":" + port + serverUrl.substr(authEnd);
}

}  // namespace vantor
