#include <string_view>
#include <system_error>
#include <thread>

#include "server/mqtt/mqttInternal.hpp"

namespace vantor::mqtt::detail {

// Set while one of our callbacks runs on a thread of the library. The library
// holds its own (non-recursive) lock there, so a few things must not be done on
// such a thread: destroying a client, asking whether it is connected, or waiting
// for an acknowledgement that only that same thread could deliver.
constinit thread_local bool tInLibraryCallback = false;

std::atomic<int> gHandlerThreads{0};

namespace {

constexpr size_t kTlsErrorCap = 512;

struct CallbackScope {
    CallbackScope() { tInLibraryCallback = true; }
    ~CallbackScope() { tInLibraryCallback = false; }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
};

}  // namespace

void onRequestSuccess(void *context, MQTTAsync_successData * /*response*/) {
    CallbackScope scope;
    complete(context, std::nullopt);
}

void onRequestFailure(void *context, MQTTAsync_failureData *response) {
    CallbackScope scope;
    std::string text = "request failed";
    // After CONNECT went out: a CONNACK refusing it, or the connection ending
    // before any CONNACK. Failing to open the connection is not a refusal.
    bool refused = false;
    int connack = 0;
    if (response != nullptr) {
        std::string_view what = response->message != nullptr ? response->message : "";
        refused = (response->code > 0 && response->code < 0x80) || what == "TCP connect completion failure" ||
                  what == "socket error";
        if (response->code > 0 && response->code < 0x80) {
            connack = response->code;
        }
        text = codeText(response->code);
        if (!what.empty() && response->code <= 0) {
            // The library's own account ("TCP/TLS connect failure") says more than "Failure".
            text = response->code == MQTTASYNC_FAILURE ? std::string(what)
                                                       : std::string(what) + " (" + text + ")";
        }
    }
    complete(context, Error(ErrorCode::Mqtt, std::move(text)), refused, connack);
}

namespace {

// Runs a handler on a thread of its own. The thread holds the adapter for as
// long as the handler runs, so the adapter cannot go away under it.
// False when no thread could be started.
template <typename Fn>
bool spawnHandler(const std::weak_ptr<MQTTClient> &owner, Fn fn) {
    auto self = owner.lock();
    if (!self) {
        return true;  // the adapter is being destroyed; nobody is left to tell
    }
    gHandlerThreads.fetch_add(1);
    try {
        std::thread([self = std::move(self), fn = std::move(fn)]() mutable {
            {
                // Moved out so that whatever they hold is released before the count drops.
                auto s = std::move(self);
                auto f = std::move(fn);
                try {
                    f(*s);
                } catch (...) {
                    // A handler's failure is its own business; the connection carries on.
                }
            }
            gHandlerThreads.fetch_sub(1);
        }).detach();
    } catch (const std::system_error &) {
        gHandlerThreads.fetch_sub(1);
        return false;
    }
    return true;
}

void tellError(const Link *link, std::string text) {
    if (link->core->onError) {
        try {
            link->core->onError(Error(ErrorCode::Mqtt, std::move(text)));
        } catch (...) {
            // Nothing may unwind into the library.
        }
    }
}

}  // namespace

void onConnected(void *context, char * /*cause*/) {
    CallbackScope scope;
    auto *link = static_cast<Link *>(context);
    {
        std::lock_guard lock(gPendingMu);
        if (link->connectAbandoned) {
            return;
        }
        link->connected = true;
    }
    if (link->core->onConnect &&
        !spawnHandler(link->core->owner, [fn = link->core->onConnect](MQTTClient &c) { fn(c); })) {
        // Without its handler the connection would stay up unsubscribed for ever:
        // give it up, so that the session's owner sees it down and starts afresh.
        {
            std::lock_guard lock(gPendingMu);
            link->broken = true;
            link->connected = false;
        }
        tellError(link, "connect handler thread not started");
    }
}

void onConnectionLost(void *context, char *cause) {
    CallbackScope scope;
    auto *link = static_cast<Link *>(context);
    Error reason(ErrorCode::Mqtt, cause != nullptr ? std::string(cause) : "connection lost");
    {
        std::lock_guard lock(gPendingMu);
        link->connected = false;
    }
    // Requests that the library had queued but not yet sent would otherwise wait
    // for a connection that is gone.
    failAll(link, reason, false);
    if (link->core->onLost) {
        auto handler = [fn = link->core->onLost, reason](MQTTClient &c) { fn(c, reason); };
        if (!spawnHandler(link->core->owner, std::move(handler))) {
            tellError(link, "connection lost handler thread not started: " + reason.message);
        }
    }
}

int onMessage(void *context, char *topicName, int topicLen, MQTTAsync_message *message) {
    CallbackScope scope;
    auto *link = static_cast<Link *>(context);
    std::string topic =
        topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName);
    // Not copied: a handler takes what it keeps, and may refuse a payload
    // without ever copying it.
    std::string_view payload;
    if (message->payloadlen > 0) {
        payload = std::string_view(static_cast<const char *>(message->payload),
                                   static_cast<size_t>(message->payloadlen));
    }

    std::vector<MQTTClient::MessageHandler> handlers;
    {
        std::lock_guard lock(link->core->routesMu);
        for (const auto &[filter, fn] : link->core->routes) {
            if (MqttTopicMatches(filter, topic)) {
                handlers.push_back(fn);
            }
        }
    }
    for (const auto &fn : handlers) {
        try {
            fn(topic, payload);
        } catch (...) {
            // Nothing may unwind into the library.
        }
    }
    // Always taken: a message handed back stays in the library, which offers it
    // again only when it next reads a packet (on a quiet connection, at the
    // keep-alive), and meanwhile keeps every later one in a queue of no bound.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

int onTlsError(const char *str, size_t len, void *u) {
    auto *link = static_cast<Link *>(u);
    std::string text(str, len);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    std::lock_guard lock(gPendingMu);
    if (link->tlsError.size() < kTlsErrorCap) {
        if (!link->tlsError.empty()) {
            link->tlsError += "; ";
        }
        link->tlsError += text.substr(0, kTlsErrorCap);
    }
    return 0;
}

}  // namespace vantor::mqtt::detail
