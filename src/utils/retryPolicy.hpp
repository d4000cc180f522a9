// When a device next asks the platform for its broker configuration and when it
// next connects to the broker. A fleet that loses its broker, its platform or
// its logins together must not come back together: every wait is drawn at
// random, fresh for each device and each failure, and grows while the failures
// go on. Pure: the caller gives the time and the random numbers, so the
// supervisor and the fleet simulation (bench/fleet_sim.cpp) run this same code.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantor {

// "Full jitter": after n failures in a row, a wait drawn uniformly from
// [0, min(cap, base × 2^n)). n = 0 is the first attempt after a loss.
struct FullJitter {
    std::chrono::milliseconds base{std::chrono::seconds(10)};
    std::chrono::milliseconds cap{std::chrono::seconds(300)};

    // min(cap, base × 2^failures); failures below 0 count as 0.
    std::chrono::milliseconds Ceiling(int failures) const;
    // `u` in [0, 1) (clamped), scaled to the ceiling.
    std::chrono::milliseconds Delay(int failures, double u) const;
};

// The wait before the configuration is fetched again after the broker refused
// the device's login for the n-th time in a row (n ≥ 1): min(cap, base ×
// 2^(n-1)), stretched by up to `spread`. With the defaults 10–12 s, 20–24 s,
// 40–48 s, … and from the sixth on 300–360 s: a fleet refused together spreads
// out from its first retry, and never asks more than once in five minutes.
struct LoginBackoff {
    std::chrono::milliseconds base{std::chrono::seconds(10)};
    std::chrono::milliseconds cap{std::chrono::seconds(300)};
    double spread{0.2};

    std::chrono::milliseconds Delay(int refusals, double u) const;
};

// One device's schedule of configuration fetches and connection attempts. Times
// are milliseconds of a monotonic clock; `u` is a fresh random number in [0, 1)
// for each call that takes one.
//
//   start-up        fetch the configuration at once
//   fetch fails     fetch again after FullJitter(config failures in a row)
//   no identity     look again after kNoIdentityRetry (nothing was asked)
//   fetch succeeds  connect at once (the first connection is never delayed)
//   connect fails   connect again after FullJitter(connect failures in a row):
//                   refused (not for the login), timed out, no CONNACK
//   login refused   fetch the configuration again after LoginBackoff
//   connected       nothing to do until the connection is lost
//   lost            connect again after FullJitter(n): n = 0 when the connection
//                   had lasted kStableAfter, else one more failure in a row
class SessionSchedule {
public:
    enum class Action {
        None,         // connected: wait for a loss
        FetchConfig,  // bring-up: identity, configuration, the session
        Connect,      // a connection attempt of the session
    };
    struct Step {
        Action action{Action::None};
        std::int64_t atMs{0};
    };

    // A connection that lasted this long ends the back-off.
    static constexpr std::chrono::milliseconds kStableAfter{std::chrono::seconds(60)};
    static constexpr std::chrono::milliseconds kNoIdentityRetry{std::chrono::seconds(10)};

    explicit SessionSchedule(FullJitter connect = {}, FullJitter config = {}, LoginBackoff login = {});

    // Start-up at `nowMs`: the configuration is fetched at once.
    void Begin(std::int64_t nowMs);
    // What to do next and when. Action::None while connected.
    Step Next() const { return next_; }

    void NoIdentity(std::int64_t nowMs);
    void ConfigFetched(std::int64_t nowMs);
    void ConfigFailed(std::int64_t nowMs, double u);
    void Connected(std::int64_t nowMs);
    void ConnectFailed(std::int64_t nowMs, double u);
    void LoginRefused(std::int64_t nowMs, double u);
    void Lost(std::int64_t nowMs, double u);

    bool IsConnected() const { return connected_; }
    int ConnectFailures() const { return connectFailures_; }
    int ConfigFailures() const { return configFailures_; }
    int LoginRefusals() const { return loginRefusals_; }
    // The wait chosen by the last event that set one (for the log).
    std::chrono::milliseconds LastWait() const { return lastWait_; }

private:
    void at(Action action, std::int64_t nowMs, std::chrono::milliseconds wait);

    FullJitter connect_;
    FullJitter config_;
    LoginBackoff login_;
    Step next_{};
    bool connected_{false};
    std::int64_t connectedAtMs_{0};
    int connectFailures_{0};
    int configFailures_{0};
    int loginRefusals_{0};
    std::chrono::milliseconds lastWait_{0};
};

}  // namespace vantor
