#include "server/mqtt/mqtt.hpp"

#include <MQTTAsync.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "utils/uniqueFd.hpp"

namespace vantor {

namespace {

using namespace std::chrono_literals;

constexpr const char *kNotConnectedBroker = "未连接到 Mqtt Broker";
constexpr const char *kNotConnected = "未连接";
constexpr int kQuiesceMs = 250;
constexpr size_t kTlsErrorCap = 512;

std::unexpected<Error> MqttError(std::string text) {
    return MakeError(ErrorCode::Mqtt, std::move(text));
}

// Set while one of our callbacks runs on a thread of the library. The library
// holds its own (non-recursive) lock there, so a few things must not be done on
// such a thread: destroying a client, asking whether it is connected, or waiting
// for an acknowledgement that only that same thread could deliver.
thread_local bool tInLibraryCallback = false;

struct CallbackScope {
    CallbackScope() { tInLibraryCallback = true; }
    ~CallbackScope() { tInLibraryCallback = false; }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
};

std::atomic<int> gHandlerThreads{0};

}  // namespace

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
    std::chrono::milliseconds connectWait{30s};
    std::chrono::milliseconds requestWait{30s};
    int maxBuffered{32};
    std::chrono::milliseconds bufferedRetry{10s};
    bool memoryStore{true};
    std::string storeDir;
    bool will{false};
    std::string willTopic;
    std::string willMessage;
    int willQos{0};
    bool willRetained{false};
    std::optional<TlsConfig> tls;
};

namespace {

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

// After a CONNECT that went unanswered, the library's network thread looks the
// number of the socket it has just closed up once more, with no lock held in
// between, and drops whichever connection of the library has that number by
// then with "socket error". A new connection opened at once gets that number
// whenever it is the lowest free one, and is dropped before its CONNECT is sent.
// Nothing the library offers tells when that look-up is done: holding the number
// until the new connection has been answered keeps it off the new socket.
// The number is not known either, and the lowest free one is not it once another
// thread has closed a lower descriptor. So every free number up to the highest
// in use is taken, and the one above: the socket's number is among them unless
// it was the highest and the one below it has been closed since.
Reservation reserveFreeDescriptors() {
    Reservation held;
    auto take = [&held] {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            held.emplace_back(fd);
        }
        return fd;
    };
    // The first before looking: listing the table opens a descriptor of its own.
    int last = take();
    int top = -1;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        int fd = -1;
        auto [rest, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (parsed == std::errc() && rest == name.data() + name.size()) {
            top = std::max(top, fd);
        }
    }
    while (last >= 0 && last <= top) {
        last = take();
    }
    return held;
}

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

// Guards gPending and every Link's connection flags; held only for a lookup or
// a flag, never across a call into the library.
std::mutex gPendingMu;
std::unordered_map<const void *, std::shared_ptr<Pending>> gPending;

std::shared_ptr<Pending> registerPending(const Link *link, bool isConnect = false) {
    auto p = std::make_shared<Pending>();
    p->link = link;
    p->isConnect = isConnect;
    std::lock_guard lock(gPendingMu);
    gPending.emplace(p.get(), p);
    return p;
}

void unregisterPending(const std::shared_ptr<Pending> &p) {
    std::lock_guard lock(gPendingMu);
    gPending.erase(p.get());
}

// Ends every request of one client that is still waiting. With `forget` the
// entries go too: the client is destroyed and will never complete them.
void failAll(const Link *link, const Error &err, bool forget) {
    std::lock_guard lock(gPendingMu);
    for (auto it = gPending.begin(); it != gPending.end();) {
        auto &p = it->second;
        if (p->link != link) {
            ++it;
            continue;
        }
        if (!p->done) {
            p->done = true;
            p->error = err;
            p->cv.notify_all();
        }
        it = forget ? gPending.erase(it) : std::next(it);
    }
}

// Waits for the library to finish a request, at most `limit`. A completion that
// comes later finds no entry and is ignored.
Result waitFor(const std::shared_ptr<Pending> &p, std::chrono::milliseconds limit, const char *what) {
    std::unique_lock lock(gPendingMu);
    if (!p->cv.wait_for(lock, limit, [&] { return p->done; })) {
        gPending.erase(p.get());
        return MqttError(std::string(what) + " was broken by timeout");
    }
    if (p->error) {
        return std::unexpected(*p->error);
    }
    return Ok();
}

std::string codeText(int code) {
    switch (code) {
        case 1:
            return "connection refused: unacceptable protocol version";
        case 2:
            return "connection refused: identifier rejected";
        case 3:
            return "connection refused: server unavailable";
        case 4:
            return "connection refused: bad user name or password";
        case 5:
            return "connection refused: not authorised";
        case 0x80:
            return "subscription refused by the broker";
        default:
            break;
    }
    const char *s = MQTTAsync_strerror(code);
    return s != nullptr ? std::string(s) : "error code " + std::to_string(code);
}

void complete(void *context, std::optional<Error> err, bool refused = false, int connack = 0) {
    std::lock_guard lock(gPendingMu);
    auto it = gPending.find(context);
    if (it == gPending.end()) {
        return;
    }
    auto p = std::move(it->second);
    gPending.erase(it);
    if (p->done) {
        return;
    }
    if (err && p->isConnect && !p->link->tlsError.empty()) {
        err->message += ": " + p->link->tlsError;
    }
    if (err && refused && p->retriedWhenRefused && !IsLoginRefusal(connack)) {
        // Here, on the library's thread right after it closed the socket and
        // before it can open another. Later, on Connect's thread, the number may
        // be held by another thread just then and be free again when the new
        // socket is opened; here that leaves only the instant since the close.
        p->reserved = reserveFreeDescriptors();
    }
    p->done = true;
    p->error = std::move(err);
    p->connectRefused = refused;
    p->connack = connack;
    p->cv.notify_all();
}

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

struct MQTTClient::Handle {
    MQTTAsync client{nullptr};
    std::unique_ptr<Link> link;

    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() {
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
};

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

bool linkConnected(const Link *link) {
    std::lock_guard lock(gPendingMu);
    return link->connected;
}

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

int MQTTClient::ConnectRefusal() const {
    std::lock_guard lock(mu_);
    return connectRefusal_;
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
