// test-links: vantor_core
// The supervision loop's state machine with fakes, command dispatch, and the
// platform client against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "VantorServer.hpp"
#include "global/common.hpp"
#include "logger/logger.hpp"
#include "support/httpServer.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Drives the supervision loop one pass at a time through a fake world and compares the recorded
// calls and log lines with exact expectations. A test sets the world's fields, builds a
// VantorServer from its seams, calls supervise() and reads back the events, the Timestamp and the
// shared MacAddress and IP values. The platform client tests put a loopback HTTP server behind a
// real PlatformClient instead, and check the decoded configuration or the logged failure. Both
// kinds rely on the log sink and the cleared device addresses of this fixture.
class LogCapture : public ::testing::Test {
protected:
    // The loop writes both values and they outlive a test, so a leftover address could satisfy or
    // break a later one, such as the test that expects MacAddress to stay empty while no interface
    // is found.
    void SetUp() override {
        MacAddress.Set("");
        IP.Set("");
    }
    testing::LogCapture sink;
};

// A world the loop can be driven through pass by pass.
struct FakeWorld {
    // Stands still until a test assigns it, because the fake sleep does not advance it. Login
    // waits are therefore measured in passes, while the 30-day clock check is driven by moving
    // this value.
    std::int64_t now = 1'700'000'000'000;
    std::vector<std::string> events;  // in the order the loop caused them
    std::optional<MqttConfig> config;
    // Kept apart from connected: a session that exists but is not connected gets restarted, while
    // a missing session sends the loop back to the identity lookup.
    bool session = false;
    bool connected = false;
    Expected<std::string> ip = std::string("192.0.2.10");
    // The address is in lower case while the tests expect AA:BB:CC:DD:EE:01, so the loop's
    // conversion to upper case is checked along the way.
    Expected<IdentityInterface> iface = IdentityInterface{"eth0", "aa:bb:cc:dd:ee:01"};
    // How connection attempts (bring-up's and restarts) end, in turn: 'a'
    // accepted, 'r' refused for the login, 'n' no connection (network); once
    // the script runs out, `otherwise`. Without a script nothing changes.
    std::deque<char> attempts;
    std::optional<char> otherwise;
    bool loginRefused = false;
    // The middle value leaves a wait as it is; 0.0 shortens it by 20 % and values close to 1
    // lengthen it by nearly 20 %.
    double jitter = 0.5;
    // Counted and not recorded as an event, because the address is looked up even on passes that
    // only wait and would clutter the exact event lists.
    int ipLookups = 0;

    // Plays the next scripted outcome, for first connections and restarts alike, so one script can
    // span both. An outcome sets both flags: 'a' clears an earlier refusal, 'r' clears the
    // connection, and 'n' leaves both false, which is how the loop tells a network failure from a
    // refused login.
    void Attempt() {
        std::optional<char> outcome = otherwise;
        if (!attempts.empty()) {
            outcome = attempts.front();
            attempts.pop_front();
        }
        // Leaving both flags alone lets a test without a script set connected by hand and keep
        // that value across attempts.
        if (!outcome) return;
        connected = *outcome == 'a';
        loginRefused = *outcome == 'r';
    }

