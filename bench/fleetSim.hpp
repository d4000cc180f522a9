// The model behind bench/fleet_sim: a fleet of devices, one broker tier and the
// platform's HTTP API as a discrete-event simulation, each device driven by the
// daemon's own SessionSchedule (src/utils/retryPolicy.hpp) or, for comparison,
// by a small model of the previous release's supervision passes. The model is
// described at the head of bench/fleet_sim.cpp and in its --help.
//
// Times inside are microseconds from t = 0, the moment the scenario's trouble
// begins; before it every device is connected and has been for over an hour.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantor::fleetsim {

enum class Scenario : std::uint8_t {
    RestartSpread,    // the broker restarts; devices booted at any time
    RestartTogether,  // the broker restarts; devices booted within 100 ms
    NodeLoss,         // one of two broker nodes is lost with its half of the fleet
    PlatformOutage,   // the platform is down 600 s and every device reboots meanwhile
    LoginRefused,     // the broker refuses every login for 1800 s
};
inline constexpr std::array kScenarios{Scenario::RestartSpread, Scenario::RestartTogether, Scenario::NodeLoss,
                                       Scenario::PlatformOutage, Scenario::LoginRefused};
std::string_view Name(Scenario s);
std::optional<Scenario> ScenarioNamed(std::string_view name);
bool IsRestart(Scenario s);

enum class Policy : std::uint8_t {
    After,   // the daemon's SessionSchedule, linked
    Before,  // a model of the previous release: blocking passes every 10 s
};
std::string_view Name(Policy p);

// The scenarios' own durations.
inline constexpr std::chrono::seconds kPlatformOutage{600};
inline constexpr std::chrono::seconds kRebootWithin{60};
inline constexpr std::chrono::seconds kRefusal{1800};
inline constexpr std::chrono::milliseconds kTogetherWithin{100};
// The previous release's pause between supervision passes.
inline constexpr std::chrono::seconds kPassPause{10};

struct Params {
    std::uint32_t devices{100000};
    std::uint64_t seed{0};
    double brokerRate{5000};    // CONNECTs served a second (both nodes together in node-loss)
    double platformRate{2000};  // requests served a second
    std::chrono::milliseconds brokerDown{2000};
    // How much queued work a server takes on: a CONNECT or request arriving when
    // more than this is ahead of it is not taken at all (a listen queue that is
    // full drops the connection attempt), costs the server nothing and fails for
    // the device at its time limit. 0: no bound, everything queues.
    std::chrono::milliseconds backlog{0};
    // What an attempt takes on the device before its CONNECT reaches the broker
    // (and before a refused one is known): the MQTT library's own turn-around.
    std::chrono::milliseconds attemptLatency{1000};
    // The daemon's limits, given by the caller: a CONNECT not answered within
    // connectTimeout fails, a request not answered within requestLimit fails.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds requestLimit{std::chrono::seconds(60)};
    Policy policy{Policy::After};
    // How long after the trouble ends a run still waits for devices to come back.
    std::chrono::seconds horizon{3600};
};

// What happened to every CONNECT and every request. Each one sent ends in
// exactly one outcome (abandoned: its device rebooted before the answer).
struct Counters {
    std::uint64_t connects{0};
    std::uint64_t accepted{0};
    std::uint64_t loginRefused{0};
    std::uint64_t connectsTimedOut{0};
    std::uint64_t connectsRefused{0};  // the broker was down: connection refused
    std::uint64_t connectsReset{0};    // the broker stopped while the CONNECT waited
    std::uint64_t connectsAbandoned{0};
    std::uint64_t connectsNotTaken{0};  // of those timed out: the broker's backlog was full
    std::uint64_t requests{0};
    std::uint64_t fetched{0};
    std::uint64_t requestsTimedOut{0};
    std::uint64_t requestsRefused{0};  // the platform was down
    std::uint64_t requestsReset{0};    // the platform went down while it waited
    std::uint64_t requestsAbandoned{0};
    std::uint64_t requestsNotTaken{0};  // of those timed out: the platform's backlog was full
    std::uint64_t losses{0};  // connections that ended (a reboot's included)
    std::uint64_t reboots{0};
    std::uint64_t events{0};  // simulation events handled
};

struct Result {
    Scenario scenario{};
    Params params{};
    std::int64_t troubleEndUs{0};  // the broker's, platform's return; the refusal's end
    std::int64_t endUs{0};         // the simulated time when the run ended
    std::uint32_t back{0};         // devices connected at the end
    // When 99 % and all of the devices were connected again (the last time the
    // count reached the mark); -1: never within the horizon.
    std::int64_t t99Us{-1};
    std::int64_t t100Us{-1};
    // The last CONNECT sent before all were back (or before the run ended).
    std::int64_t lastConnectUs{-1};
    // Sent by the devices, in 1-second bins from t = 0.
    std::vector<std::uint32_t> connectsPerSecond;
    std::vector<std::uint32_t> requestsPerSecond;
    // Per device: seconds from t = 0 to its first accepted connection; NaN if none.
    std::vector<float> firstBack;
    Counters counters;
};

Result Simulate(Scenario scenario, const Params &params);

// The numbers of one table row, in seconds and per second.
struct Summary {
    double t99{0}, t100{0};                // from t = 0; NaN: never
    double t99FromEnd{0}, t100FromEnd{0};  // from the trouble's end
    // CONNECTs sent, over the recovery window [0, windowEnd) in 1-second bins
    // (login-refused: the refusal).
    double windowEnd{0};
    double connectPeak{0}, connectMean{0}, peakOverMean{0};
    // The same ratio over [0, t99): without the last few stragglers' back-off,
    // which stretch the window and thin its mean. NaN when 99 % never came back.
    double peakOverMean99{0};
    double requestPeak{0};  // over the whole run
    double requestSteady{0};
    double requestSteadyFrom{0}, requestSteadyTo{0};
    double requestOutageMean{0};  // platform-outage: over the whole outage
    // CONNECTs a device sent per 5 minutes over [connectsFrom, connectsTo):
    // login-refused the refusal's last 10 minutes, else the recovery window scaled.
    double connectsPer5Min{0};
    double connectsFrom{0}, connectsTo{0};
};
Summary Summarize(const Result &r);

// The value at percentile p of sorted values, nearest rank as bench/fleet's
// percentile() reckons it (Python's round: halves to even).
double Percentile(const std::vector<double> &sorted, double p);

struct Quantiles {
    double min{0}, p10{0}, p25{0}, p50{0}, p75{0}, p90{0}, max{0}, mean{0};
};
// Of the values that are not NaN; all zero when there are none.
Quantiles QuantilesOf(std::vector<double> values);

}  // namespace vantor::fleetsim
