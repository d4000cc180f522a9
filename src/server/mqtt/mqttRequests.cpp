#include <algorithm>
#include <climits>
#include <thread>

#include "server/mqtt/mqttInternal.hpp"

namespace vantor {

using namespace mqtt::detail;

namespace {

using namespace std::chrono_literals;

constexpr const char *kNotConnected = "未连接";
constexpr int kQuiesceMs = 250;

bool linkConnected(const Link *link) {
    std::lock_guard lock(gPendingMu);
    return link->connected;
}

}  // namespace

// Publish, subscribe and unsubscribe differ only in the library call, made by
// `issue` with the response options filled in; the checks before it, the
// accounting of the pending request and the wait after it are the same for all.
//   what          names the request in its errors ("publish was broken by timeout")
//   notConnected  the text for a connection that is not open, which differs by call
//   invalid       a fault of the arguments, told only once the connection is known open
//   retryWhenFull whether a library whose buffer is full for the moment is asked again
template <typename Issue>
Result MQTTClient::request(const char *what, const char *notConnected, std::optional<std::string> invalid,
                           bool retryWhenFull, Issue issue) {
    std::shared_ptr<Handle> h;
    std::shared_ptr<Settings> s;
    {
        std::lock_guard lock(mu_);
        if (!started_) {
            return MqttError(kNoClient);
        }
        h = handle_;
        s = settings_;
    }
    if (!h || !(tInLibraryCallback ? linkConnected(h->link.get()) : MQTTAsync_isConnected(h->client) != 0)) {
        return MqttError(notConnected);
    }
    if (invalid) {
        return MqttError(std::move(*invalid));
    }
    if (tInLibraryCallback) {
        // The library holds its lock while it delivers; the request could never complete.
        return MqttError(std::string("cannot ") + what + " from the MQTT client's delivery thread");
    }
    const auto retryUntil = std::chrono::steady_clock::now() + s->bufferedRetry;
    auto pause = 5ms;
    for (;;) {
        auto p = registerPending(h->link.get());
        MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
        o.onSuccess = onRequestSuccess;
        o.onFailure = onRequestFailure;
        o.context = p.get();
        int rc = issue(*h, o);
        if (rc == MQTTASYNC_SUCCESS) {
            h.reset();  // a Close meanwhile may then release the client, which ends this request
            return waitFor(p, s->requestWait, what);
        }
        unregisterPending(p);
        const bool full = rc == MQTTASYNC_MAX_BUFFERED_MESSAGES || rc == MQTTASYNC_NO_MORE_MSGIDS;
        if (!retryWhenFull || !full || std::chrono::steady_clock::now() + pause > retryUntil) {
            return MqttError(codeText(rc));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, 200ms);
        if (MQTTAsync_isConnected(h->client) == 0) {
            return MqttError(notConnected);
        }
    }
}

Result MQTTClient::Publish(const std::string &topic, uint8_t qos, bool retained, std::string_view payload) {
    std::optional<std::string> invalid;
    if (payload.size() > static_cast<size_t>(INT_MAX)) {
        invalid = "payload too large";
    }
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char *>(payload.data());
    m.payloadlen = static_cast<int>(std::min(payload.size(), static_cast<size_t>(INT_MAX)));
    m.qos = qos;
    m.retained = retained ? 1 : 0;
    // Retried while the library's buffer is full, a little later each time until
    // BufferedRetry: a reply we owe is not lost to our own buffering while the
    // connection drains.
    return request("publish", kNotConnectedBroker, std::move(invalid), true,
                   [&](Handle &h, MQTTAsync_responseOptions &o) {
                       // Publications only: the library's test for room and its
                       // append are not one step (see Link::sendMu).
                       std::lock_guard queueing(h.link->sendMu);
                       return MQTTAsync_sendMessage(h.client, topic.c_str(), &m, &o);
                   });
}

Result MQTTClient::Subscribe(const std::string &topic, uint8_t qos, MessageHandler fn) {
    return request("subscribe", kNotConnectedBroker, std::nullopt, false,
                   [&](Handle &h, MQTTAsync_responseOptions &o) {
                       // The handler is in place before the request, so nothing that
                       // arrives right after the broker's SUBACK (a retained message)
                       // goes unhandled.
                       Core &core = *h.link->core;
                       {
                           std::lock_guard lock(core.routesMu);
                           auto it = std::find_if(core.routes.begin(), core.routes.end(),
                                                  [&](const auto &r) { return r.first == topic; });
                           if (it != core.routes.end()) {
                               it->second = std::move(fn);
                           } else {
                               core.routes.emplace_back(topic, std::move(fn));
                           }
                       }
                       return MQTTAsync_subscribe(h.client, topic.c_str(), qos, &o);
                   });
}

Result MQTTClient::Unsubscribe(const std::vector<std::string> &topics) {
    std::optional<std::string> invalid;
    if (topics.empty()) {
        invalid = "no topics to unsubscribe from";
    } else if (topics.size() > static_cast<size_t>(INT_MAX)) {
        invalid = "too many topics";
    }
    std::vector<char *> names;
    names.reserve(topics.size());
    for (const auto &t : topics) {
        names.push_back(const_cast<char *>(t.c_str()));  // the library copies them
    }
    std::shared_ptr<Core> core;
    // Unlike the other two, a connection that is not open is told as "未连接".
    auto r = request("unsubscribe", kNotConnected, std::move(invalid), false,
                     [&](Handle &h, MQTTAsync_responseOptions &o) {
                         core = h.link->core;
                         return MQTTAsync_unsubscribeMany(h.client, static_cast<int>(names.size()),
                                                          names.data(), &o);
                     });
    if (r && core) {
        std::lock_guard lock(core->routesMu);
        std::erase_if(core->routes, [&](const auto &route) {
            return std::find(topics.begin(), topics.end(), route.first) != topics.end();
        });
    }
    return r;
}

void MQTTClient::Close() {
    std::shared_ptr<Handle> h;
    {
        std::lock_guard lock(mu_);
        h = std::move(handle_);
    }
    if (!h) {
        return;
    }
    if (!tInLibraryCallback && MQTTAsync_isConnected(h->client) != 0) {
        auto p = registerPending(h->link.get());
        MQTTAsync_disconnectOptions o = MQTTAsync_disconnectOptions_initializer;
        o.timeout = kQuiesceMs;
        o.onSuccess = onRequestSuccess;
        o.onFailure = onRequestFailure;
        o.context = p.get();
        if (MQTTAsync_disconnect(h->client, &o) == MQTTASYNC_SUCCESS) {
            // The quiesce time to hand DISCONNECT over and as much again to write
            // it; destroying the client below closes the connection in any case.
            std::unique_lock lock(gPendingMu);
            p->cv.wait_for(lock, std::chrono::milliseconds(2 * kQuiesceMs + 50), [&] { return p->done; });
        } else {
            unregisterPending(p);
        }
    }
    {
        std::lock_guard lock(gPendingMu);
        h->link->connected = false;
    }
    h.reset();  // destroys the client once no request is still handing itself over
}

bool MQTTClient::IsConnected() const {
    auto h = handle();
    if (!h) {
        return false;
    }
    {
        std::lock_guard lock(gPendingMu);
        if (h->link->broken) {
            return false;
        }
    }
    if (tInLibraryCallback) {
        return linkConnected(h->link.get());
    }
    return MQTTAsync_isConnected(h->client) != 0;
}

}  // namespace vantor