    // The lambdas capture this and read the fields when called, so a test can change the world
    // between passes. The world must therefore outlive the server and stay at its address; the
    // tests declare it before the server for that reason.
    SupervisorSeams Seams() {
        SupervisorSeams s;
        s.nowMs = [this] { return now; };
        // Returns at once. No expected event list contains "sleep", which pins down that
        // supervise() does not pause by itself.
        s.sleep = [this](std::chrono::milliseconds) { events.push_back("sleep"); };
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
            return config;
        };
        // Fails each time, so the tests also show that a failed synchronisation still counts as
        // the last check and does not hold up the connection.
        s.synchServerTime = [this]() -> Result {
            events.push_back("synch");
            return MakeError(ErrorCode::Generic, "platform says no");
        };
        s.connectToMqttBroker = [this](const std::optional<MqttConfig> &c) {
            events.push_back(c ? "connect" : "connect none");
            if (c) {
                // The session exists even if the attempt below fails, so after a network failure
                // the next pass restarts it without fetching a new configuration.
                session = true;
                Attempt();
            }
        };
        s.hasSession = [this] { return session; };
        s.sessionConnected = [this] { return connected; };
        s.restartSession = [this] {
            events.push_back("restart");
            Attempt();
        };
        s.sessionLoginRefused = [this] { return loginRefused; };
        // Without a session the next pass that is not waiting goes through bring-up. loginRefused
        // stays set until the next attempt overwrites it.
        s.dropSession = [this] {
            events.push_back("drop");
            session = false;
            connected = false;
        };
        s.jitter = [this] { return jitter; };
        return s;
    }
};

class SupervisionLoop : public LogCapture {};

// With no configuration, the connect step is still called but with an empty optional, no session
// comes into being, and each pass starts over from the identity lookup.
TEST_F(SupervisionLoop, BringUpRepeatsUntilAConfigurationArrives) {
    FakeWorld w;
    VantorServer s(w.Seams());
    for (int i = 0; i < 3; ++i) s.supervise();
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "config", "connect none", "identity", "config",
                                                  "connect none", "identity", "config", "connect none"}));
    EXPECT_EQ(sink->Count("msg=\"init mqtt client\""), 3);
    EXPECT_EQ(s.Timestamp, 0) << "the clock is never touched without a configuration";
    EXPECT_EQ(MacAddress.Get(), "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(IP.Get(), "192.0.2.10");
}

TEST_F(SupervisionLoop, ClockCheckComesBeforeTheFirstConnectionAttempt) {
    FakeWorld w;
    w.config = MqttConfig{};
    VantorServer s(w.Seams());
    s.supervise();
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "config", "synch", "connect"}));
    EXPECT_EQ(MacAddress.Get(), "AA:BB:CC:DD:EE:01");
    // Timestamp is taken before the request goes out, so a failing platform is not asked for the
    // time again on the next pass.
    EXPECT_EQ(s.Timestamp, w.now) << "set before trying, kept although it failed";
    EXPECT_EQ(sink->Count("level=error msg=\"synch server time failured, exception->platform says no\""), 1);
}

// Without an identity the device would ask the platform for "vantor_" and log in
// as nobody: it asks nothing until an interface appears, and says so once.
TEST_F(SupervisionLoop, NoIdentityNoPlatformRequest) {
    FakeWorld w;
    w.config = MqttConfig{};
    w.iface = MakeError(ErrorCode::NotFound, "neither eth0 nor en0, and no other Ethernet interface");
    VantorServer s(w.Seams());
    for (int i = 0; i < 3; ++i) s.supervise();
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "identity", "identity"}));
    EXPECT_EQ(
        sink->Count("level=error msg=\"no network interface with a MAC address: neither eth0 nor en0, and "
                    "no other Ethernet interface\""),
        1);
    EXPECT_EQ(MacAddress.Get(), "");

    // An interface that turns up later is picked up by the next pass without a new server, and the
    // whole bring-up runs in that pass.
    w.iface = IdentityInterface{"end0", "0a:0b:0c:0d:0e:0f"};
    s.supervise();
    EXPECT_EQ(MacAddress.Get(), "0A:0B:0C:0D:0E:0F");
    EXPECT_EQ(w.events.back(), "connect");
    EXPECT_EQ(sink->CountMessage("device identity from interface end0 (0A:0B:0C:0D:0E:0F)"), 1);
    w.connected = false;
    // The session from the previous pass is not connected, so the next supervise() restarts it,
    // consumes this refusal and drops the session. The pass after that looks up the identity
    // again, finds the same interface and stays silent about it.
    w.attempts = {'r'};
    s.supervise();  // refused: bring-up again on the next pass, same interface, said once
    s.supervise();
    EXPECT_EQ(sink->CountMessage("device identity from interface end0 (0A:0B:0C:0D:0E:0F)"), 1);
}

