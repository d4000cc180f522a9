// test-links: vantor_utils
// The schedule of configuration fetches and connection attempts, with the
// time and the random numbers given: losses, failures in a row, the cap, the
// reset after a lasting connection, login refusals.
#include "utils/retryPolicy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor {
namespace {

using namespace std::chrono_literals;
using Action = SessionSchedule::Action;

TEST(FullJitter, DrawsBelowADoublingCeilingUpToTheCap) {
    struct Case {
        int failures;
        double u;
        std::chrono::milliseconds delay;
    };
    const FullJitter j;
    for (const auto &c : std::vector<Case>{
             {0, 0.0, 0ms},
             {0, 0.5, 5s},
             {0, 0.75, 7500ms},
             {1, 0.5, 10s},
             {2, 0.5, 20s},
             {4, 0.5, 80s},
             {5, 0.5, 150s},  // ceiling 300 s: capped from 320 s
             {6, 0.75, 225s},
             {1000000, 0.5, 150s},  // no overflow far past the cap
             {-4, 0.5, 5s},         // counts as none
             {3, 1.0, 79999ms},     // never reaches the ceiling
             {3, -2.0, 0ms},
         }) {
        EXPECT_EQ(j.Delay(c.failures, c.u), c.delay) << c.failures << " failures, u " << c.u;
    }
    EXPECT_EQ(j.Ceiling(5), 300s);
}

TEST(LoginBackoff, EveryStepStretchedByUpToAFifthFromTheFirst) {
    struct Case {
        int refusals;
        double u;
        std::chrono::milliseconds delay;
    };
    const LoginBackoff b;
    for (const auto &c : std::vector<Case>{
             {1, 0.0, 10s},
             {1, 0.5, 11s},
             {1, 0.75, 11500ms},
             {2, 0.5, 22s},
             {5, 0.0, 160s},
             {6, 0.0, 300s},  // the steady step: 300–360 s
             {6, 0.75, 345s},
             {50, 0.5, 330s},
             {0, 0.0, 10s},
         }) {
        EXPECT_EQ(b.Delay(c.refusals, c.u), c.delay) << c.refusals << " refusals, u " << c.u;
    }
}

using Wait = std::pair<Action, std::chrono::milliseconds>;
Wait At(Action a, std::chrono::milliseconds d) {
    return {a, d};
}

// A device driven through its life, event by event, on a clock of its own.
struct Device {
    SessionSchedule s;
    std::int64_t now = 1'000'000;

    // The wait before the next step, and what it is.
    Wait Next() const {
        auto n = s.Next();
        return {n.action, std::chrono::milliseconds(n.atMs - now)};
    }
    void Pass(std::chrono::milliseconds d) { now += d.count(); }
};

TEST(SessionSchedule, StartUpFetchesAndConnectsWithoutDelay) {
    Device d;
    d.s.Begin(d.now);
    EXPECT_EQ(d.Next(), At(Action::FetchConfig, 0ms));
    d.s.ConfigFetched(d.now);
    EXPECT_EQ(d.Next(), At(Action::Connect, 0ms));
    d.s.Connected(d.now);
    EXPECT_EQ(d.Next().first, Action::None);
    EXPECT_TRUE(d.s.IsConnected());
}

TEST(SessionSchedule, ConnectionFailuresDoubleTheCeilingUntilTheCap) {
    Device d;
    d.s.Begin(d.now);
    d.s.ConfigFetched(d.now);
    // u = 0.5 each time: half of 20, 40, 80, 160, 300, 300 s.
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 6; ++i) {
        d.s.ConnectFailed(d.now, 0.5);
        auto [action, wait] = d.Next();
        EXPECT_EQ(action, Action::Connect);
        waits.push_back(wait);
        d.Pass(wait);
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{10s, 20s, 40s, 80s, 150s, 150s}));
}

