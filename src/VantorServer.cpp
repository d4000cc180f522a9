#include "VantorServer.hpp"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "daemonContext.hpp"
#include "global/topicType.hpp"
#include "logger/logger.hpp"
#include "model/currentTime.hpp"
#include "server/mqtt/brokerAddress.hpp"
#include "server/mqtt/client.hpp"
#include "server/software/commands.hpp"
#include "server/software/softwareManage.hpp"
#include "server/status/status.hpp"
#include "utils/baseConfig.hpp"
#include "utils/diskRoom.hpp"
#include "utils/heartbeat.hpp"
#include "utils/httpClient.hpp"
#include "utils/library.hpp"
#include "utils/netIdentity.hpp"
#include "utils/synchClock.hpp"
#include "utils/workQueue.hpp"

namespace vantor {

namespace {

void trimMemory();

// A wait as seconds with one decimal, for the log.
std::string SecondsText(std::chrono::milliseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(d.count()) / 1000.0);
    return text;
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

VantorServer::VantorServer(DaemonContext &ctx, SupervisorSeams seams) : ctx_(ctx), seams_(std::move(seams)) {
    if (!seams_.nowMs) seams_.nowMs = [this] { return ctx_.clock.WallMs(); };
    if (!seams_.monoMs) seams_.monoMs = [this] { return ctx_.clock.MonoMs(); };
    if (!seams_.getIP) seams_.getIP = [this] { return ctx_.identity.Ip(); };
    if (!seams_.identity) seams_.identity = [this] { return ctx_.identity.Find(); };
    if (!seams_.getMqttConfig) seams_.getMqttConfig = [this] { return getMqttConfig(); };
    if (!seams_.synchServerTime) {
        seams_.synchServerTime = [this] {
            return SynchServerTime(ctx_.platform, ctx_.config.PlatformTimeZone, ctx_.shell);
        };
    }
    if (!seams_.connectToMqttBroker) {
        seams_.connectToMqttBroker = [this](const MqttConfig &c) { (void)connectToMqttBroker(c); };
    }
    if (!seams_.hasSession) seams_.hasSession = [] { return Proxy.Get() != nullptr; };
    if (!seams_.sessionConnected) {
        seams_.sessionConnected = [] {
            auto s = Proxy.Get();
            return s != nullptr && s->IsConnected();
        };
    }
    if (!seams_.connectSession) {
        seams_.connectSession = [] {
            auto s = Proxy.Get();
            if (!s) return Client::StartOutcome::Failed;
            s->Close();
            s->Start();
            return s->LastStart();
        };
    }
    if (!seams_.dropSession) {
        seams_.dropSession = [] {
            auto s = Proxy.Get();
            Proxy.Set(nullptr);
            if (s) {
                s->Close();
            }
        };
    }
    if (!seams_.random) seams_.random = [this] { return ctx_.random.Next(); };

    const BaseConfig &config = ctx_.config;
    if (!config.CaFile.empty() || !config.CertFile.empty()) {
        TlsConfig tls;
        tls.caFile = config.CaFile;
        // The library trusts the roots it is given instead of the system's: name
        // the system's directory as well.
        tls.caPath = config.CaFile.empty() ? "" : SystemCaDir();
        tls.certFile = config.CertFile;
        tls.keyFile = config.KeyFile;
        brokerTls_ = std::move(tls);
    }
}

VantorServer::~VantorServer() {
    (void)Stop(std::chrono::hours(1));
}

void VantorServer::Start() {
    const BaseConfig &config = ctx_.config;
    if (!config.MqttSalt) {
        log::Error("mqtt salt not configured");
    }
    useTlsFiles();
    SetDownloadBounds({std::chrono::seconds(config.DownloadTimeout), config.DownloadMinSpeed});
    SetDiskReserve(config.DiskReserve);
    SetHttpProxy(config.Proxy);
    if (!config.Proxy.empty()) {
        log::Info("platform requests and downloads go through the proxy ",
                  MaskProxyCredentials(config.Proxy));
    }

    session_ = StoppableThread([this](std::stop_token stop) { sessionLoop(stop); });
    housekeeping_ = StoppableThread([this](std::stop_token stop) { loop(stop); });
    if (ctx_.config.StatusTopic) {
        ctx_.status.Start();
    }
    ctx_.manager.Open();
}

void VantorServer::useTlsFiles() {
    const BaseConfig &config = ctx_.config;
    // Said once here; a file left unreadable still goes to the connections, which
    // then fail rather than trust less or present no certificate.
    for (const auto &err : UnreadableTlsFiles(config)) {
        log::Error("read tls file failured, exception->", err);
    }
    SetHttpTls(HttpTls{config.CaFile, config.CertFile, config.KeyFile});
}

bool VantorServer::Stop(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    // Nothing new from the broker, then no new attempt, pass or keeper run.
    stopping_ = true;
    bool ended = ctx_.queues.Stop(std::chrono::milliseconds(0));
    session_.RequestStop();
    housekeeping_.RequestStop();
    (void)ctx_.status.Stop(std::chrono::milliseconds(0));  // nothing more from it; waited for below
    if (auto s = Proxy.Get()) {
        if (ctx_.config.StatusTopic && s->IsConnected()) {
            // After DISCONNECT the broker keeps the will to itself, so the
            // device says it is going; QoS 0, which the stop need not wait for.
            const std::string mac = MacAddress.Get();
            (void)s->Publish(MakeTopic(mac, kTopicStatus), OfflineJson(mac), Client::Delivery{0, true});
        }
        s->Close();  // DISCONNECT, at most 250 ms to hand over and as long to write
    }
    ended = session_.Stop(left()) && ended;
    ended = housekeeping_.Stop(left()) && ended;
    ended = ctx_.manager.Stop(left()) && ended;
    ended = ctx_.queues.Stop(left()) && ended;
    ended = ctx_.status.Stop(left()) && ended;
    // The MQTT client's handler threads and the announcements end by themselves
    // once their connection is gone.
    const auto helpersEnded = [] {
        return MQTTClient::HandlerThreadsRunning() == 0 && Client::AnnouncementsRunning() == 0;
    };
    while (!helpersEnded() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended && helpersEnded();
}

void VantorServer::loop(std::stop_token stop) {
    do {
        housekeep();
    } while (WaitOrStop(stop, kPassPause));
}

void VantorServer::housekeep() {
    if (auto ip = seams_.getIP()) {
        IP.Set(*ip);
    }
    if (seams_.hasSession()) {
        synchClock();
    }
}

void VantorServer::WakeSession() {
    {
        std::lock_guard lock(wakeMu_);
        woken_ = true;
    }
    wakeCv_.notify_all();
}

void VantorServer::sessionLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        Heartbeat(seams_.monoMs());                  // for the upgrade watchdog: alive and trying
        supervisionProgress_.Tick(seams_.monoMs());  // for the service manager's watchdog
        const SessionSchedule::Step next = supervise();
        auto wait = std::chrono::milliseconds(kLossPoll);
        if (next.action != SessionSchedule::Action::None) {
            wait = std::clamp(std::chrono::milliseconds(next.atMs - seams_.monoMs()),
                              std::chrono::milliseconds(0), wait);
        }
        std::unique_lock lock(wakeMu_);
        wakeCv_.wait_for(lock, stop, wait, [&] { return woken_; });
        woken_ = false;
    }
}

SessionSchedule::Step VantorServer::supervise() {
    if (stopping_) {
        return SessionSchedule::Step{};
    }
    const std::int64_t now = seams_.monoMs();
    if (!begun_) {
        schedule_.Begin(now);
        begun_ = true;
    }
    // The wait after a loss counts from the moment it is seen: the library's
    // connection-lost handler wakes this thread, so that is the moment itself.
    if (schedule_.IsConnected() && !(seams_.hasSession() && seams_.sessionConnected())) {
        schedule_.Lost(now, seams_.random());
        activity_.Set("lost the connection to the broker " + brokerHost_);
        log::Info("next mqtt connection attempt in ", SecondsText(schedule_.LastWait()), " s");
    }
    const SessionSchedule::Step due = schedule_.Next();
    if (due.action == SessionSchedule::Action::None || due.atMs > now) {
        return due;
    }
    // A connection or a configuration leaves what it freed behind in the
    // allocator; it goes back before the thread waits.
    struct Trim {
        ~Trim() { trimMemory(); }
    } trim;
    if (due.action == SessionSchedule::Action::Connect) {
        if (sessionTried_) {
            log::Info("re init mqtt client");
        }
        connect();
        return schedule_.Next();
    }

    // Bring-up: the identity, the configuration, the clock, the session.
    log::Info("init mqtt client");
    auto iface = seams_.identity();
    if (!iface) {
        // Without a MAC the device would ask for "vantor_" and log in as nobody.
        const std::string note = "none: " + iface.error().message;
        if (note != identityNote_) {
            log::Error("no network interface with a MAC address: ", iface.error());
            identityNote_ = note;
        }
        activity_.Set("no network interface with a MAC address: " + iface.error().message);
        schedule_.NoIdentity(seams_.monoMs());
        return schedule_.Next();
    }
    if (const std::string note = iface->name + " " + iface->mac; note != identityNote_) {
        if (iface->name != "eth0") {
            log::Info("device identity from interface ", iface->name, " (", Upper(iface->mac), ")");
        }
        identityNote_ = note;
    }
    MacAddress.Set(Upper(iface->mac));
    // The announcement after the connection carries the address: current, and
    // set even when this thread is ahead of the first pass.
    if (auto ip = seams_.getIP()) {
        IP.Set(*ip);
    }
    auto config = seams_.getMqttConfig();
    if (!config) {
        schedule_.ConfigFailed(seams_.monoMs(), seams_.random());
        log::Info("next mqtt configuration request in ", SecondsText(schedule_.LastWait()), " s");
        return schedule_.Next();
    }
    // The clock is set before the first connection attempt.
    synchClock();
    seams_.connectToMqttBroker(*config);
    sessionTried_ = false;
    schedule_.ConfigFetched(seams_.monoMs());
    return schedule_.Next();
}

void VantorServer::connect() {
    if (!seams_.hasSession()) {
        // Cannot happen: only bring-up schedules a connection, after making the
        // session. Said, and bring-up runs again.
        log::Error("mqtt connect failured, exception->", "no session to connect");
        schedule_.LoginRefused(seams_.monoMs(), seams_.random());
        return;
    }
    sessionTried_ = true;
    const Client::StartOutcome outcome = seams_.connectSession();
    const std::int64_t after = seams_.monoMs();
    switch (outcome) {
        case Client::StartOutcome::Connected:
            schedule_.Connected(after);
            activity_.Set("connected to " + brokerHost_ + " as " + MacAddress.Get());
            return;
        case Client::StartOutcome::LoginRefused:
            // The platform has most likely changed the device's secret: the same
            // credentials would be refused for ever, so they go and bring-up
            // fetches new ones.
            seams_.dropSession();
            activity_.Set("the broker " + brokerHost_ + " refused the login of " + MacAddress.Get());
            schedule_.LoginRefused(after, seams_.random());
            log::Info("mqtt login refused, fetching the configuration again in ",
                      SecondsText(schedule_.LastWait()), " s");
            return;
        case Client::StartOutcome::None:
        case Client::StartOutcome::Failed:
            activity_.Set("cannot connect to the broker " + brokerHost_);
            schedule_.ConnectFailed(after, seams_.random());
            log::Info("next mqtt connection attempt in ", SecondsText(schedule_.LastWait()), " s");
            return;
    }
}

std::int64_t VantorServer::Timestamp() const {
    std::lock_guard lock(clockMu_);
    return timestamp_;
}

void VantorServer::synchClock() {
    {
        // Decided under the lock, and marked as running, so the two threads
        // that check the clock never both set it; the setting runs outside it.
        std::lock_guard lock(clockMu_);
        if (synching_) {
            return;
        }
        // A clock moved backwards gives a negative difference: no synchronisation.
        if (timestamp_ != 0 && seams_.nowMs() - timestamp_ < kClockCheckMs) {
            return;
        }
        synching_ = true;
    }
    auto r = seams_.synchServerTime();
    {
        // Recorded after the attempt, from the clock as it now stands: a clock
        // that ran ahead and was set back is checked again 30 days after it was
        // set, not once real time has caught up with it. A failure is recorded
        // too, and tried again 30 days later.
        std::lock_guard lock(clockMu_);
        timestamp_ = seams_.nowMs();
        if (timestamp_ == 0) timestamp_ = 1;  // 0 stands for never
        synching_ = false;
    }
    if (!r) {
        log::Error("synch server time failured, exception->", r.error());
    }
}

Result SynchServerTime(const PlatformClient &platform, const std::string &zone, Shell &shell) {
    auto body = platform.FetchCurrentTs();
    if (!body) {
        return std::unexpected(body.error());
    }
    // Only the first JSON value counts; whatever follows it is never read.
    auto now = DecodeCurrentTime(*body);
    if (!now) {
        return std::unexpected(now.error());
    }
    if (now->Code != 0) {
        return MakeError(ErrorCode::Generic, now->Msg);
    }
    if (now->Data.size() < 12) {
        return MakeError(ErrorCode::Generic, "time data too short: \"" + now->Data + "\"");
    }
    return SetClockFromPlatform(now->Data.substr(0, 12), zone, shell);
}

std::optional<MqttConfig> VantorServer::getMqttConfig() {
    auto body = ctx_.platform.FetchMqttConfig(MacAddress.Get());
    if (!body) {
        activity_.Set("waiting for the platform: " + body.error().message);
        if (body.error().code == ErrorCode::NoResponse) {
            log::Error("get mqtt config failured, exception->", body.error());
        } else {
            log::Error("read all data failured, exception->", body.error());
        }
        return std::nullopt;
    }
    auto config = DecodeMqttConfig(*body);
    if (!config) {
        activity_.Set("waiting for the platform: " + config.error().message);
        log::Error("unmarshal failured, exception->", config.error());
        return std::nullopt;
    }
    if (config->Code != 0) {
        activity_.Set("waiting for the platform: " + config->Msg);
        log::Error("get mqtt config failured, exception->", config->Msg);
        return std::nullopt;
    }
    return std::move(*config);
}

Expected<std::shared_ptr<Client>> VantorServer::connectToMqttBroker(const std::optional<MqttConfig> &config) {
    if (!config) {
        return MakeError(ErrorCode::Generic, "mqtt config is missing");
    }
    const auto &data = config->Data;
    std::string password = MqttPassword(data.Secret, data.Ts, ctx_.config.MqttSalt.value_or(""));
    std::string host = BrokerHost(data.ServerUrl, data.Port);
    brokerHost_ = host;
    std::string mac = MacAddress.Get();
    std::vector<std::string> topics;
    for (const CommandRow &row : CommandTable()) {
        topics.emplace_back(row.topic);
    }
    auto session = NewClient(
        host, "vantor_" + mac, password, "mqttedge_vantor_" + mac,
        [&queues = ctx_.queues](const std::string &topic, std::string_view content) {
            onRecMqttMessage(queues, topic, content);
        },
        std::move(topics));
    if (!session) {
        // Cannot happen with the host and client id built above; kept for the contract.
        return MakeError(ErrorCode::Generic, "mqtt session not created: empty broker address or client id");
    }
    session->SetQOS(0);
    session->SetkeepAliveInterval(std::chrono::seconds(30));
    session->SetPingTimeout(std::chrono::seconds(5));
    session->SetTlsConfig(brokerTls_);
    session->SetLostHandler([this] { WakeSession(); });
    if (ctx_.config.StatusTopic) {
        // The broker says the device is gone when it goes without a word.
        session->SetWill(Client::Will{MakeTopic(mac, kTopicStatus), OfflineJson(mac), 1, true});
        session->SetAnnouncedHandler([&status = ctx_.status] { status.Connected(); });
    }
    // Stored before the first Start, so a command that arrives while the first
    // connection is still being set up finds the session to answer through.
    Proxy.Set(session);
    return session;
}

namespace {

// What a payload that is not read leaves in the log (too large, or refused
// busy): its start, enough to tell what was sent, and its size.
constexpr std::size_t kLoggedPrefix = 256;

// Memory freed by a burst of commands or an upgrade goes back to the system
// once the work is done, instead of staying with the allocator.
void trimMemory() {
    ::malloc_trim(0);
}

// The daemon's own queues. Together they hold at most 2 MiB of payload while
// commands wait (what runs is not counted): 1.5 MiB of quick commands, 256 KiB
// of resets, one upgrade (64 KiB at most) and 128 KiB of refusals to send.
// A command that finds no room is refused at once with "busy"; nothing is ever
// left to the MQTT library.
constexpr std::size_t kSharedBytes = 1536 * 1024;
constexpr std::size_t kOwnLaneBytes = 256 * 1024;
constexpr std::size_t kRefusalBytes = 128 * 1024;
// What a queued job holds besides its topic and payload, roughly.
constexpr std::size_t kJobOverhead = 128;

}  // namespace

struct CommandQueues::Lanes {
    // Info commands: a few at once.
    WorkQueue shared{WorkQueue::Limits{4, 4096, kSharedBytes, std::chrono::seconds(5)}, trimMemory};
    // A lane per row that has one of its own (reset, upgrade), so a flood of quick
    // commands never holds them up: one at a time each.
    std::vector<std::unique_ptr<WorkQueue>> byRow;
    // Answers to commands that are not run (refused busy, or too large to read),
    // sent by a worker of their own: the delivery thread may not publish, and must
    // never wait. Bounded like the rest: while a flood's refusals cannot be sent
    // as fast as they come, those that find no room here go unanswered, counted.
    WorkQueue refusals{WorkQueue::Limits{1, 1024, kRefusalBytes, std::chrono::seconds(5)}, trimMemory};
    // Commands refused without an answer since the last refusal that was queued.
    std::atomic<std::size_t> unanswered{0};
    std::atomic<bool> stopped{false};

