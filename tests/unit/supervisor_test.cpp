// test-links: vantor_core
// The supervision loop's state machine with fakes, command dispatch, and the
// platform client against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "VantorServer.hpp"
#include "daemonContext.hpp"
#include "global/common.hpp"
#include "logger/logger.hpp"
#include "support/httpServer.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;

class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        MacAddress.Set("");
        IP.Set("");
    }
    testing::LogCapture sink;
    // The real collaborators, none of them started; the seams a test gives
    // take their place.
    DaemonContext ctx{"/nonexistent", BaseConfig{}};
};

// A world the supervisor can be driven through step by step: the session's
// thread at the times its schedule names, the passes when a test calls them.
struct FakeWorld {
    std::int64_t now = 1'700'000'000'000;                     // wall clock
    std::int64_t mono = 0;                                    // the schedule's clock
    std::vector<std::string> events;                          // in the order they were caused
    std::vector<std::pair<std::string, std::int64_t>> timed;  // config and connect, at mono
    std::optional<MqttConfig> config;
    bool session = false;
    bool connected = false;
    Expected<std::string> ip = std::string("192.0.2.10");
    Expected<IdentityInterface> iface = IdentityInterface{"eth0", "aa:bb:cc:dd:ee:01"};
    // How connection attempts end, in turn: 'a' accepted, 'r' refused for the
    // login, 'n' no connection (network, timeout, another refusal); once the
    // script runs out, `otherwise`.
    std::deque<char> attempts;
    char otherwise = 'a';
    double random = 0.5;
    int ipLookups = 0;
    // What a synchronisation sets the wall clock to; none: it fails.
    std::optional<std::int64_t> platformTime;

    SupervisorSeams Seams() {
        SupervisorSeams s;
        s.nowMs = [this] { return now; };
        s.monoMs = [this] { return mono; };
        s.getIP = [this] {
            ++ipLookups;
            return ip;
        };
        s.identity = [this] {
            events.push_back("identity");
            return iface;
        };
        s.getMqttConfig = [this] {
            events.push_back("config");
            timed.emplace_back("config", mono);
            return config;
        };
        s.synchServerTime = [this]() -> Result {
            events.push_back("synch");
            if (platformTime) {
                now = *platformTime;  // the platform set the clock
                return Ok();
            }
            return MakeError(ErrorCode::Generic, "platform says no");
        };
        s.connectToMqttBroker = [this](const MqttConfig &) {
            events.push_back("make");
            session = true;
        };
        s.hasSession = [this] { return session; };
        s.sessionConnected = [this] { return connected; };
        s.connectSession = [this] {
            events.push_back("connect");
            timed.emplace_back("connect", mono);
            char outcome = otherwise;
            if (!attempts.empty()) {
                outcome = attempts.front();
                attempts.pop_front();
            }
            connected = outcome == 'a';
            if (outcome == 'a') return Client::StartOutcome::Connected;
            if (outcome == 'r') return Client::StartOutcome::LoginRefused;
            return Client::StartOutcome::Failed;
        };
        s.dropSession = [this] {
            events.push_back("drop");
            session = false;
            connected = false;
        };
        s.random = [this] { return random; };
        return s;
    }

    // Runs the session's thread for `d`, each step at the time it is due.
    void Run(VantorServer &s, std::chrono::milliseconds d) {
        const std::int64_t end = mono + d.count();
        for (int guard = 0; guard < 100'000; ++guard) {
            const auto next = s.supervise();
            if (next.action == SessionSchedule::Action::None || next.atMs > end) break;
            mono = std::max(mono, next.atMs);
        }
        mono = end;
    }

    // When the events of one kind happened from `from` on, relative to it, in seconds.
    std::vector<double> Times(const std::string &what, std::int64_t from = 0) const {
        std::vector<double> at;
        for (const auto &[e, t] : timed) {
            if (e == what && t >= from) at.push_back(static_cast<double>(t - from) / 1000.0);
        }
        return at;
    }
};

class SupervisionLoop : public LogCapture {};

