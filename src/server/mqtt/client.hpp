// The device session with the platform's broker. It holds the connection
// settings, starts every connection through a fresh adapter, and on each
// successful connection subscribes to the device's three command topics and
// announces the software the device runs. It never reconnects by itself: the
// supervision loop asks IsConnected and restarts it.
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

#include "global/common.hpp"
#include "server/mqtt/mqtt.hpp"
#include "utils/error.hpp"

namespace vantor {

class Client;

// None when host or clientID is empty. `commandTopics` are the suffixes of the
// device's topics the session subscribes to on every connection.
std::shared_ptr<Client> NewClient(std::string host, std::string user, std::string passwd,
                                  std::string clientID, MQTTClient::MessageHandler rec,
                                  std::vector<std::string> commandTopics = {});

// The device session, once bring-up has made one (process-wide: the handlers
// publish through it, the supervision thread replaces it).
extern Guarded<std::shared_ptr<Client>> Proxy;

class Client : public std::enable_shared_from_this<Client> {
    struct Token {};
    friend std::shared_ptr<Client> NewClient(std::string host, std::string user, std::string passwd,
                                             std::string clientID, MQTTClient::MessageHandler rec,
                                             std::vector<std::string> commandTopics);

public:
    // Receives every command as (topic, payload) on the MQTT client's delivery
    // thread, one at a time; it must return promptly.
    using MessageHandler = MQTTClient::MessageHandler;

    Client(Token, std::string host, std::string user, std::string passwd, std::string clientID,
           MessageHandler rec, std::vector<std::string> commandTopics);
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    const std::string Host;
    const std::string User;
    const std::string Passwd;
    const std::string ClientID;

    // No check of the values; keep-alive and ping timeout take effect at the next
    // Start, QoS at the next subscribe or publish.
    void SetQOS(uint8_t qos);
    void SetkeepAliveInterval(std::chrono::milliseconds k);
    void SetPingTimeout(std::chrono::milliseconds k);
    // TLS settings of the device's own for TLS and WSS broker addresses (extra
    // roots, a client certificate); none: the address's scheme alone picks TLS,
    // verified against the system's roots. Takes effect at the next Start.
    void SetTlsConfig(std::optional<TlsConfig> tls);

    // Called (on a thread of the MQTT client) after a lost connection has been
    // logged, so that whoever repairs the session need not poll for it.
    void SetLostHandler(std::function<void()> onLost);

    // The message the broker publishes for the device when a connection ends
    // without DISCONNECT (a dead device, a lost link); none: no will. Takes
    // effect at the next Start.
    struct Will {
        std::string topic;
        std::string message;
        uint8_t qos{0};
        bool retained{false};
    };
    void SetWill(std::optional<Will> will);
    // Called on the announcement's thread after each connection, once the
    // announcement has gone out (or failed), so that what follows it on the
    // wire keeps behind it.
    void SetAnnouncedHandler(std::function<void()> onAnnounced);

    // "Connected" or "Disconnected"; informational only.
    std::string GetState() const;

    // How the last Start ended.
    enum class StartOutcome {
        None,          // not started yet
        Connected,     // the broker accepted the connection
        Failed,        // no connection: network, TLS, no answer, or refused for another reason
        LoginRefused,  // the broker refused the credentials (CONNACK 4 or 5)
    };

    // A new adapter and one connection attempt, logged either way.
    void Start();
    StartOutcome LastStart() const;
    // QoS and retain flag of one publication that does not go as the session's.
    struct Delivery {
        uint8_t qos{0};
        bool retained{false};
    };
    // Logs the publication, then publishes with the session's QoS and retain
    // flag, or with `delivery`'s.
    Result Publish(const std::string &topic, std::string_view rawData,
                   std::optional<Delivery> delivery = std::nullopt);
    Result Subscribe(const std::string &topic, MessageHandler fn);
    Result Unsubscribe(const std::vector<std::string> &topics);
    // The MQTT client's own view, not State; false without an adapter.
    bool IsConnected() const;
    // Disconnects the current adapter (250 ms quiesce); State stays as it was.
    void Close();
    // "ostrellaiot/edge/" + MacAddress + suffix.
    std::string GetTopicStr(std::string_view suffix) const;

    // The adapter's connect and connection-lost handlers.
    void ClientOnConnect();
    void ClientOnLost(const Error &err);

    // Announcement threads still running, process-wide (tests wait for zero).
    static int AnnouncementsRunning();

private:
    void setState(const char *state);
    void setLastStart(StartOutcome outcome);
    uint8_t qos() const;

    const MessageHandler OnRecMessage;
    const std::vector<std::string> commandTopics_;

    // Fixed for the life of the session: nothing in the daemon asks for other values.
    const uint32_t messageCacheDepth_{100};
    const bool retain_{false};

    mutable std::mutex
        mu_;  // guards the settings, State, the last outcome and the handlers; never held across a request
    std::chrono::milliseconds keepAliveInterval_{std::chrono::seconds(120)};
    std::chrono::milliseconds pingTimeout_{std::chrono::seconds(120)};
    uint8_t qos_{2};
    std::optional<TlsConfig> tlsConfig_;
    std::string state_{"Disconnected"};
    StartOutcome lastStart_{StartOutcome::None};
    std::function<void()> onLost_;
    std::optional<Will> will_;
    std::function<void()> onAnnounced_;

    // The current adapter, replaced whole by Start; users copy the pointer out
    // and make their requests on the copy. (A mutex rather than the atomic
    // shared_ptr: libstdc++'s is opaque to ThreadSanitizer.)
    Guarded<std::shared_ptr<MQTTClient>> client_;
};

}  // namespace vantor