    Lanes() {
        for (const CommandRow &row : CommandTable()) {
            if (row.lane == Lane::Shared) {
                byRow.push_back(nullptr);
                continue;
            }
            // An Exclusive lane takes a command only when it is empty, so its
            // capacity is never reached; the byte budget is a single payload.
            const bool exclusive = row.lane == Lane::Exclusive;
            byRow.push_back(std::make_unique<WorkQueue>(
                WorkQueue::Limits{1, exclusive ? 1u : 16u, exclusive ? 0u : kOwnLaneBytes,
                                  std::chrono::seconds(5)},
                trimMemory));
        }
    }

    WorkQueue &Of(const CommandRow &row) {
        const auto rows = CommandTable();
        WorkQueue *own = byRow[static_cast<std::size_t>(&row - rows.data())].get();
        return own != nullptr ? *own : shared;
    }
    template <typename Fn>
    void Each(Fn fn) const {
        fn(shared);
        fn(refusals);
        for (const auto &q : byRow) {
            if (q) fn(*q);
        }
    }
};

CommandQueues::CommandQueues(softwareManage &manager)
    : manager_(manager), lanes_(std::make_unique<Lanes>()) {}

CommandQueues::~CommandQueues() = default;

bool CommandQueues::Stop(std::chrono::milliseconds grace) {
    lanes_->stopped = true;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    bool ended = true;
    lanes_->Each([&](const WorkQueue &q) {
        const auto left =
            std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now()));
        ended = const_cast<WorkQueue &>(q).Stop(left) && ended;
    });
    return ended;
}

