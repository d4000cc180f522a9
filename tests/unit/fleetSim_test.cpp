// test-links: vantor_fleet_sim
// The fleet simulation's own bookkeeping: small fleets on brokers and platforms
// slow enough that attempts time out, where every device must still come back,
// every attempt must end exactly once and nothing may come back before the
// trouble ends; a seed that repeats its run; a broker that never serves faster
// than its rate; quantiles reckoned as bench/fleet reckons them.
#include "fleetSim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace vantor::fleetsim {
namespace {

using namespace std::chrono_literals;

std::uint64_t Total(const std::vector<std::uint32_t> &bins) {
    return std::accumulate(bins.begin(), bins.end(), std::uint64_t{0});
}

std::string Label(Scenario s, Policy p) {
    return std::string(Name(s)) + ", policy " + std::string(Name(p));
}

TEST(FleetSim, EveryDeviceComesBackAndEveryAttemptEndsOnce) {
    struct Case {
        Policy policy;
        double brokerRate;
    };
    // 300 CONNECTs within the first seconds need a minute or more of these
    // brokers: the first wave waits past the CONNECT timeout. The previous
    // release's refused fleet, asking twice a pass and blocking 30 s on each
    // timeout, outruns a broker of 5/s for good; 8/s still drains it.
    for (const auto &k : std::vector<Case>{{Policy::After, 5}, {Policy::Before, 8}}) {
        for (const auto scenario : kScenarios) {
            const Policy policy = k.policy;
            Params p;
            p.devices = 300;
            p.seed = 7;
            p.policy = policy;
            p.brokerRate = k.brokerRate;
            p.platformRate = 3;
            p.horizon = 6h;
            const Result r = Simulate(scenario, p);
            const std::string label = Label(scenario, policy);
            const auto &c = r.counters;

            EXPECT_EQ(r.back, p.devices) << label;
            EXPECT_GE(r.t100Us, r.troubleEndUs) << label;
            EXPECT_GE(r.t100Us, r.t99Us) << label;
            EXPECT_EQ(c.connects, c.accepted + c.loginRefused + c.connectsTimedOut + c.connectsRefused +
                                      c.connectsReset + c.connectsAbandoned)
                << label;
            EXPECT_EQ(c.requests, c.fetched + c.requestsTimedOut + c.requestsRefused + c.requestsReset +
                                      c.requestsAbandoned)
                << label;
            EXPECT_EQ(Total(r.connectsPerSecond), c.connects) << label;
            EXPECT_EQ(Total(r.requestsPerSecond), c.requests) << label;
            // Nobody is lost once back: each connection lost is accepted again once.
            EXPECT_EQ(c.accepted, c.losses) << label;
            EXPECT_EQ(c.losses, scenario == Scenario::NodeLoss ? p.devices / 2 : p.devices) << label;
            if (scenario == Scenario::RestartTogether || scenario == Scenario::LoginRefused) {
                EXPECT_GT(c.connectsTimedOut, 0u) << label << ": the broker was meant to be too slow";
            }

            // Back only once the trouble is over: never while the broker is down,
            // the platform a rebooted device needs is down, or logins are refused.
            const double troubleEnd = static_cast<double>(r.troubleEndUs) / 1e6;
            std::size_t back = 0;
            for (const float t : r.firstBack) {
                if (!std::isnan(t)) {
                    ++back;
                    EXPECT_GE(t, troubleEnd) << label;
                }
            }
            EXPECT_EQ(back, c.losses) << label;
        }
    }
}

TEST(FleetSim, ASeedRepeatsItsRun) {
    for (const auto policy : {Policy::After, Policy::Before}) {
        for (const auto scenario :
             {Scenario::RestartSpread, Scenario::PlatformOutage, Scenario::LoginRefused}) {
            Params p;
            p.devices = 500;
            p.seed = 42;
            p.policy = policy;
            p.brokerRate = 40;
            p.platformRate = 20;
            const Result a = Simulate(scenario, p);
            const Result b = Simulate(scenario, p);
            const std::string label = Label(scenario, policy);
            EXPECT_EQ(a.connectsPerSecond, b.connectsPerSecond) << label;
            EXPECT_EQ(a.requestsPerSecond, b.requestsPerSecond) << label;
            EXPECT_EQ(a.t100Us, b.t100Us) << label;
            EXPECT_TRUE(
                std::equal(a.firstBack.begin(), a.firstBack.end(), b.firstBack.begin(), b.firstBack.end(),
                           [](float x, float y) { return x == y || (std::isnan(x) && std::isnan(y)); }))
                << label;
            p.seed = 43;
            EXPECT_NE(Simulate(scenario, p).firstBack, a.firstBack) << label << ": another seed, another run";
        }
    }
}

TEST(FleetSim, ABrokerRestartBringsLastingConnectionsBackWithinTheFirstWait) {
    struct Case {
        Policy policy;
        std::chrono::milliseconds down;
        double earliest, latest;  // s from the broker's stop
    };
    // A broker fast enough never to queue: what is left is the devices' own waits.
    // Connections that had lasted an hour are tried again within 10 s (the
    // daemon's first wait after a lasting connection; the previous release's
    // next pass), and never while the broker is still down.
    for (const auto &c : std::vector<Case>{
             {Policy::After, 0ms, 0, 10},
             {Policy::Before, 0ms, 0, 10},
             {Policy::After, 2s, 2, 1e9},
             {Policy::Before, 5s, 5, 15},
         }) {
        Params p;
        p.devices = 2000;
        p.seed = 3;
        p.policy = c.policy;
        p.brokerRate = 1e7;
        p.brokerDown = c.down;
        p.attemptLatency = 0ms;  // the waits alone
        const Result r = Simulate(Scenario::RestartSpread, p);
        const std::string label =
            std::string(Name(c.policy)) + ", down " + std::to_string(c.down.count()) + " ms";
        ASSERT_EQ(r.back, p.devices) << label;
        const auto [lo, hi] = std::minmax_element(r.firstBack.begin(), r.firstBack.end());
        EXPECT_GE(*lo, c.earliest) << label;
        EXPECT_LT(*hi, c.latest) << label;
    }
}

TEST(FleetSim, TheBrokerNeverServesFasterThanItsRate) {
    for (const auto policy : {Policy::After, Policy::Before}) {
        Params p;
        p.devices = 3000;
        p.seed = 11;
        p.policy = policy;
        p.brokerRate = 200;
        p.brokerDown = 0ms;
        const Result r = Simulate(Scenario::RestartTogether, p);
        ASSERT_EQ(r.back, p.devices) << Name(policy);
        // Each device is accepted once after the stop: its first acceptances are all of them.
        std::map<std::int64_t, int> perSecond;
        for (const float t : r.firstBack) {
            ++perSecond[static_cast<std::int64_t>(std::floor(t))];
        }
        for (const auto &[second, accepted] : perSecond) {
            EXPECT_LE(accepted, 200) << Name(policy) << ", second " << second;
        }
        EXPECT_GE(static_cast<double>(r.t100Us) / 1e6, p.devices / p.brokerRate - 0.01) << Name(policy);
    }
}

TEST(FleetSim, QuantilesAreNearestRankWithHalvesToEvenAsInBenchFleet) {
    struct Case {
        int n;  // the values 1..n
        std::vector<double> p10p25p50p75p90;
    };
    for (const auto &c : std::vector<Case>{
             {50, {6, 13, 26, 38, 46}},
             {20, {2, 6, 10, 16, 18}},  // p50: rank 10.5 rounds to 10
             {4, {1, 2, 2, 4, 4}},
             {1, {1, 1, 1, 1, 1}},
         }) {
        std::vector<double> values(static_cast<std::size_t>(c.n));
        std::iota(values.rbegin(), values.rend(), 1.0);  // in any order
        values.push_back(std::nan(""));                  // not back: left out
        const Quantiles q = QuantilesOf(values);
        EXPECT_EQ((std::vector<double>{q.p10, q.p25, q.p50, q.p75, q.p90}), c.p10p25p50p75p90)
            << c.n << " values";
        EXPECT_EQ(q.min, 1) << c.n;
        EXPECT_EQ(q.max, c.n) << c.n;
        EXPECT_DOUBLE_EQ(q.mean, (c.n + 1) / 2.0) << c.n;
    }
}

}  // namespace
}  // namespace vantor::fleetsim