TEST_F(SupervisionLoop, RepairRestartsTheSameSessionOncePerPassThenChecksTheClock) {
    FakeWorld w;
    w.config = MqttConfig{};
    VantorServer s(w.Seams());
    s.supervise();  // bring-up
    w.events.clear();
    // A failed lookup must not wipe the last known address; the first pass has already stored
    // 192.0.2.10.
    w.ip = MakeError(ErrorCode::NotFound, "not found ip");  // IP keeps its value
    s.supervise();
    s.supervise();
    w.connected = true;
    s.supervise();
    // Two unconnected passes give one restart each, and the connected third pass adds nothing. No
    // "synch" appears because now has not moved since bring-up, and no "config" because the
    // session is kept.
    EXPECT_EQ(w.events, (std::vector<std::string>{"restart", "restart"}));
    EXPECT_EQ(sink->Count("msg=\"re init mqtt client\""), 2);
    EXPECT_EQ(IP.Get(), "192.0.2.10");
}

TEST_F(SupervisionLoop, RefusedLoginGoesBackThroughBringUpOnTheNextPass) {
    FakeWorld w;
    w.config = MqttConfig{};
    w.attempts = {'r', 'a'};
    VantorServer s(w.Seams());
    s.supervise();
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "config", "synch", "connect", "drop"}));
    EXPECT_EQ(sink->CountMessage("mqtt login refused, fetching the configuration again in 10 s"), 1)
        << sink->Last();
    w.events.clear();
    s.supervise();
    // There is no "synch" this time: the clock was checked one pass ago and the 30 days have not
    // passed, although that check failed.
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "config", "connect"}))
        << "new credentials from the platform";
    EXPECT_EQ(sink->Count("msg=\"init mqtt client\""), 2);
    w.events.clear();
    s.supervise();
    EXPECT_TRUE(w.events.empty()) << "connected: nothing to repair";
}

TEST_F(SupervisionLoop, RefusedRestartDropsTheSession) {
    FakeWorld w;
    w.config = MqttConfig{};
    w.attempts = {'a', 'r', 'a'};
    VantorServer s(w.Seams());
    s.supervise();        // bring-up, accepted
    w.connected = false;  // the broker drops the connection
    w.events.clear();
    s.supervise();
    s.supervise();
    // The refused restart drops the session within its own pass. A first refusal waits one pass,
    // so the configuration is fetched again on the very next one.
    EXPECT_EQ(w.events, (std::vector<std::string>{"restart", "drop", "identity", "config", "connect"}));
    EXPECT_EQ(sink->Count("msg=\"re init mqtt client\""), 1);
    EXPECT_EQ(sink->CountMessage("mqtt login refused, fetching the configuration again in 10 s"), 1);
}

// The passes at which the configuration was fetched, counting from 0.
std::vector<int> FetchPasses(FakeWorld &w, VantorServer &s, int passes,
                             const std::function<void(int)> &before = {}) {
    std::vector<int> at;
    for (int i = 0; i < passes; ++i) {
        // Runs before the events are cleared, so the hook still sees what the previous pass
        // recorded, and its changes to the world apply to the pass about to run.
        if (before) before(i);
        w.events.clear();
        s.supervise();
        if (std::count(w.events.begin(), w.events.end(), "config") > 0) at.push_back(i);
    }
    return at;
}

// Turns pass numbers into distances: {0, 1, 3, 7} becomes {1, 2, 4}. Fewer than two fetches give
// an empty result.
std::vector<int> Gaps(const std::vector<int> &at) {
    std::vector<int> gaps;
    for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
    return gaps;
}

