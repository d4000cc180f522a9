#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#include "server/mqtt/mqttInternal.hpp"

namespace vantor {

using namespace mqtt::detail;

namespace {

// The library sets up its global state and threads with its first client and
// tears them down with its last; requests queued on other threads while that
// teardown runs are lost with their memory. One client that is never connected
// and never destroyed keeps the library set up for the life of the process, so
// the session's restarts never go through that teardown.
void keepLibraryInitialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The library records its own trace in a ring of entries that nothing of
        // ours ever reads; at its default level every packet writes one, and the
        // whole ring ends up resident. Errors only, which are rare.
        MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
        MQTTAsync keeper = nullptr;
        if (MQTTAsync_create(&keeper, "tcp://127.0.0.1:1", "vantor-library-keeper",
                             MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS &&
            keeper != nullptr) {
            MQTTAsync_destroy(&keeper);
        }
    });
}

// The library's client and the context its callbacks were given. Destroying the
// client ends its callbacks, so the context is freed only after that.
void destroyClient(MQTTAsync client, std::unique_ptr<Link> link) {
    if (client != nullptr) {
        MQTTAsync_destroy(&client);
    }
    if (link) {
        failAll(link.get(), Error(ErrorCode::Mqtt, kNotConnectedBroker), true);
    }
}

}  // namespace

MQTTClient::Handle::~Handle() {
    if (!tInLibraryCallback) {
        destroyClient(client, std::move(link));
        return;
    }
    // On the library's own thread its lock is held: destroy from elsewhere.
    gHandlerThreads.fetch_add(1);
    try {
        std::thread([c = client, l = std::move(link)]() mutable {
            destroyClient(c, std::move(l));
            gHandlerThreads.fetch_sub(1);
        }).detach();
    } catch (const std::system_error &) {
        // Without a thread the client is left alive: a small leak, not a deadlock.
        gHandlerThreads.fetch_sub(1);
    }
}

// ---- the adapter ----

std::shared_ptr<MQTTClient> MQTTClient::New() {
    return std::make_shared<MQTTClient>(Token{});
}

MQTTClient::~MQTTClient() = default;

int MQTTClient::HandlerThreadsRunning() {
    return gHandlerThreads.load();
}

Result MQTTClient::Start() {
    auto settings = std::make_shared<Settings>();
    auto address = NormaliseBrokerAddress(Host);
    if (address) {
        settings->address = *address;
    }
    settings->clientId = ClientID;
    settings->user = User;
    settings->passwd = Passwd;
    settings->cleanSession = CleanSession;
    settings->keepAliveSeconds = static_cast<int>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(KeepAliveInterval).count(), 65535));
    settings->keepAliveSeconds = std::max(settings->keepAliveSeconds, 0);
    auto wait = std::max(ConnectTimeout, std::chrono::milliseconds(1));
    settings->connectWait = wait;
    settings->connectTimeoutSeconds = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(wait).count());
    settings->requestWait = std::max(RequestTimeout, std::chrono::milliseconds(1));
    settings->maxBuffered = std::max(MaxBufferedMessages, 1);
    settings->bufferedRetry = std::max(BufferedRetry, std::chrono::milliseconds(0));
    settings->memoryStore = FileStorePath == "memory";
    settings->storeDir = FileStorePath.empty() ? "." : FileStorePath;
    settings->will = !WillTopic.empty();
    settings->willTopic = WillTopic;
    settings->willMessage = WillMessage;
    settings->willQos = WillQOS;
    settings->willRetained = WillRetained;
    settings->tls = TLSConfig;
    // PingTimeout and MessageChannelDepth have no counterpart in the library: an
    // unanswered ping is noticed after one keep-alive period, and received
    // messages are handed over as they are read.

    auto core = std::make_shared<Core>();
    core->owner = weak_from_this();
    core->onConnect = OnConnect;
    core->onLost = OnLost;
    core->onError = OnError;

    std::shared_ptr<Handle> old;
    {
        std::lock_guard lock(mu_);
        old = std::move(handle_);
        started_ = true;
        startError_.reset();
        addressError_.reset();
        if (!address) {
            addressError_ = address.error();
        }
        settings_ = settings;
        core_ = core;
    }
    old.reset();
    if (!address) {
        return Ok();  // Connect reports it, as it would for a broker that cannot be reached
    }
    auto h = createHandle();
    std::lock_guard lock(mu_);
    if (!h) {
        startError_ = h.error();
        return std::unexpected(h.error());
    }
    handle_ = std::move(*h);
    return Ok();
}