TEST_F(SupervisionLoop, BringUpChecksTheClockThenConnectsAtOnce) {
    FakeWorld w;
    w.config = MqttConfig{};
    VantorServer s(ctx, w.Seams());
    w.Run(s, 0s);
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "config", "synch", "make", "connect"}));
    EXPECT_EQ(w.Times("connect"), std::vector<double>{0.0}) << "the first connection is not delayed";
    EXPECT_EQ(MacAddress.Get(), "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(IP.Get(), "192.0.2.10") << "set before the announcement";
    EXPECT_EQ(s.Timestamp(), w.now) << "recorded although it failed";
    EXPECT_EQ(sink->Count("level=error msg=\"synch server time failured, exception->platform says no\""), 1);
    EXPECT_EQ(sink->Count("msg=\"re init mqtt client\""), 0);
    // Connected: nothing more to do, however long it stays up.
    w.events.clear();
    w.Run(s, 1h);
    EXPECT_TRUE(w.events.empty());
}

TEST_F(SupervisionLoop, PlatformDownBacksOffAndNeverTouchesTheClock) {
    FakeWorld w;  // no configuration comes back
    VantorServer s(ctx, w.Seams());
    w.Run(s, 20min);
    // Half of each ceiling (random 0.5): 20, 40, 80, 160, 300, 300, … s.
    EXPECT_EQ(w.Times("config"),
              (std::vector<double>{0, 10, 30, 70, 150, 300, 450, 600, 750, 900, 1050, 1200}));
    EXPECT_EQ(sink->Count("msg=\"init mqtt client\""), 12);
    EXPECT_EQ(sink->CountMessage("next mqtt configuration request in 10.0 s"), 1);
    EXPECT_EQ(sink->CountMessage("next mqtt configuration request in 150.0 s"), 8);
    EXPECT_EQ(s.Timestamp(), 0) << "the clock is never touched without a configuration";
    // The platform answers: connected, and the count starts again at the next outage.
    w.config = MqttConfig{};
    w.Run(s, 150s);
    EXPECT_EQ(w.events.back(), "connect");
    EXPECT_TRUE(w.connected);
}

// Without an identity the device would ask the platform for "vantor_" and log in
// as nobody: it asks nothing until an interface appears, and says so once.
TEST_F(SupervisionLoop, NoIdentityNoPlatformRequest) {
    FakeWorld w;
    w.config = MqttConfig{};
    w.iface = MakeError(ErrorCode::NotFound, "neither eth0 nor en0, and no other Ethernet interface");
    VantorServer s(ctx, w.Seams());
    w.Run(s, 25s);
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "identity", "identity"})) << "every 10 s";
    EXPECT_EQ(
        sink->Count("level=error msg=\"no network interface with a MAC address: neither eth0 nor en0, and "
                    "no other Ethernet interface\""),
        1);
    EXPECT_EQ(MacAddress.Get(), "");

    w.iface = IdentityInterface{"end0", "0a:0b:0c:0d:0e:0f"};
    w.attempts = {'r'};
    w.Run(s, 30s);  // connected, refused: bring-up again, same interface, said once
    EXPECT_EQ(MacAddress.Get(), "0A:0B:0C:0D:0E:0F");
    EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "connect"), 2);
    EXPECT_EQ(sink->CountMessage("device identity from interface end0 (0A:0B:0C:0D:0E:0F)"), 1);
}

TEST_F(SupervisionLoop, ALossIsRepairedOnTheSessionsOwnTimerNotAtAPass) {
    FakeWorld w;
    w.config = MqttConfig{};
    VantorServer s(ctx, w.Seams());
    w.Run(s, 5min);
    w.events.clear();
    // The broker goes away: seen at the next step, repaired after the drawn wait
    // (random 0.5 of 10 s), whatever the passes do meanwhile.
    w.connected = false;
    w.random = 0.37;
    const std::int64_t lost = w.mono;
    s.housekeep();
    s.housekeep();
    EXPECT_TRUE(w.events.empty()) << "a pass neither connects nor waits";
    w.Run(s, 10s);
    EXPECT_EQ(w.Times("connect", lost), std::vector<double>{3.7});
    EXPECT_EQ(sink->CountMessage("next mqtt connection attempt in 3.7 s"), 1);
    EXPECT_EQ(sink->Count("msg=\"re init mqtt client\""), 1);
    EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "config"), 0) << "same session, same credentials";
}