std::size_t CommandQueues::Pending() const {
    std::size_t n = 0;
    lanes_->Each([&](const WorkQueue &q) { n += q.InFlight(); });
    return n;
}

std::size_t CommandQueues::Threads() const {
    std::size_t n = 0;
    lanes_->Each([&](const WorkQueue &q) { n += q.Threads(); });
    return n;
}

namespace {

void queueRefusal(CommandQueues::Lanes &lanes, softwareManage &manager, const CommandRow &row,
                  std::int32_t code, std::string text, std::string messageId) {
    const std::size_t bytes = text.size() + messageId.size() + kJobOverhead;
    auto job = [&manager, &row, code, text = std::move(text), messageId = std::move(messageId)] {
        (void)manager.RefuseCommand(row, code, text, messageId);
    };
    if (!lanes.refusals.TryPush(std::move(job), bytes)) {
        if (lanes.unanswered.fetch_add(1) == 0) {
            log::Error("refuse command failured, exception->", "too many refusals waiting to be sent, ",
                       row.topic, " refused without an answer");
        }
        return;
    }
    if (const std::size_t n = lanes.unanswered.exchange(0); n > 0) {
        log::Error("refuse command failured, exception->", n, " commands refused without an answer");
    }
}

std::string payloadTooLarge(std::size_t size) {
    return "payload too large: " + std::to_string(size) + " bytes, the limit is " +
           std::to_string(kMaxCommandPayload);
}

void logNotRead(const std::string &topic, std::string_view content) {
    if (content.size() <= kLoggedPrefix) {
        log::Info("rec topic->", topic, " content->", log::Excerpt(content));
        return;
    }
    log::Info("rec topic->", topic, " content->", content.substr(0, kLoggedPrefix), "... (", content.size(),
              " bytes, not read)");
}

}  // namespace

