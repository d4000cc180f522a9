// The MQTT adapter's internals, shared by the files that implement it and by
// nothing else. It does not belong to the module's contract (that is mqtt.hpp):
// only src/server/mqtt/mqtt*.cpp include it, and it changes with them.
//
//   mqttPending.cpp    the requests in flight: registering, waiting, completing,
//                      the descriptors held across a second CONNECT
//   mqttCallbacks.cpp  what the library calls on its threads, and the handler threads
//   mqttConnect.cpp    making the library's client and connecting it
//   mqttRequests.cpp   publish, subscribe, unsubscribe, close and the connection's state
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/mqtt/mqtt.hpp"
#include "utils/uniqueFd.hpp"

namespace vantor {

// What the handler threads and the message callback need from the adapter. It
// outlives every client made from it, so the library never calls into freed memory.
struct MQTTClient::Core {
    std::weak_ptr<MQTTClient> owner;
    ConnectHandler onConnect;
    LostHandler onLost;
    ErrorHandler onError;

    std::mutex routesMu;
    std::vector<std::pair<std::string, MessageHandler>> routes;
};

// The resolved settings of one Start, shared with the clients made from them.
struct MQTTClient::Settings {
    BrokerAddress address;
    std::string clientId;
    std::string user;
    std::string passwd;
    bool cleanSession{true};
    int keepAliveSeconds{30};
    int connectTimeoutSeconds{30};
    std::chrono::milliseconds connectWait{std::chrono::seconds(30)};
    std::chrono::milliseconds requestWait{std::chrono::seconds(30)};
    int maxBuffered{32};
    std::chrono::milliseconds bufferedRetry{std::chrono::seconds(10)};
    bool memoryStore{true};
    std::string storeDir;
    bool will{false};
    std::string willTopic;
    std::string willMessage;
    int willQos{0};
    bool willRetained{false};
    std::optional<TlsConfig> tls;
};

namespace mqtt::detail {

inline constexpr const char *kNotConnectedBroker = "未连接到 Mqtt Broker";

inline std::unexpected<Error> MqttError(std::string text) {
    return MakeError(ErrorCode::Mqtt, std::move(text));
}

// The context the library is given for one client's callbacks. Freed only after
// the client has been destroyed, so a callback never sees it dangling.
struct Link {
    std::shared_ptr<MQTTClient::Core> core;
    std::shared_ptr<MQTTClient::Settings> settings;  // keeps the file store path alive
    // Guarded by gPendingMu.
    bool connectAbandoned{false};
    bool connected{false};
    bool broken{false};  // given up on our side: counts as not connected
    std::string tlsError;
    // Guards the library's queueing of publications: its test for room in its
    // buffer and its append to the queue are not one step, and publishers racing
    // there have had a message accepted and then never sent.
    std::mutex sendMu;
};

// Descriptors held open only so that their numbers are not handed out meanwhile.
using Reservation = std::vector<UniqueFd>;

// One request in flight. The library is handed the Pending's address as the
// request's context; the address is only ever used as a key into gPending, so a
// late or repeated completion cannot touch a request that is gone.
struct Pending {
    const Link *link{nullptr};
    bool isConnect{false};
    bool retriedWhenRefused{false};  // the 3.1.1 CONNECT, asked again at 3.1 when refused
    bool connectRefused{false};      // the broker did not accept the CONNECT itself
    int connack{0};                  // its CONNACK return code when it answered with one
    Reservation reserved;            // held for that new connection (see reserveFreeDescriptors)
    std::condition_variable cv;
    bool done{false};
    std::optional<Error> error;
};

// mqttPending.cpp: the registry of requests in flight.
extern std::mutex gPendingMu;
extern std::unordered_map<const void *, std::shared_ptr<Pending>> gPending;
Reservation reserveFreeDescriptors();
std::shared_ptr<Pending> registerPending(const Link *link, bool isConnect = false);
void unregisterPending(const std::shared_ptr<Pending> &p);
void failAll(const Link *link, const Error &err, bool forget);
Result waitFor(const std::shared_ptr<Pending> &p, std::chrono::milliseconds limit, const char *what);
std::string codeText(int code);
void complete(void *context, std::optional<Error> err, bool refused = false, int connack = 0);

// mqttCallbacks.cpp: what the library calls, and the threads our handlers run on.
extern constinit thread_local bool tInLibraryCallback;
extern std::atomic<int> gHandlerThreads;
void onRequestSuccess(void *context, MQTTAsync_successData *response);
void onRequestFailure(void *context, MQTTAsync_failureData *response);
void onConnected(void *context, char *cause);
void onConnectionLost(void *context, char *cause);
int onMessage(void *context, char *topicName, int topicLen, MQTTAsync_message *message);
int onTlsError(const char *str, size_t len, void *u);

}  // namespace mqtt::detail

// The library's client and the context of its callbacks (destructor in mqttConnect.cpp).
struct MQTTClient::Handle {
    MQTTAsync client{nullptr};
    std::unique_ptr<mqtt::detail::Link> link;

    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle();
};

}  // namespace vantor
