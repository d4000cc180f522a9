// Broker addresses as the platform hands them out (":1883", "host:port",
// "scheme://host:port/path") turned into the one form the MQTT library takes,
// with the transport the scheme asks for.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace vantor {

// Where an address leads once normalised.
struct BrokerAddress {
    std::string uri;  // in the form Paho takes: tcp://, ssl://, ws:// or wss:// host:port[/path]
    bool tls{false};
    bool websocket{false};
};

// ":1883" gets 127.0.0.1 in front, an address without "://" is plain TCP, and the
// scheme picks the transport. Fails with "no servers defined to connect to" when
// the result is not a URL and "unknown protocol" for a scheme we do not speak.
Expected<BrokerAddress> NormaliseBrokerAddress(std::string host);

// The broker address from the platform's server address and port. The port goes
// after the host, also when the server address carries a path or a query
// ("ws://h/mqtt" and "9001" give "ws://h:9001/mqtt"), since a port appended to a
// path would be taken for part of it and the scheme's default port used. An
// address without a path ("h", "tcp://h", "[::1]"), or whose host already names a
// port, gets ":" + port appended as it comes.
std::string BrokerHost(const std::string &serverUrl, const std::string &port);

}  // namespace vantor
