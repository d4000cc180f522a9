// A recording HTTP forward proxy on 127.0.0.1 (tests/support/proxy.py run as
// a child process): GETs of http:// URLs are relayed to their origin, anything
// else (a CONNECT) is recorded and refused. Killed on destruction.
//
//   ForwardProxy proxy;
//   ASSERT_TRUE(proxy.Start());
//   ::setenv("http_proxy", proxy.Url().c_str(), 1);
//   ... proxy.Requests() holds "GET http://127.0.0.1:8080/a HTTP/1.1"
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testing.hpp"

namespace vantor::testing {

class ForwardProxy {
public:
    ForwardProxy() = default;
    ForwardProxy(const ForwardProxy &) = delete;
    ForwardProxy &operator=(const ForwardProxy &) = delete;

    // Starts the proxy and waits (bounded) until it accepts connections.
    bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int Port() const { return port_; }
    // "http://127.0.0.1:<port>".
    std::string Url() const;
    // Every request line received so far, in order.
    std::vector<std::string> Requests() const;
    // The Proxy-Authorization header of each request ("-" for none), in order.
    std::vector<std::string> Authorizations() const;

private:
    TempDir work_{"vantor-proxy"};
    Process process_;
    int port_{-1};
};

}  // namespace vantor::testing