Expected<std::shared_ptr<MQTTClient::Handle>> MQTTClient::createHandle() {
    std::shared_ptr<Settings> s;
    std::shared_ptr<Core> core;
    {
        std::lock_guard lock(mu_);
        s = settings_;
        core = core_;
    }
    auto handle = std::make_shared<Handle>();
    handle->link = std::make_unique<Link>();
    handle->link->core = core;
    handle->link->settings = s;

    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
    co.sendWhileDisconnected = 0;
    // Only a few requests are ever in flight (bounded command work); a small
    // buffer keeps the library's memory small and refusals are retried.
    co.maxBufferedMessages = s->maxBuffered;
    co.MQTTVersion = MQTTVERSION_DEFAULT;
    void *storeContext = s->memoryStore ? nullptr : const_cast<char *>(s->storeDir.c_str());
    keepLibraryInitialised();
    int rc = MQTTAsync_createWithOptions(
        &handle->client, s->address.uri.c_str(), s->clientId.c_str(),
        s->memoryStore ? MQTTCLIENT_PERSISTENCE_NONE : MQTTCLIENT_PERSISTENCE_DEFAULT, storeContext, &co);
    if (rc != MQTTASYNC_SUCCESS) {
        return MqttError("create MQTT client: " + codeText(rc));  // the Handle destroys what was made
    }
    rc = MQTTAsync_setCallbacks(handle->client, handle->link.get(), onConnectionLost, onMessage, nullptr);
    if (rc == MQTTASYNC_SUCCESS) {
        rc = MQTTAsync_setConnected(handle->client, handle->link.get(), onConnected);
    }
    if (rc != MQTTASYNC_SUCCESS) {
        return MqttError("create MQTT client: " + codeText(rc));
    }
    return handle;
}

std::shared_ptr<MQTTClient::Handle> MQTTClient::handle() const {
    std::lock_guard lock(mu_);
    return handle_;
}

namespace {

// The library's connect options for one set of settings, with the will and TLS
// options they point into (hence neither copied nor moved).
struct ConnectOptions {
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;

    ConnectOptions(const MQTTClient::Settings &s, Link *link) {
        o.keepAliveInterval = s.keepAliveSeconds;
        o.cleansession = s.cleanSession ? 1 : 0;
        o.connectTimeout = s.connectTimeoutSeconds;
        o.retryInterval = 0;
        o.automaticReconnect = 0;
        o.username = s.user.empty() ? nullptr : s.user.c_str();
        o.password = nullptr;
        if (!s.user.empty()) {
            o.binarypwd.data = s.passwd.data();
            o.binarypwd.len = static_cast<int>(s.passwd.size());
        }
        if (s.will) {
            will.topicName = s.willTopic.c_str();
            will.message = nullptr;
            will.payload.data = s.willMessage.data();
            will.payload.len = static_cast<int>(s.willMessage.size());
            will.qos = s.willQos;
            will.retained = s.willRetained ? 1 : 0;
            o.will = &will;
        }
        if (s.address.tls) {
            // No trust store of our own: the library then loads OpenSSL's default
            // verify paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
            ssl.enableServerCertAuth = 1;
            ssl.verify = 1;
            ssl.disableDefaultTrustStore = 0;
            if (s.tls) {
                const TlsConfig &t = *s.tls;
                ssl.trustStore = t.caFile.empty() ? nullptr : t.caFile.c_str();
                ssl.CApath = t.caPath.empty() ? nullptr : t.caPath.c_str();
                ssl.keyStore = t.certFile.empty() ? nullptr : t.certFile.c_str();
                ssl.privateKey = t.keyFile.empty() ? nullptr : t.keyFile.c_str();
                ssl.privateKeyPassword = t.keyPassword.empty() ? nullptr : t.keyPassword.c_str();
                ssl.enableServerCertAuth = t.verifyPeer ? 1 : 0;
                ssl.verify = t.verifyHostName ? 1 : 0;
            }
            ssl.ssl_error_cb = onTlsError;
            ssl.ssl_error_context = link;
            o.ssl = &ssl;
        }
        o.onSuccess = onRequestSuccess;
        o.onFailure = onRequestFailure;
    }
    ConnectOptions(const ConnectOptions &) = delete;
    ConnectOptions &operator=(const ConnectOptions &) = delete;
};

// How one CONNECT ended: answered (error or none, and whether the broker itself
// refused it, with which CONNACK code), or not answered before the deadline.
struct ConnectOutcome {
    bool answered{false};
    bool refused{false};
    int connack{0};
    std::optional<Error> error;
};

// Sends one CONNECT at the given protocol level and waits for its answer until
// the deadline. An unanswered attempt is marked abandoned, so that a late
// success does not run the connect handler. With `reserved`, a refusal that
// Connect answers with a new connection leaves there what must be held until
// that connection has been answered.
Expected<ConnectOutcome> connectOnce(MQTTAsync client, Link *link, ConnectOptions &options, int version,
                                     std::chrono::steady_clock::time_point deadline,
                                     Reservation *reserved = nullptr) {
    options.o.MQTTVersion = version;
    auto p = registerPending(link, true);
    {
        std::lock_guard lock(gPendingMu);
        p->retriedWhenRefused = reserved != nullptr;
        link->connectAbandoned = false;
        link->tlsError.clear();
    }
    options.o.context = p.get();
    int rc = MQTTAsync_connect(client, &options.o);
    if (rc != MQTTASYNC_SUCCESS) {
        unregisterPending(p);
        return MqttError(codeText(rc));
    }
    ConnectOutcome out;
    std::unique_lock lock(gPendingMu);
    out.answered = p->cv.wait_until(lock, deadline, [&] { return p->done; });
    if (!out.answered) {
        link->connectAbandoned = true;
    }
    out.error = p->error;
    out.refused = p->connectRefused;
    out.connack = p->connack;
    if (reserved != nullptr) {
        *reserved = std::move(p->reserved);
    }
    return out;
}

}  // namespace

