#include "VantorServer.hpp"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "server/mqtt/brokerAddress.hpp"
#include "server/mqtt/client.hpp"
#include "server/software/commands.hpp"
#include "server/software/softwareManage.hpp"
#include "utils/baseConfig.hpp"
#include "utils/httpClient.hpp"
#include "utils/library.hpp"
#include "utils/netIdentity.hpp"
#include "utils/synchClock.hpp"
#include "utils/wallClock.hpp"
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

VantorServer::VantorServer() : VantorServer(SupervisorSeams{}) {}

VantorServer::VantorServer(SupervisorSeams seams) : seams_(std::move(seams)) {
    if (!seams_.nowMs) seams_.nowMs = WallClockUnixMs;
    if (!seams_.monoMs) {
        seams_.monoMs = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
    if (!seams_.sleep) seams_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!seams_.getIP) seams_.getIP = [] { return GetIP(); };
    if (!seams_.identity) seams_.identity = [this] { return FindIdentityInterface(Interface); };
    if (!seams_.getMqttConfig) seams_.getMqttConfig = [this] { return getMqttConfig(); };
    if (!seams_.synchServerTime)
        seams_.synchServerTime = [this] { return SynchServerTime(Platform, PlatformTimeZone); };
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
    if (!seams_.random) {
        // Seeded per process, so that devices started together draw apart.
        // Called on the session's thread only.
        seams_.random = [gen = std::make_shared<std::mt19937_64>(std::random_device{}())] {
            return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
        };
    }
}

VantorServer::~VantorServer() {
    // Only tests get here: the daemon's server lives until the process ends.
    if (session_.joinable()) {
        session_.request_stop();
        session_.join();
    }
}

std::unique_ptr<VantorServer> NewServer() {
    return std::make_unique<VantorServer>();
}

