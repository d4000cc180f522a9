// A real mosquitto broker for tests, on free loopback ports: a plain listener, a
// TLS listener with a certificate for "localhost"/127.0.0.1 signed by a test CA
// that the fixture makes with the openssl command line, a second TLS listener
// whose certificate names another host, and a WebSocket listener. It can be
// stopped and started again on the same ports. Test-side clients are the
// mosquitto_sub and mosquitto_pub tools.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing.hpp"

namespace vantor::testing {

class Broker {
public:
    struct Options {
        bool tls{true};
        bool websockets{true};
        // When not empty only these users (name, password) may connect.
        std::map<std::string, std::string> users;
        // The users go to mosquitto's dynamic security plugin instead of its
        // password file, which cannot hold user names with colons (a device's).
        bool dynamicSecurity{false};
    };

    Broker();
    explicit Broker(Options options);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Call before the first Start: the TLS listener serves this certificate and
    // key instead of the fixture's own and, with `clientCaFile`, refuses every
    // client without a certificate signed by those roots. With WebSockets, a
    // WSS listener (WssPort) does the same.
    void UseTls(std::string certFile, std::string keyFile, std::string clientCaFile = "");

    // Starts mosquitto and waits (bounded) until every listener accepts
    // connections. The first start picks the ports and makes the certificates;
    // later starts reuse them. Gives false with the reason in `why`.
    bool Start(std::string *why = nullptr);
    // Stops mosquitto (SIGTERM, then SIGKILL) and waits until it is gone.
    void Stop();
    bool Restart(std::string *why = nullptr);
    // Replaces the users who may connect; the broker takes them at its next start.
    bool SetUsers(std::map<std::string, std::string> users, std::string *why = nullptr);
    bool Running();

    int Port() const { return port_; }
    int TlsPort() const { return tlsPort_; }
    int WrongHostTlsPort() const { return wrongTlsPort_; }
    int WsPort() const { return wsPort_; }
    int WssPort() const { return wssPort_; }
    // "127.0.0.1:<port>", the form the platform hands out.
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string CaFile() const { return dir_ / "ca.crt"; }
    std::string LogFile() const { return dir_ / "mosquitto.log"; }
    std::string Dir() const { return dir_.Path(); }
    std::string Log() const;

    // Whether the installed mosquitto has WebSocket listeners.
    static bool WebSocketsSupported();

private:
    bool makeCertificates(std::string *why);
    bool writeConfig(std::string *why);
    bool wssListener() const { return options_.websockets && !tlsCertFile_.empty(); }
    bool writeLogins(std::string *why);

    Options options_;
    std::string tlsCertFile_;
    std::string tlsKeyFile_;
    std::string clientCaFile_;
    TempDir dir_{"vantor-broker"};
    Process proc_;
    bool prepared_{false};
    int port_{0};
    int tlsPort_{0};
    int wrongTlsPort_{0};
    int wsPort_{0};
    int wssPort_{0};
};

// A test-side subscriber: mosquitto_sub on one topic filter, collecting what it
// receives. Stops the tool on destruction.
class BrokerSubscriber {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained{false};
        int qos{0};
    };

    BrokerSubscriber(const Broker &broker, const std::string &filter, int qos = 0,
                     const std::string &user = {}, const std::string &password = {});
    // Any MQTT broker on a loopback port (RabbitMQ's MQTT plugin, for one).
    BrokerSubscriber(int port, const std::string &filter, int qos = 0, const std::string &user = {},
                     const std::string &password = {});
    ~BrokerSubscriber();
    BrokerSubscriber(const BrokerSubscriber &) = delete;
    BrokerSubscriber &operator=(const BrokerSubscriber &) = delete;

    // Waits (bounded) until the broker has acknowledged the subscription.
    bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Message> Messages() const;
    bool WaitForMessages(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // What the tool printed (for failure messages).
    std::string Output() const;

private:
    TempDir dir_{"vantor-sub"};
    Process proc_;
};

// mosquitto_pub: one message, waited for. True when the tool succeeded.
bool BrokerPublish(const Broker &broker, const std::string &topic, const std::string &payload, int qos = 0,
                   bool retain = false, const std::string &user = {}, const std::string &password = {});
bool BrokerPublish(int port, const std::string &topic, const std::string &payload, int qos = 0,
                   bool retain = false, const std::string &user = {}, const std::string &password = {});

}  // namespace vantor::testing