TEST_F(SupervisionLoop, FailedRepairsBackOffToTheCapAndALastingConnectionResetsIt) {
    FakeWorld w;
    w.config = MqttConfig{};
    VantorServer s(ctx, w.Seams());
    w.Run(s, 2min);
    w.connected = false;
    w.attempts = {'n', 'n', 'n', 'n', 'n', 'n', 'a'};
    const std::int64_t lost = w.mono;
    w.Run(s, 30min);
    // 5 s, then half of 20, 40, 80, 160, 300, 300 s after each failure.
    EXPECT_EQ(w.Times("connect", lost), (std::vector<double>{5, 15, 35, 75, 155, 305, 455}));
    EXPECT_TRUE(w.connected);
    // Up for a minute: the next loss starts from the first window again.
    w.connected = false;
    const std::int64_t again = w.mono;
    w.Run(s, 1min);
    EXPECT_EQ(w.Times("connect", again).back(), 5);
    // A connection that drops within the minute counts as one more failure.
    w.connected = false;
    const std::int64_t flap = w.mono;
    w.Run(s, 1min);
    EXPECT_EQ(w.Times("connect", flap).back(), 10) << "half of 20 s";
    EXPECT_EQ(sink->Count("mqtt login refused"), 0);
}

TEST_F(SupervisionLoop, RefusedLoginGoesBackThroughBringUpAfterTheLoginBackOff) {
    FakeWorld w;
    w.config = MqttConfig{};
    w.attempts = {'r', 'a'};
    VantorServer s(ctx, w.Seams());
    w.Run(s, 0s);
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "config", "synch", "make", "connect", "drop"}));
    EXPECT_EQ(sink->CountMessage("mqtt login refused, fetching the configuration again in 11.0 s"), 1)
        << sink->Last();
    w.events.clear();
    w.Run(s, 11s);
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "config", "make", "connect"}))
        << "new credentials from the platform, tried at once";
    EXPECT_EQ(sink->Count("msg=\"init mqtt client\""), 2);
    EXPECT_EQ(sink->Count("msg=\"re init mqtt client\""), 0) << "a new session's first attempt";
}

TEST_F(SupervisionLoop, RepeatedLoginRefusalsSpaceBringUpOutToFiveMinutes) {
    struct Case {
        double random;
        std::vector<double> gaps;  // s between configuration fetches
    };
    for (const auto &c : std::vector<Case>{
             {0.0, {10, 20, 40, 80, 160, 300, 300}},
             {0.5, {11, 22, 44, 88, 176, 330, 330}},
             {0.75, {11.5, 23, 46, 92, 184, 345, 345}},
         }) {
        FakeWorld w;
        w.config = MqttConfig{};
        w.otherwise = 'r';
        w.random = c.random;
        VantorServer s(ctx, w.Seams());
        w.Run(s, 30min);
        auto at = w.Times("config");
        std::vector<double> gaps;
        for (size_t i = 1; i < at.size() && gaps.size() < c.gaps.size(); ++i)
            gaps.push_back(at[i] - at[i - 1]);
        EXPECT_EQ(gaps, c.gaps) << "random " << c.random;
        EXPECT_EQ(w.Times("connect"), at) << "one connection attempt per bring-up";
    }
}

TEST_F(SupervisionLoop, AcceptedConnectionEndsTheLoginBackOff) {
    FakeWorld w;
    w.config = MqttConfig{};
    w.random = 0.0;
    // Three refusals (10, 20, 40 s), accepted; the connection drops later and the
    // repair is refused: back to the first step.
    w.attempts = {'r', 'r', 'r', 'a', 'r'};
    VantorServer s(ctx, w.Seams());
    w.Run(s, 5min);
    w.connected = false;
    w.Run(s, 5min);
    EXPECT_EQ(w.Times("config"), (std::vector<double>{0, 10, 30, 70, 310}));
    EXPECT_EQ(sink->CountMessage("mqtt login refused, fetching the configuration again in 10.0 s"), 2);
    EXPECT_EQ(sink->CountMessage("mqtt login refused, fetching the configuration again in 40.0 s"), 1);
}

// A connection attempt may take the whole connect timeout (a broker that never
// answers CONNECT); the passes go on meanwhile.
TEST_F(SupervisionLoop, AConnectInFlightHoldsNoPass) {
    FakeWorld w;
    w.config = MqttConfig{};
    SupervisorSeams seams = w.Seams();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool inConnect = false;
    seams.connectSession = [&] {
        std::unique_lock lock(mu);
        inConnect = true;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return release; });
        return Client::StartOutcome::Failed;
    };
    VantorServer s(ctx, seams);
    std::thread session([&] {
        s.supervise();  // bring-up
        s.supervise();  // its connection attempt
    });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inConnect; }));
    }
    w.now += VantorServer::kClockCheckMs;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) s.housekeep();
    const bool promptly = std::chrono::steady_clock::now() - start < 10s;
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    session.join();
    EXPECT_TRUE(promptly);
    EXPECT_EQ(w.ipLookups, 1 + 3) << "bring-up's own and one per pass";
    EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "synch"), 2) << "the passes check the clock";
}