void VantorServer::Open() {
    BaseConfig config = ReadBaseConfig(PATH.Get());
    Platform = PlatformClient(config.Domain);
    Interface = config.Interface;
    PlatformTimeZone = config.PlatformTimeZone;
    if (config.MqttSalt) {
        Salt.Set(*config.MqttSalt);
    } else {
        log::Error("mqtt salt not configured");
    }
    // Read once: an unreadable file at upgrade time must not switch the check off.
    DaemonContext().upgradePublicKey.Set(config.UpgradePublicKey);
    DaemonContext().readyTimeout.Set(config.ReadyTimeout);
    useTlsFiles(config);
    SetDownloadBounds({std::chrono::seconds(config.DownloadTimeout), config.DownloadMinSpeed});

    session_ = std::jthread([this](std::stop_token stop) { sessionLoop(stop); });
    std::thread([this] { loop(); }).detach();

    Manager.Open();
    // The keeper runs for the life of the process; so does the main thread, here.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

void VantorServer::useTlsFiles(const BaseConfig &config) {
    // Said once here; a file left unreadable still goes to the connections, which
    // then fail rather than trust less or present no certificate.
    for (const auto &err : UnreadableTlsFiles(config)) {
        log::Error("read tls file failured, exception->", err);
    }
    SetHttpTls(HttpTls{config.CaFile, config.CertFile, config.KeyFile});
    if (config.CaFile.empty() && config.CertFile.empty()) {
        BrokerTls.reset();
        return;
    }
    TlsConfig tls;
    tls.caFile = config.CaFile;
    // The library trusts the roots it is given instead of the system's: name the
    // system's directory as well.
    tls.caPath = config.CaFile.empty() ? "" : SystemCaDir();
    tls.certFile = config.CertFile;
    tls.keyFile = config.KeyFile;
    BrokerTls = std::move(tls);
}

void VantorServer::loop() {
    for (;;) {
        supervise();
        seams_.sleep(kPassPause);
    }
}

void VantorServer::supervise() {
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
        const SessionSchedule::Step next = SessionStep();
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

SessionSchedule::Step VantorServer::SessionStep() {
    const std::int64_t now = seams_.monoMs();
    if (!begun_) {
        schedule_.Begin(now);
        begun_ = true;
    }
    // The wait after a loss counts from the moment it is seen: the library's
    // connection-lost handler wakes this thread, so that is the moment itself.
    if (schedule_.IsConnected() && !(seams_.hasSession() && seams_.sessionConnected())) {
        schedule_.Lost(now, seams_.random());
        log::Info("next mqtt connection attempt in ", SecondsText(schedule_.LastWait()), " s");
    }
    const SessionSchedule::Step due = schedule_.Next();
    if (due.action == SessionSchedule::Action::None || due.atMs > now) {
        return due;
    }
    if (due.action == SessionSchedule::Action::FetchConfig) {
        bringUp();
    } else {
        connect();
    }
    // A connection or a configuration leaves what it freed behind in the
    // allocator; it goes back before the thread waits.
    trimMemory();
    return schedule_.Next();
}

void VantorServer::bringUp() {
    log::Info("init mqtt client");
    auto iface = seams_.identity();
    if (!iface) {
        // Without a MAC the device would ask for "vantor_" and log in as nobody.
        const std::string note = "none: " + iface.error().message;
        if (note != identityNote_) {
            log::Error("no network interface with a MAC address: ", iface.error());
            identityNote_ = note;
        }
        schedule_.NoIdentity(seams_.monoMs());
        return;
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
        return;
    }
    // The clock is set before the first connection attempt.
    synchClock();
    seams_.connectToMqttBroker(*config);
    sessionTried_ = false;
    schedule_.ConfigFetched(seams_.monoMs());
}

void VantorServer::connect() {
    if (!seams_.hasSession()) {
        // Cannot happen: only bring-up schedules a connection, after making the
        // session. Said, and bring-up runs again.
        log::Error("mqtt connect failured, exception->", "no session to connect");
        schedule_.LoginRefused(seams_.monoMs(), seams_.random());
        return;
    }
    if (sessionTried_) {
        log::Info("re init mqtt client");
    }
    sessionTried_ = true;
    const Client::StartOutcome outcome = seams_.connectSession();
    const std::int64_t after = seams_.monoMs();
    switch (outcome) {
        case Client::StartOutcome::Connected:
            schedule_.Connected(after);
            return;
        case Client::StartOutcome::LoginRefused:
            // The platform has most likely changed the device's secret: the same
            // credentials would be refused for ever, so they go and bring-up
            // fetches new ones.
            seams_.dropSession();
            schedule_.LoginRefused(after, seams_.random());
            log::Info("mqtt login refused, fetching the configuration again in ",
                      SecondsText(schedule_.LastWait()), " s");
            return;
        case Client::StartOutcome::None:
        case Client::StartOutcome::Failed:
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
        // Decided and recorded under the lock, so the two threads that check
        // the clock never both set it; the setting itself runs outside it.
        std::lock_guard lock(clockMu_);
        if (timestamp_ == 0) {
            timestamp_ = seams_.nowMs();
        } else {
            // A clock moved backwards gives a negative difference: no synchronisation.
            std::int64_t diff = seams_.nowMs() - timestamp_;
            if (diff < kClockCheckMs) {
                return;
            }
            timestamp_ = seams_.nowMs();
        }
    }
    // Set before trying, so a failure is tried again only 30 days later.
    if (auto r = seams_.synchServerTime(); !r) {
        log::Error("synch server time failured, exception->", r.error());
    }
}

std::optional<MqttConfig> VantorServer::getMqttConfig() {
    bool responded = false;
    auto body = Platform.FetchMqttConfig(MacAddress.Get(), &responded);
    if (!body) {
        if (responded) {
            log::Error("read all data failured, exception->", body.error());
        } else {
            log::Error("get mqtt config failured, exception->", body.error());
        }
        return std::nullopt;
    }
    auto config = DecodeMqttConfig(*body);
    if (!config) {
        log::Error("unmarshal failured, exception->", config.error());
        return std::nullopt;
    }
    if (config->Code != 0) {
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
    std::string password = MqttPassword(data.Secret, data.Ts, Salt.Get());
    std::string host = BrokerHost(data.ServerUrl, data.Port);
    std::string mac = MacAddress.Get();
    auto session = NewClient(host, "vantor_" + mac, password, "mqttedge_vantor_" + mac, onRecMqttMessage);
    if (!session) {
        // Cannot happen with the host and client id built above; kept for the contract.
        return MakeError(ErrorCode::Generic, "mqtt session not created: empty broker address or client id");
    }
    session->SetQOS(0);
    session->SetkeepAliveInterval(std::chrono::seconds(30));
    session->SetPingTimeout(std::chrono::seconds(5));
    session->SetTlsConfig(BrokerTls);
    session->SetLostHandler([this] { WakeSession(); });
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

// Info commands: a few at once.
WorkQueue &sharedQueue() {
    static WorkQueue queue(WorkQueue::Limits{4, 4096, kSharedBytes, std::chrono::seconds(5)}, trimMemory);
    return queue;
}

// A lane per row that has one of its own (reset, upgrade), so a flood of quick
// commands never holds them up: one at a time each.
struct Lanes {
    std::vector<std::unique_ptr<WorkQueue>> byRow;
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
};

Lanes &lanes() {
    static Lanes l;
    return l;
}

WorkQueue &queueOf(const CommandRow &row) {
    const auto rows = CommandTable();
    const auto index = static_cast<std::size_t>(&row - rows.data());
    WorkQueue *own = lanes().byRow[index].get();
    return own != nullptr ? *own : sharedQueue();
}

// Answers to commands that are not run (refused busy, or too large to read),
// sent by a worker of their own: the delivery thread may not publish, and must
// never wait. Bounded like the rest: while a flood's refusals cannot be sent
// as fast as they come, those that find no room here go unanswered, counted.
WorkQueue &refusalQueue() {
    static WorkQueue queue(WorkQueue::Limits{1, 1024, kRefusalBytes, std::chrono::seconds(5)}, trimMemory);
    return queue;
}

// Commands refused without an answer since the last refusal that was queued.
std::atomic<std::size_t> gUnanswered{0};

void queueRefusal(const CommandRow &row, std::int32_t code, std::string text, std::string messageId) {
    const std::size_t bytes = text.size() + messageId.size() + kJobOverhead;
    auto job = [&row, code, text = std::move(text), messageId = std::move(messageId)] {
        (void)Manager.RefuseCommand(row, code, text, messageId);
    };
    if (!refusalQueue().TryPush(std::move(job), bytes)) {
        if (gUnanswered.fetch_add(1) == 0) {
            log::Error("refuse command failured, exception->", "too many refusals waiting to be sent, ",
                       row.topic, " refused without an answer");
        }
        return;
    }
    if (const std::size_t n = gUnanswered.exchange(0); n > 0) {
        log::Error("refuse command failured, exception->", n, " commands refused without an answer");
    }
}

std::string payloadTooLarge(std::size_t size) {
    return "payload too large: " + std::to_string(size) + " bytes, the limit is " +
           std::to_string(kMaxCommandPayload);
}

void logNotRead(const std::string &topic, std::string_view content) {
    if (content.size() <= kLoggedPrefix) {
        log::Info("rec topic->", topic, " content->", content);
        return;
    }
    log::Info("rec topic->", topic, " content->", content.substr(0, kLoggedPrefix), "... (", content.size(),
              " bytes, not read)");
}

}  // namespace

std::size_t CommandsPending() {
    std::size_t n = sharedQueue().Waiting() + sharedQueue().Running() + refusalQueue().Waiting() +
                    refusalQueue().Running();
    for (const auto &q : lanes().byRow) {
        if (q) n += q->Waiting() + q->Running();
    }
    return n;
}

std::size_t CommandThreads() {
    std::size_t n = sharedQueue().Threads() + refusalQueue().Threads();
    for (const auto &q : lanes().byRow) {
        if (q) n += q->Threads();
    }
    return n;
}

void onRecMqttMessage(const std::string &topic, std::string_view content) {
    std::vector<const CommandRow *> rows;
    dispatchCommand(topic, [&](const CommandRow &row) { rows.push_back(&row); });

    if (content.size() > kMaxCommandPayload) {
        logNotRead(topic, content);
        for (const CommandRow *row : rows) {
            queueRefusal(*row, kCodeBadPayload, payloadTooLarge(content.size()), "");
        }
        return;
    }
    if (rows.empty()) {
        log::Info("rec topic->", topic, " content->", content);
        return;
    }
    // One topic, one row, in practice. A topic that names several runs them all
    // in one job, on the lane of the most exclusive of them.
    const CommandRow *laneRow = rows.front();
    for (const CommandRow *row : rows) {
        if (row->lane > laneRow->lane) laneRow = row;
    }
    WorkQueue &queue = queueOf(*laneRow);
    const std::size_t bytes = topic.size() + content.size() + kJobOverhead;
    // Messages arrive one at a time on the MQTT client's delivery thread, the
    // only producer, and workers only ever make room: room seen here is still
    // there at the push below.
    std::string busy;
    if (laneRow->lane == Lane::Exclusive) {
        if (queue.InFlight() > 0) busy = std::string(laneRow->runningText);
    } else if (!queue.HasRoom(bytes)) {
        busy = "busy: " + std::to_string(queue.Waiting()) + " commands waiting";
    }
    if (!busy.empty()) {
        logNotRead(topic, content);
        const std::string messageId = PeekMessageId(content);
        for (const CommandRow *row : rows) {
            queueRefusal(*row, kCodeBusy, busy, messageId);
        }
        return;
    }

    log::Info("rec topic->", topic, " content->", content);
    auto job = [rows = std::move(rows), content = std::optional<std::string>(content)] {
        for (const CommandRow *row : rows) {
            (void)row->handler(Manager, content);
        }
    };
    if (!queue.TryPush(std::move(job), bytes)) {
        // Cannot happen (see above); said all the same rather than lost silently.
        log::Error("run command failured, exception->", "command queue full: ", topic);
    }
}

}  // namespace vantor