// Each case refuses every login and compares the first seven gaps. With jitter 0.0 the third gap
// is 40 s * 0.8 = 32 s, rounded to 3 passes, and the fifth is 160 s * 0.8 = 128 s, rounded to 13.
TEST_F(SupervisionLoop, RepeatedLoginRefusalsSpaceBringUpOutToFiveMinutes) {
    struct Case {
        double jitter;
        std::vector<int> gaps;  // passes of 10 s between configuration fetches
    };
    for (const auto &c : std::vector<Case>{
             {0.5, {1, 2, 4, 8, 16, 30, 30}},     // 10, 20, 40, 80, 160, 300, 300 s
             {0.0, {1, 2, 3, 6, 13, 24, 24}},     // 20 % shorter from the second on
             {0.999, {1, 2, 5, 10, 19, 36, 36}},  // 20 % longer
         }) {
        FakeWorld w;
        w.config = MqttConfig{};
        w.otherwise = 'r';
        w.jitter = c.jitter;
        VantorServer s(w.Seams());
        std::int64_t start = w.now;
        std::vector<int> synchedAt;
        // 140 passes are enough for the slowest case: at jitter 0.999 the fetches fall on passes
        // 0, 1, 3, 8, 18, 37, 73 and 109, which makes exactly seven gaps.
        auto at = FetchPasses(w, s, 1 + 1 + 2 + 4 + 8 + 16 + 36 * 3, [&](int pass) {
            // Thirty days later, during a wait: the clock check still runs every pass.
            if (pass == 40) w.now = start + VantorServer::kClockCheckMs;
            // The events belong to the previous pass, hence pass - 1. The check at pass 40 is
            // noticed at pass 41.
            if (std::count(w.events.begin(), w.events.end(), "synch") > 0) synchedAt.push_back(pass - 1);
        });
        auto gaps = Gaps(at);
        // Faster cases fetch more often within the same number of passes; the surplus gaps are cut
        // off so that only the listed ones are compared.
        gaps.resize(std::min(gaps.size(), c.gaps.size()));
        EXPECT_EQ(gaps, c.gaps) << "jitter " << c.jitter;
        EXPECT_EQ(w.ipLookups, 1 + 1 + 2 + 4 + 8 + 16 + 36 * 3) << "the IP address every pass";
        ASSERT_EQ(synchedAt.size(), 2u) << "jitter " << c.jitter;
        EXPECT_EQ(synchedAt[1], 40) << "jitter " << c.jitter;
        // Guards the choice of pass 40: it lies between fetches 31 and 61, 25 and 49, or 37 and 73
        // for the three jitters, so the second synchronisation cannot have come from a bring-up.
        EXPECT_EQ(std::count(at.begin(), at.end(), 40), 0) << "pass 40 falls in a wait";
    }
    // The sink collects all three cases, but only jitter 0.5 gives exactly 300 s: the refusals at
    // passes 31, 61, 91 and 121. The others end at 240 s and about 360 s.
    EXPECT_EQ(sink->CountMessage("mqtt login refused, fetching the configuration again in 300 s"), 4)
        << sink->Last();
}

TEST_F(SupervisionLoop, AcceptedConnectionEndsTheBackOff) {
    FakeWorld w;
    w.config = MqttConfig{};
    // Three refusals (waits of 1, 2, 4 passes), accepted, the connection drops
    // and the restart is refused: back to the next pass.
    w.attempts = {'r', 'r', 'r', 'a', 'r'};
    w.otherwise = 'a';
    VantorServer s(w.Seams());
    auto at = FetchPasses(w, s, 12, [&](int pass) {
        if (pass == 9) w.connected = false;
    });
    // Refusals at passes 0, 1 and 3 lead to acceptance at pass 7. The restart at pass 9 is refused
    // and counts as a first refusal, so the next fetch is at pass 10; had the count carried on, a
    // fourth refusal would have waited 8 passes.
    EXPECT_EQ(at, (std::vector<int>{0, 1, 3, 7, 10}));
    EXPECT_EQ(sink->CountMessage("mqtt login refused, fetching the configuration again in 10 s"), 2);
    EXPECT_EQ(sink->CountMessage("mqtt login refused, fetching the configuration again in 40 s"), 1);
}