// The running threads stop when told to: between steps at once, and a
// connection attempt that cannot be cut short is not waited for beyond the
// grace given; it ends by itself later, and nothing new starts after it.
TEST_F(SupervisionLoop, StopEndsTheThreadsAndStartsNothingNew) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int attempts = 0;
    std::atomic<int> passes{0};
    SupervisorSeams seams;
    seams.nowMs = [] { return std::int64_t{1'700'000'000'000}; };
    seams.monoMs = [] { return std::int64_t{0}; };
    seams.getIP = [&]() -> Expected<std::string> {
        ++passes;
        return std::string("192.0.2.10");
    };
    seams.identity = []() -> Expected<IdentityInterface> {
        return IdentityInterface{"eth0", "aa:bb:cc:dd:ee:01"};
    };
    seams.getMqttConfig = [] { return std::optional<MqttConfig>(MqttConfig{}); };
    seams.synchServerTime = []() -> Result { return Ok(); };
    std::atomic<bool> session{false};
    seams.connectToMqttBroker = [&](const MqttConfig &) { session = true; };
    seams.hasSession = [&] { return session.load(); };
    seams.sessionConnected = [] { return false; };
    seams.connectSession = [&] {
        std::unique_lock lock(mu);
        ++attempts;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return release; });
        return Client::StartOutcome::Failed;
    };
    seams.dropSession = [] {};
    seams.random = [] { return 0.0; };  // every wait 0: a step at once, were one allowed
    VantorServer s(ctx, seams);
    s.Start();
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return attempts == 1; }));
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Stop(300ms)) << "a connection attempt in flight is not waited for";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(s.Stop(10s)) << "the attempt over, its thread ends";
    std::lock_guard lock(mu);
    EXPECT_EQ(attempts, 1) << "no step after the stop";
    EXPECT_GE(passes.load(), 1);
}

TEST_F(SupervisionLoop, ClockThresholdIsThirtyDaysExactly) {
    struct Case {
        const char *name;
        std::int64_t after;  // ms after the first synchronisation
        bool synchs;
    };
    for (auto c :
         {Case{"one_ms_short", 2'592'000'000 - 1, false}, Case{"exactly_30_days", 2'592'000'000, true},
          Case{"clock_moved_backwards", -5'000'000'000, false}, Case{"ten_seconds", 10'000, false}}) {
        FakeWorld w;
        VantorServer s(ctx, w.Seams());
        s.synchClock();
        std::int64_t first = w.now;
        w.now = first + c.after;
        s.synchClock();
        int synchs = static_cast<int>(std::count(w.events.begin(), w.events.end(), "synch"));
        EXPECT_EQ(synchs, c.synchs ? 2 : 1) << c.name;
        EXPECT_EQ(s.Timestamp(), c.synchs ? w.now : first) << c.name;
    }
}

// The time of the last synchronisation is read once the clock was set, so a
// clock that was far off either way is checked again 30 days after it was set.
TEST_F(SupervisionLoop, ClockFarOffIsCheckedAgainThirtyDaysAfterItWasSet) {
    struct Case {
        const char *name;
        std::int64_t before;  // the device's clock before the first synchronisation
    };
    const std::int64_t real = 1'765'000'000'000;  // December 2025
    for (auto c : {Case{"far in the past", 1'000'000'000}, Case{"ran ahead to 2099", 4'070'000'000'000}}) {
        FakeWorld w;
        w.now = c.before;
        w.platformTime = real;
        VantorServer s(ctx, w.Seams());
        s.synchClock();
        EXPECT_EQ(s.Timestamp(), real) << c.name;
        w.platformTime = real + 30LL * 86'400'000 + 5;
        w.now = real + 10'000;
        s.synchClock();
        EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "synch"), 1) << c.name << ": quiet";
        w.now = real + 30LL * 86'400'000;
        s.synchClock();
        EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "synch"), 2) << c.name << ": 30 days on";
    }
}

