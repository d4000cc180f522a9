// The MQTT connection adapter: turns one set of connection settings into a Paho
// asynchronous client and wraps connect, publish, subscribe and unsubscribe so
// that each blocks until the library has finished the request. One adapter
// serves one connection; the device session builds a new one for every start.
//
// Adapters are always owned by a shared_ptr (MQTTClient::New): the connect and
// connection-lost handlers run on threads of their own, and those threads keep
// the adapter alive while the handler runs instead of racing its destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/mqtt/brokerAddress.hpp"
#include "server/mqtt/topicFilter.hpp"
#include "utils/error.hpp"

namespace vantor {

class MQTTClient;

// The error of every request made before a client exists.
inline constexpr const char *kNoClient = "未创建MQTT客户端";

// CONNACK return codes that refuse the login itself rather than the protocol
// level, the client id or the broker's availability.
inline constexpr int kConnackBadLogin = 4;       // bad user name or password
inline constexpr int kConnackNotAuthorised = 5;  // not authorised
inline bool IsLoginRefusal(int connack) {
    return connack == kConnackBadLogin || connack == kConnackNotAuthorised;
}

// TLS settings of our own for "ssl://"-like and "wss://" addresses. Without them
// the server certificate is verified against the system's trusted roots (the
// OpenSSL default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and the host name.
struct TlsConfig {
    std::string caFile;         // PEM bundle of trusted roots instead of the system's
    std::string caPath;         // directory of hashed PEM roots instead of the system's
    std::string certFile;       // client certificate chain, PEM
    std::string keyFile;        // client private key, PEM (certFile when empty)
    std::string keyPassword;    // for an encrypted keyFile
    bool verifyPeer{true};      // check the chain against the trusted roots
    bool verifyHostName{true};  // check the certificate names the broker's host
};

class MQTTClient : public std::enable_shared_from_this<MQTTClient> {
    struct Token {};

public:
    using ConnectHandler = std::function<void(MQTTClient &)>;
    using LostHandler = std::function<void(MQTTClient &, const Error &)>;
    // Called on the library's receive thread, one message at a time in arrival
    // order; it must return promptly and must not block. Requests made from it
    // fail at once: the library holds its lock there, so none of them could ever
    // complete. The payload is the library's own buffer, valid only during the
    // call. Every message is taken: once the handler returns, the library
    // frees it (a message handed back would wait in the library, unbounded,
    // until it next reads from the network), so a handler that cannot keep a
    // message must deal with it there and then.
    using MessageHandler = std::function<void(const std::string &topic, std::string_view payload)>;
    // Told why the connection was given up on our side (a handler thread that
    // could not start). Called on a thread of the library: it must not block.
    using ErrorHandler = std::function<void(const Error &)>;

    static std::shared_ptr<MQTTClient> New();
    explicit MQTTClient(Token) {}
    ~MQTTClient();
    MQTTClient(const MQTTClient &) = delete;
    MQTTClient &operator=(const MQTTClient &) = delete;

    std::string Host;
    std::string User;
    std::string Passwd;
    std::string ClientID;
    bool CleanSession{true};
    bool Order{false};  // delivery is in arrival order whether or not this is set
    std::chrono::milliseconds KeepAliveInterval{std::chrono::seconds(30)};
    std::chrono::milliseconds PingTimeout{std::chrono::seconds(10)};
    uint32_t MessageChannelDepth{100};
    ConnectHandler OnConnect;
    LostHandler OnLost;
    ErrorHandler OnError;
    std::string FileStorePath{"memory"};
    std::string WillTopic;
    std::string WillMessage;
    uint8_t WillQOS{0};
    bool WillRetained{false};
    std::optional<TlsConfig> TLSConfig;
    // Both the limit on opening the network connection and the limit on the whole
    // of Connect, the broker's answer to CONNECT included.
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
    // How long a publish, subscribe or unsubscribe waits for the library to
    // finish it before giving up with "... was broken by timeout".
    std::chrono::milliseconds RequestTimeout{std::chrono::seconds(30)};
    // Publications the library may hold unsent at once. Beyond that it refuses
    // new ones for the moment; Publish then retries for at most BufferedRetry.
    int MaxBufferedMessages{32};
    std::chrono::milliseconds BufferedRetry{std::chrono::seconds(10)};

    // Builds the client from the fields above (no network traffic) and replaces
    // any earlier one. Fails only when the library refuses to create the client
    // (a client id that is not UTF-8, a file store that cannot be opened).
    Result Start();
    // Returns once the connection is up or the attempt has failed. One attempt per
    // Start: after Close, or after a broker that never answered, there is no
    // client left and Connect fails as before Start. A broker that refuses the
    // MQTT 3.1.1 CONNECT is asked once more at MQTT 3.1, on a new connection,
    // unless it refused the login (CONNACK 4 or 5): one CONNECT per refused
    // login. When both are refused, the error is the refusal of the 3.1.1
    // CONNECT: the 3.1 one may be refused for a reason of its own (client ids
    // over 23 characters), which would hide the real one. Only a 3.1.1
    // connection closed without any CONNACK leaves the 3.1 answer.
    Result Connect();
    // The CONNACK return code with which the broker refused the last Connect:
    // the one of the error above. 0 when the last Connect succeeded, failed
    // otherwise (no network connection, no answer, a connection closed before
    // CONNACK) or there was none.
    int ConnectRefusal() const;
    Result Publish(const std::string &topic, uint8_t qos, bool retained, std::string_view payload);
    Result Subscribe(const std::string &topic, uint8_t qos, MessageHandler fn);
    // All topics in one request.
    Result Unsubscribe(const std::vector<std::string> &topics);
    // Sends DISCONNECT with a 250 ms quiesce and releases the client. The
    // connection-lost handler is not called.
    void Close();
    // The library's own view: the network connection is up and CONNECT accepted;
    // false as well once the connection was given up on our side (OnError).
    bool IsConnected() const;

    // Connect and connection-lost handler threads still running, process-wide
    // (tests wait for this to drop to zero).
    static int HandlerThreadsRunning();

    // Internals, named here only so that the implementation's callbacks can reach them.
    struct Core;
    struct Handle;
    struct Settings;

private:
    std::shared_ptr<Handle> handle() const;
    Expected<std::shared_ptr<Handle>> createHandle();
    // The common path of Publish, Subscribe and Unsubscribe (defined beside them).
    template <typename Issue>
    Result request(const char *what, const char *notConnected, std::optional<std::string> invalid,
                   bool retryWhenFull, Issue issue);

    mutable std::mutex mu_;  // guards the members below, never held across a request
    bool started_{false};
    std::optional<Error> startError_;    // the library refused to create the client
    std::optional<Error> addressError_;  // Host did not lead to a broker
    int connectRefusal_{0};              // see ConnectRefusal
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<Handle> handle_;
};

}  // namespace vantor