TEST_F(SupervisionLoop, NetworkFailuresRestartEveryPassWithoutBackOff) {
    FakeWorld w;
    w.config = MqttConfig{};
    w.otherwise = 'n';
    VantorServer s(w.Seams());
    for (int i = 0; i < 5; ++i) s.supervise();
    // A session that merely fails to connect keeps its credentials, so there is no "drop" and no
    // second "config", and no wait builds up between the restarts.
    EXPECT_EQ(w.events, (std::vector<std::string>{"identity", "config", "synch", "connect", "restart",
                                                  "restart", "restart", "restart"}));
    EXPECT_EQ(sink->Count("mqtt login refused"), 0);
}

// The wait starts at 10 s, doubles per refusal up to 300 s, is scaled by the jitter and rounded to
// passes of 10 s: three refusals at jitter 0.999 give about 48 s, so 5 passes. The cap applies
// before the jitter, which is why 36 passes are possible.
TEST(LoginBackOff, DoublesToFiveMinutesWithinTheJitter) {
    struct Case {
        int refusals;
        double jitter;
        int passes;
    };
    for (const auto &c : std::vector<Case>{{1, 0.0, 1},
                                           {1, 0.999, 1},
                                           {2, 0.5, 2},
                                           {3, 0.5, 4},
                                           {4, 0.5, 8},
                                           {5, 0.5, 16},
                                           {6, 0.5, 30},
                                           {7, 0.5, 30},
                                           {1000, 0.5, 30},
                                           {6, 0.0, 24},
                                           {6, 0.999, 36},
                                           {3, 0.0, 3},
                                           {3, 0.999, 5},
                                           {0, 0.5, 1},
                                           {6, -3.0, 24},
                                           {6, 7.0, 36}}) {
        // The result must stay usable for odd input: 1000 refusals do not overflow the doubling,
        // zero refusals still give one pass, and jitters of -3.0 and 7.0 act like the ends of the
        // range, 24 and 36 passes.
        EXPECT_EQ(VantorServer::LoginBackoffPasses(c.refusals, c.jitter), c.passes)
            << c.refusals << " refusals, jitter " << c.jitter;
    }
}

// The limit itself counts as reached, and the difference is signed: a clock moved back by
// 5,000,000,000 ms is further away than 30 days but does not trigger a check. Timestamp moves only
// when a synchronisation is attempted.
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
        VantorServer s(w.Seams());
        s.synchClock();
        std::int64_t first = w.now;
        w.now = first + c.after;
        s.synchClock();
        int synchs = static_cast<int>(std::count(w.events.begin(), w.events.end(), "synch"));
        EXPECT_EQ(synchs, c.synchs ? 2 : 1) << c.name;
        EXPECT_EQ(s.Timestamp, c.synchs ? w.now : first) << c.name;
    }
}

TEST_F(SupervisionLoop, ClockFarInThePastSynchronisesTwiceThenStaysQuiet) {
    FakeWorld w;
    // Counted from a Timestamp of 0 this is below the limit of 2,592,000,000 ms, yet the first
    // check must run: zero means that no check has taken place, not a time in 1970.
    w.now = 1'000'000'000;  // January 1970
    VantorServer s(w.Seams());
    s.synchClock();
    w.now = 1'765'000'000'000;  // the platform moved the clock forward
    // The jump is far more than 30 days after the stored Timestamp, so one further check runs and
    // stores the new time. The call 10 s later then finds it recent.
    s.synchClock();
    w.now += 10'000;
    s.synchClock();
    EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "synch"), 2);
}