void onRecMqttMessage(CommandQueues &queues, const std::string &topic, std::string_view content) {
    CommandQueues::Lanes &lanes = *queues.lanes_;
    if (lanes.stopped) {
        return;  // stopping: nothing new is taken
    }
    const CommandRow *row = FindCommand(topic, MacAddress.Get());

    if (content.size() > kMaxCommandPayload) {
        logNotRead(topic, content);
        if (row != nullptr) {
            queueRefusal(lanes, queues.manager_, *row, kCodeBadPayload, payloadTooLarge(content.size()), "");
        }
        return;
    }
    if (row == nullptr) {
        log::Info("rec topic->", topic, " content->", log::Excerpt(content));
        return;
    }
    WorkQueue &queue = lanes.Of(*row);
    const std::size_t bytes = topic.size() + content.size() + kJobOverhead;
    // Messages arrive one at a time on the MQTT client's delivery thread, the
    // only producer, and workers only ever make room: room seen here is still
    // there at the push below.
    std::string busy;
    if (row->lane == Lane::Exclusive) {
        if (queue.InFlight() > 0) busy = std::string(row->runningText);
    } else if (!queue.HasRoom(bytes)) {
        busy = "busy: " + std::to_string(queue.Waiting()) + " commands waiting";
    }
    if (!busy.empty()) {
        logNotRead(topic, content);
        queueRefusal(lanes, queues.manager_, *row, kCodeBusy, busy, PeekMessageId(content));
        return;
    }

    log::Info("rec topic->", topic, " content->", log::Excerpt(content));
    auto job = [row, &manager = queues.manager_, content = std::optional<std::string>(content)] {
        (void)row->handler(manager, content);
    };
    if (!queue.TryPush(std::move(job), bytes)) {
        // Cannot happen (see above); said all the same rather than lost silently.
        log::Error("run command failured, exception->", "command queue full: ", topic);
    }
}

}  // namespace vantor
