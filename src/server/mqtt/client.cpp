#include "server/mqtt/client.hpp"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "global/common.hpp"
#include "global/topicType.hpp"
#include "logger/logger.hpp"
#include "model/replyBaseMsg.hpp"
#include "model/software.hpp"

namespace vantor {

namespace {

constexpr const char *kConnected = "Connected";
constexpr const char *kDisconnected = "Disconnected";

// Process-wide rather than per session, since an announcement thread is detached and nobody can
// join it.
std::atomic<int> gAnnouncements{0};

}  // namespace

Guarded<std::shared_ptr<Client>> Proxy;

std::shared_ptr<Client> NewClient(std::string host, std::string user, std::string passwd,
                                  std::string clientID, MQTTClient::MessageHandler rec,
                                  std::vector<std::string> commandTopics) {
    if (host.empty() || clientID.empty()) {
        return nullptr;
    }
    return std::make_shared<Client>(Client::Token{}, std::move(host), std::move(user), std::move(passwd),
                                    std::move(clientID), std::move(rec), std::move(commandTopics));
}

Client::Client(Token, std::string host, std::string user, std::string passwd, std::string clientID,
               MessageHandler rec, std::vector<std::string> commandTopics)
    : Host(std::move(host)),
      User(std::move(user)),
      Passwd(std::move(passwd)),
      ClientID(std::move(clientID)),
      OnRecMessage(std::move(rec)),
      commandTopics_(std::move(commandTopics)) {}

void Client::SetQOS(uint8_t qos) {
    std::lock_guard lock(mu_);
    qos_ = qos;
}

// The adapter cuts this to whole seconds and limits it to 0 to 65535, so 1500 ms counts as 1
// second.
void Client::SetkeepAliveInterval(std::chrono::milliseconds k) {
    std::lock_guard lock(mu_);
    keepAliveInterval_ = k;
}

void Client::SetPingTimeout(std::chrono::milliseconds k) {
    std::lock_guard lock(mu_);
    pingTimeout_ = k;
}

void Client::SetTlsConfig(std::optional<TlsConfig> tls) {
    std::lock_guard lock(mu_);
    tlsConfig_ = std::move(tls);
}

void Client::SetLostHandler(std::function<void()> onLost) {
    std::lock_guard lock(mu_);
    onLost_ = std::move(onLost);
}

void Client::SetWill(std::optional<Will> will) {
    std::lock_guard lock(mu_);
    will_ = std::move(will);
}

void Client::SetAnnouncedHandler(std::function<void()> onAnnounced) {
    std::lock_guard lock(mu_);
    onAnnounced_ = std::move(onAnnounced);
}

uint8_t Client::qos() const {
    std::lock_guard lock(mu_);
    return qos_;
}

std::string Client::GetState() const {
    std::lock_guard lock(mu_);
    return state_;
}

// Takes mu_, which is not recursive, so it must not be called with the lock held.
void Client::setState(const char *state) {
    std::lock_guard lock(mu_);
    state_ = state;
}

int Client::AnnouncementsRunning() {
    return gAnnouncements.load();
}

void Client::Start() {
    auto next = MQTTClient::New();
    next->Host = Host;
    next->User = User;
    next->Passwd = Passwd;
    next->ClientID = ClientID;
    next->Order = false;
    {
        std::lock_guard lock(mu_);
        next->KeepAliveInterval = keepAliveInterval_;
        next->PingTimeout = pingTimeout_;
        next->TLSConfig = tlsConfig_;
        if (will_) {
            next->WillTopic = will_->topic;
            next->WillMessage = will_->message;
            next->WillQOS = will_->qos;
            next->WillRetained = will_->retained;
        }
    }
    next->MessageChannelDepth = messageCacheDepth_;
    next->CleanSession = true;
    next->FileStorePath = "memory";
    // Weak: the adapter belongs to the session, and the session lives on in Proxy.
    std::weak_ptr<Client> self = weak_from_this();
    next->OnConnect = [self](MQTTClient &) {
        if (auto s = self.lock()) {
            s->ClientOnConnect();
        }
    };
    next->OnLost = [self](MQTTClient &, const Error &err) {
        if (auto s = self.lock()) {
            s->ClientOnLost(err);
        }
    };
    // The adapter has then marked the connection down; the supervision loop
    // restarts the session on its next pass.
    next->OnError = [](const Error &err) {
        log::Error("mqtt connection given up, exception->", err.message);
    };

    // Only this thread replaces the adapter. The previous one (the caller closed
    // it) is destroyed outside client_'s lock: its end waits for the library,
    // whose threads may be asking for client_.
    client_.Set(next);
    // A client the library refused to create shows again as Connect's error.
    (void)next->Start();
    if (auto r = next->Connect(); !r) {
        setLastStart(IsLoginRefusal(next->ConnectRefusal()) ? StartOutcome::LoginRefused
                                                            : StartOutcome::Failed);
        log::Info("MQTT connnect failured[", r.error().message, "]");
        return;
    }
    setLastStart(StartOutcome::Connected);
    log::Info("MQTT connect success");
}

Client::StartOutcome Client::LastStart() const {
    std::lock_guard lock(mu_);
    return lastStart_;
}

void Client::setLastStart(StartOutcome outcome) {
    std::lock_guard lock(mu_);
    lastStart_ = outcome;
}

void Client::ClientOnConnect() {
    setState(kConnected);
    if (OnRecMessage) {
        // Fresh subscriptions on every connection; a failure here leaves the
        // session without that topic until its next restart.
        const std::string mac = MacAddress.Get();
        std::vector<std::string> topics;
        for (const std::string &suffix : commandTopics_) {
            topics.push_back(MakeTopic(mac, suffix));
        }
        for (const auto &topic : topics) {
            (void)Unsubscribe({topic});
        }
        for (const auto &topic : topics) {
            (void)Subscribe(topic, OnRecMessage);
        }
    }

    gAnnouncements.fetch_add(1);
    try {
        std::thread([self = weak_from_this()]() mutable {
            {
                auto weak = std::move(self);
                if (auto session = weak.lock()) {
                    auto ts = TimestampNow();
                    auto info = NewSoftware(0, "", "", ts, SoftwareType.Get(), IP.Get());
                    (void)session->Publish(session->GetTopicStr(kTopicSoftwareReply), ToJson(info));
                    std::function<void()> onAnnounced;
                    {
                        std::lock_guard lock(session->mu_);
                        onAnnounced = session->onAnnounced_;
                    }
                    if (onAnnounced) {
                        onAnnounced();
                    }
                }
            }
            gAnnouncements.fetch_sub(1);
        }).detach();
    } catch (const std::system_error &e) {
        gAnnouncements.fetch_sub(1);
        log::Error("announce software failured, exception->", e.what());
        // A connection that cannot announce itself is treated as failed, so the
        // supervision loop's next pass makes a fresh one.
        Close();
    }
}

void Client::ClientOnLost(const Error &err) {
    log::Info("client lost, exception->", err.message);
    std::function<void()> onLost;
    {
        std::lock_guard lock(mu_);
        state_ = kDisconnected;
        onLost = onLost_;
    }
    if (onLost) {
        onLost();
    }
}

Result Client::Publish(const std::string &topic, std::string_view rawData, std::optional<Delivery> delivery) {
    log::Info("[PUBLISH]", topic, "\n", log::Excerpt(rawData));
    auto current = client_.Get();
    if (!current) {
        log::Error("publish ", topic, " failured, exception->", kNoClient);
        return MakeError(ErrorCode::Mqtt, kNoClient);
    }
    auto r = delivery ? current->Publish(topic, delivery->qos, delivery->retained, rawData)
                      : current->Publish(topic, qos(), retain_, rawData);
    if (!r) {
        log::Error("publish ", topic, " failured, exception->", r.error().message);
    }
    return r;
}

// Unlike Publish, logs nothing on failure; the result is the only report.
Result Client::Subscribe(const std::string &topic, MessageHandler fn) {
    auto current = client_.Get();
    if (!current) {
        return MakeError(ErrorCode::Mqtt, kNoClient);
    }
    return current->Subscribe(topic, qos(), std::move(fn));
}

Result Client::Unsubscribe(const std::vector<std::string> &topics) {
    auto current = client_.Get();
    if (!current) {
        return MakeError(ErrorCode::Mqtt, kNoClient);
    }
    return current->Unsubscribe(topics);
}

bool Client::IsConnected() const {
    auto current = client_.Get();
    return current && current->IsConnected();
}

// The closed adapter stays in client_, so later requests fail with its "not connected" error
// rather than kNoClient, until Start replaces it.
void Client::Close() {
    if (auto current = client_.Get()) {
        current->Close();
    }
}

std::string Client::GetTopicStr(std::string_view suffix) const {
    return MakeTopic(MacAddress.Get(), suffix);
}

}  // namespace vantor