TEST(SessionSchedule, ALossIsRepairedWithinTenSecondsOnceTheConnectionHadLasted) {
    struct Case {
        const char *name;
        int failuresBefore;                 // failed attempts before the connection
        std::chrono::milliseconds lasted;   // how long it stayed up
        std::chrono::milliseconds ceiling;  // of the wait after the loss
    };
    for (const auto &c : std::vector<Case>{
             {"fresh device, lasting connection", 0, 10min, 10s},
             {"after failures, lasted a minute", 4, 60s, 10s},
             {"after failures, dropped within the minute", 4, 59999ms, 300s},
             {"dropped at once, no failures before", 0, 1s, 20s},
         }) {
        Device d;
        d.s.Begin(d.now);
        d.s.ConfigFetched(d.now);
        for (int i = 0; i < c.failuresBefore; ++i) d.s.ConnectFailed(d.now, 0.0);
        d.s.Connected(d.now);
        d.Pass(c.lasted);
        d.s.Lost(d.now, 0.999999);
        auto [action, wait] = d.Next();
        EXPECT_EQ(action, Action::Connect) << c.name;
        EXPECT_LT(wait, c.ceiling) << c.name;
        EXPECT_GE(wait, c.ceiling - 1ms) << c.name;
    }
}

TEST(SessionSchedule, TheLossWaitIsDrawnAfreshFromTheRandomNumber) {
    Device d;
    d.s.Begin(d.now);
    d.s.ConfigFetched(d.now);
    d.s.Connected(d.now);
    d.Pass(5min);
    d.s.Lost(d.now, 0.0);
    EXPECT_EQ(d.Next(), At(Action::Connect, 0ms)) << "u = 0 may reconnect at once";
    d.s.Connected(d.now);
    d.Pass(5min);
    d.s.Lost(d.now, 0.25);
    EXPECT_EQ(d.Next(), At(Action::Connect, 2500ms));
    // A second loss report for the same loss changes nothing.
    d.s.Lost(d.now + 1000, 0.9);
    EXPECT_EQ(d.Next(), At(Action::Connect, 2500ms));
}

TEST(SessionSchedule, LoginRefusalsFetchTheConfigurationAgainAndEndOnAConnection) {
    Device d;
    d.s.Begin(d.now);
    d.s.ConfigFetched(d.now);
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 7; ++i) {
        d.s.LoginRefused(d.now, 0.0);
        auto [action, wait] = d.Next();
        ASSERT_EQ(action, Action::FetchConfig);
        waits.push_back(wait);
        d.Pass(wait);
        d.s.ConfigFetched(d.now);
        ASSERT_EQ(d.Next(), At(Action::Connect, 0ms)) << "new credentials are tried at once";
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{10s, 20s, 40s, 80s, 160s, 300s, 300s}));
    d.s.Connected(d.now);
    EXPECT_EQ(d.s.LoginRefusals(), 0);
    d.Pass(2min);
    d.s.Lost(d.now, 0.5);
    d.Pass(5s);
    d.s.LoginRefused(d.now, 0.0);
    EXPECT_EQ(d.Next(), At(Action::FetchConfig, 10s)) << "back to the first step";
}

TEST(SessionSchedule, ConfigurationFailuresBackOffAndResetOnSuccess) {
    Device d;
    d.s.Begin(d.now);
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 7; ++i) {
        d.s.ConfigFailed(d.now, 0.5);
        auto [action, wait] = d.Next();
        ASSERT_EQ(action, Action::FetchConfig);
        waits.push_back(wait);
        d.Pass(wait);
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{10s, 20s, 40s, 80s, 150s, 150s, 150s}));
    d.s.ConfigFetched(d.now);
    EXPECT_EQ(d.s.ConfigFailures(), 0);
    d.s.LoginRefused(d.now, 0.0);
    d.Pass(10s);
    d.s.ConfigFailed(d.now, 0.5);
    EXPECT_EQ(d.Next(), At(Action::FetchConfig, 10s)) << "the count began again";
    // No identity: nothing was asked, so nothing backs off.
    d.s.NoIdentity(d.now);
    EXPECT_EQ(d.Next(), At(Action::FetchConfig, 10s));
    EXPECT_EQ(d.s.ConfigFailures(), 1);
}

}  // namespace
}  // namespace vantor