TEST_F(LogCapture, ReceivedMessageIsLoggedWithItsPayload) {
    onRecMqttMessage("x/none", "{\"messageId\":\"1\"}\n");
    // The raw string keeps its backslashes: quotes and the newline of the payload must arrive
    // escaped, so that one message stays one log line.
    EXPECT_EQ(sink->Count(R"(msg="rec topic->x/none content->{\"messageId\":\"1\"}\n")"), 1) << sink->Last();
}

TEST_F(LogCapture, OversizedPayloadIsLoggedByItsStartAndSize) {
    // The padding alone fills the limit, so the JSON around it pushes the payload over.
    const std::string payload =
        "{\"messageId\":\"big\",\"pad\":\"" + std::string(kMaxCommandPayload, 'y') + "\"}";
    onRecMqttMessage("x/none", payload);
    EXPECT_EQ(sink->Count("rec topic->x/none content->{\\\"messageId\\\":\\\"big\\\""), 1) << sink->Last();
    EXPECT_EQ(sink->Count("... (" + std::to_string(payload.size()) + " bytes, not read)"), 1) << sink->Last();
    EXPECT_EQ(sink->Count(std::string(1024, 'y')), 0);
    // At the limit it is still read and logged whole.
    const std::string atLimit(kMaxCommandPayload, 'z');
    // The limit is inclusive, and the payload is logged in full although it is not JSON.
    onRecMqttMessage("x/none", atLimit);
    EXPECT_EQ(sink->Count(atLimit), 1);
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
        // Must come first, because the base clears MacAddress and the address set below has to
        // match the one in kPath.
        LogCapture::SetUp();
        ASSERT_TRUE(http.Start());
        MacAddress.Set("AA:BB:CC:DD:EE:01");
    }
    // Serves the route at the path for this device and asks for it with a fresh server, so a test
    // can call it repeatedly with different responses.
    std::optional<MqttConfig> Fetch(const testing::HttpRoute &route) {
        http.SetRoute(kPath, route);
        VantorServer s;
        s.Platform = PlatformClient(http.BaseUrl());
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
    // Clearing the seam makes the loop fall back to its own request, which the recorded GET below
    // confirms.
    seams.getMqttConfig = nullptr;
    std::optional<MqttConfig> got;
    seams.connectToMqttBroker = [&](const std::optional<MqttConfig> &c) { got = c; };
    VantorServer s(seams);
    s.Platform = PlatformClient(http.BaseUrl());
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
    VantorServer s;  // no address until Open reads one
    EXPECT_FALSE(s.getMqttConfig().has_value());
    EXPECT_EQ(sink->CountMessage("get mqtt config failured, exception->no platform address configured"), 1)
        << sink->Last();
    EXPECT_TRUE(http.Requests().empty());
}

TEST_F(PlatformRequests, SilentPlatformIsGivenUpWithinTheBound) {
    http.SetRoute(kPath, {.delaySeconds = 60});
    HttpLimits limits = PlatformRequestLimits();
    limits.totalTimeout = 2s;  // 60 s in the daemon
    VantorServer s;
    s.Platform = PlatformClient(http.BaseUrl(), limits);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.getMqttConfig().has_value());
    // Far above the 2 s limit to tolerate a slow machine, but below the server's 60 s delay, so
    // passing shows that the limit ended the request and not a late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(sink->Count("level=error msg=\"get mqtt config failured, exception->"), 1);
}

TEST_F(PlatformRequests, UnreachablePlatformIsLogged) {
    VantorServer s;
    s.Platform = PlatformClient("http://127.0.0.1:" + std::to_string(testing::FreeTcpPort()));
    EXPECT_FALSE(s.getMqttConfig().has_value());
    EXPECT_EQ(sink->Count("level=error msg=\"get mqtt config failured, exception->"), 1);
}

}  // namespace
}  // namespace vantor