TEST_F(LogCapture, ReceivedMessageIsLoggedWithItsPayload) {
    onRecMqttMessage(ctx.queues, "x/none", "{\"messageId\":\"1\"}\n");
    EXPECT_EQ(sink->Count(R"(msg="rec topic->x/none content->{\"messageId\":\"1\"}\n")"), 1) << sink->Last();
}

TEST_F(LogCapture, OversizedPayloadIsLoggedByItsStartAndSize) {
    const std::string payload =
        "{\"messageId\":\"big\",\"pad\":\"" + std::string(kMaxCommandPayload, 'y') + "\"}";
    onRecMqttMessage(ctx.queues, "x/none", payload);
    EXPECT_EQ(sink->Count("rec topic->x/none content->{\\\"messageId\\\":\\\"big\\\""), 1) << sink->Last();
    EXPECT_EQ(sink->Count("... (" + std::to_string(payload.size()) + " bytes, not read)"), 1) << sink->Last();
    EXPECT_EQ(sink->Count(std::string(1024, 'y')), 0);
    // At the limit it is still read, and logged by its first KiB and its size.
    const std::string atLimit(kMaxCommandPayload, 'z');
    onRecMqttMessage(ctx.queues, "x/none", atLimit);
    EXPECT_EQ(sink->Count("content->" + std::string(1024, 'z') + "… (65536 bytes)\""), 1) << sink->Last();
}

// --- the platform client against a real HTTP server on loopback ---

TEST(PlatformAddress, UrlsArePlainConcatenations) {
    struct Case {
        const char *domain, *mac, *config, *time;
    };
    for (const auto &c : std::vector<Case>{
             {"https://p.example:8443", "AA:BB:CC:DD:EE:01",
              "https://p.example:8443/platform/auth/getMqttConfig?edgeNo=vantor_AA:BB:CC:DD:EE:01",
              "https://p.example:8443/platform/auth/getCurrentTs"},
             {"http://x/", "AA:BB:CC:DD:EE:01",
              "http://x//platform/auth/getMqttConfig?edgeNo=vantor_AA:BB:CC:DD:EE:01",
              "http://x//platform/auth/getCurrentTs"},
             {"http://x", "", "http://x/platform/auth/getMqttConfig?edgeNo=vantor_",
              "http://x/platform/auth/getCurrentTs"},
             {"http://x", "a b&c", "http://x/platform/auth/getMqttConfig?edgeNo=vantor_a b&c",
              "http://x/platform/auth/getCurrentTs"},
         }) {
        PlatformClient p(c.domain);
        EXPECT_EQ(p.MqttConfigUrl(c.mac), c.config) << c.domain;
        EXPECT_EQ(p.CurrentTsUrl(), c.time) << c.domain;
    }
}

class PlatformRequests : public LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        ASSERT_TRUE(http.Start());
        MacAddress.Set("AA:BB:CC:DD:EE:01");
    }
    std::optional<MqttConfig> Fetch(const testing::HttpRoute &route) {
        http.SetRoute(kPath, route);
        ctx.platform = PlatformClient(http.BaseUrl());
        VantorServer s(ctx);
        return s.getMqttConfig();
    }
    static constexpr const char *kPath = "/platform/auth/getMqttConfig?edgeNo=vantor_AA:BB:CC:DD:EE:01";
    testing::HttpServer http;
};

TEST_F(PlatformRequests, BringUpAsksTheConfiguredPlatformForThisDevice) {
    // Only the platform is real: the loop's own configuration request goes to the
    // address it was given, for the MAC address it has just looked up.
    MacAddress.Set("");
    http.SetRoute(kPath, {.body = R"({"code":0,"data":{"serverUrl":"tcp://b","port":"1883"}})"});
    FakeWorld w;
    SupervisorSeams seams = w.Seams();
    seams.getMqttConfig = nullptr;
    std::optional<MqttConfig> got;
    seams.connectToMqttBroker = [&](const MqttConfig &c) { got = c; };
    ctx.platform = PlatformClient(http.BaseUrl());
    VantorServer s(ctx, seams);
    s.supervise();
    ASSERT_TRUE(got.has_value()) << sink->Last();
    EXPECT_EQ(got->Data.ServerUrl, "tcp://b");
    EXPECT_EQ(http.Requests(), std::vector<std::string>{std::string("GET ") + kPath + " HTTP/1.1"});
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "synch"}));
}