Result MQTTClient::Connect() {
    std::shared_ptr<Settings> s;
    std::shared_ptr<Handle> handle;
    {
        std::lock_guard lock(mu_);
        connectRefusal_ = 0;
        if (!started_) {
            return MqttError(kNoClient);
        }
        if (startError_) {
            return std::unexpected(*startError_);
        }
        if (addressError_) {
            return std::unexpected(*addressError_);
        }
        s = settings_;
        handle = handle_;
    }
    if (!handle) {
        return MqttError(kNoClient);  // closed, or given up at an earlier Connect: Start makes a new one
    }
    ConnectOptions options(*s, handle->link.get());

    // MQTT 3.1.1 first, then once MQTT 3.1 on a new connection when the broker
    // did not accept the CONNECT. The library can do the second try itself, but
    // it then also "falls back" after an established connection drops, which
    // amounts to reconnecting on its own.
    const auto deadline = std::chrono::steady_clock::now() + s->connectWait;
    Reservation reserved;  // until the MQTT 3.1 connection has been answered
    auto outcome =
        connectOnce(handle->client, handle->link.get(), options, MQTTVERSION_3_1_1, deadline, &reserved);
    auto refused = [](const Expected<ConnectOutcome> &o) {
        return o && o->answered && o->error && o->refused;
    };
    if (refused(outcome)) {
        ConnectOutcome first = *outcome;
        // A broker that has read the login and refused it has understood the
        // protocol: asking again at 3.1 would only double what a fleet refused
        // together costs its brokers. The fall-back is for a refused protocol
        // level (1) and for a connection closed without any CONNACK.
        if (!IsLoginRefusal(first.connack)) {
            outcome = connectOnce(handle->client, handle->link.get(), options, MQTTVERSION_3_1, deadline);
            // Refused at both levels: the broker's CONNACK to the 3.1.1 CONNECT
            // is the one that tells why. A broker that closed that connection
            // without a CONNACK has said nothing but through the 3.1 one.
            if (refused(outcome) && first.connack != 0) {
                outcome = first;
            }
        }
        if (refused(outcome)) {
            std::lock_guard lock(mu_);
            connectRefusal_ = outcome->connack;
        }
    }
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    if (!outcome->answered) {
        // A broker that took the connection and stays silent: drop this client
        // rather than let the caller wait on.
        std::shared_ptr<Handle> old;
        {
            std::lock_guard lock(mu_);
            if (handle_ == handle) {
                old = std::move(handle_);
            }
        }
        handle.reset();
        old.reset();
        return MqttError("connect timed out after " + std::to_string(s->connectWait.count()) +
                         " ms without an answer from the broker");
    }
    if (outcome->error) {
        return std::unexpected(*outcome->error);
    }
    return Ok();
}

int MQTTClient::ConnectRefusal() const {
    std::lock_guard lock(mu_);
    return connectRefusal_;
}

}  // namespace vantor