// Key names match in any letter case, white space after the object is accepted, and the body is
// decoded even with status 500. Other text after the object is an error, as the trailing_text case
// shows.
TEST_F(PlatformRequests, ConfigurationIsDecodedWhateverTheStatus) {
    auto c =
        Fetch({.status = 500,
               .body = R"({"CODE":0,"msg":"","Data":{"TS":"17","secret":"s","SERVERURL":"tcp://127.0.0.1",)"
                       R"("port":"1883","expands":{"a":"b"}}}  )"});
    ASSERT_TRUE(c.has_value()) << sink->Last();
    EXPECT_EQ(c->Data.Ts, "17");
    EXPECT_EQ(c->Data.ServerUrl, "tcp://127.0.0.1");
    EXPECT_EQ(c->Data.Port, "1883");
    auto reqs = http.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], std::string("GET ") + kPath + " HTTP/1.1");
}

// A missing code is treated like zero, and missing data leaves the fields empty, so the caller
// gets a configuration with an empty ServerUrl and not a failure.
TEST_F(PlatformRequests, ResponsesWithoutCodeOrDataStillCount) {
    auto c = Fetch({.body = "{}"});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Data.ServerUrl, "");
}

TEST_F(PlatformRequests, BadBodiesAreLoggedAsTheyFail) {
    struct Case {
        const char *name;
        testing::HttpRoute route;
        const char *line;
    };
    std::vector<Case> cases = {
        {"html", {.status = 200, .body = "<html>hi</html>"}, "unmarshal failured, exception->"},
        {"trailing_text", {.body = R"({"code":0} more)"}, "unmarshal failured, exception->"},
        {"port_number", {.body = R"({"code":0,"data":{"port":1883}})"}, "unmarshal failured, exception->"},
        {"empty_body", {.body = ""}, "unmarshal failured, exception->"},
        {"code_not_zero",
         {.body = R"({"code":7,"msg":"no such edge"})"},
         "get mqtt config failured, exception->no such edge"},
        {"huge_body", {.bodySize = 8 << 20}, "read all data failured, exception->"},
        {"dropped_body",
         {.bodySize = 100000, .contentLength = "100000", .dropAfter = 10},
         "read all data failured, exception->"},
    };
    for (const auto &c : cases) {
        // Several cases expect the same text exactly once, so lines from the case before must not
        // be counted again.
        sink->Clear();
        EXPECT_FALSE(Fetch(c.route).has_value()) << c.name;
        EXPECT_EQ(sink->Count(c.line), 1) << c.name << ": " << sink->Last();
    }
}

TEST_F(PlatformRequests, RedirectIsFollowed) {
    http.SetRoute("/elsewhere", {.body = R"({"code":0,"data":{"serverUrl":"x","port":"1"}})"});
    auto c = Fetch({.status = 302, .redirect = http.Url("/elsewhere")});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Data.ServerUrl, "x");
}

TEST_F(PlatformRequests, EmptyDomainFailsBeforeSending) {
    VantorServer s(ctx);  // no address configured
    EXPECT_FALSE(s.getMqttConfig().has_value());
    EXPECT_EQ(sink->CountMessage("get mqtt config failured, exception->no platform address configured"), 1)
        << sink->Last();
    EXPECT_TRUE(http.Requests().empty());
}

TEST_F(PlatformRequests, SilentPlatformIsGivenUpWithinTheBound) {
    http.SetRoute(kPath, {.delaySeconds = 60});
    HttpLimits limits = PlatformRequestLimits();
    limits.totalTimeout = 2s;  // 60 s in the daemon
    ctx.platform = PlatformClient(http.BaseUrl(), limits);
    VantorServer s(ctx);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.getMqttConfig().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(sink->Count("level=error msg=\"get mqtt config failured, exception->"), 1);
}

TEST_F(PlatformRequests, UnreachablePlatformIsLogged) {
    ctx.platform = PlatformClient("http://127.0.0.1:" + std::to_string(testing::FreeTcpPort()));
    VantorServer s(ctx);
    EXPECT_FALSE(s.getMqttConfig().has_value());
    EXPECT_EQ(sink->Count("level=error msg=\"get mqtt config failured, exception->"), 1);
}

}  // namespace
}  // namespace vantor
