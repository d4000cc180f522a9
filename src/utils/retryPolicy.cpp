#include "utils/retryPolicy.hpp"

#include <algorithm>
#include <cmath>

namespace vantor {

namespace {

// Beyond this many doublings every ceiling in use is long past its cap.
constexpr int kMaxDoublings = 30;

// A count that only ever grows while failures go on, kept from overflowing.
int more(int n) {
    return std::min(n + 1, 1'000'000);
}

double unit(double u) {
    // Never quite 1: a wait stays below its ceiling.
    return std::clamp(u, 0.0, std::nextafter(1.0, 0.0));
}

std::chrono::milliseconds doubled(std::chrono::milliseconds base, std::chrono::milliseconds cap, int n) {
    const double ms = static_cast<double>(base.count()) * std::ldexp(1.0, std::clamp(n, 0, kMaxDoublings));
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(ms, static_cast<double>(cap.count()))));
}

}  // namespace

std::chrono::milliseconds FullJitter::Ceiling(int failures) const {
    return doubled(base, cap, failures);
}

std::chrono::milliseconds FullJitter::Delay(int failures, double u) const {
    const double ceiling = static_cast<double>(Ceiling(failures).count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(ceiling * unit(u)));
}

std::chrono::milliseconds LoginBackoff::Delay(int refusals, double u) const {
    const double step = static_cast<double>(doubled(base, cap, refusals - 1).count());
    return std::chrono::milliseconds(std::llround(step * (1.0 + spread * unit(u))));
}

SessionSchedule::SessionSchedule(FullJitter connect, FullJitter config, LoginBackoff login)
    : connect_(connect), config_(config), login_(login) {}

void SessionSchedule::at(Action action, std::int64_t nowMs, std::chrono::milliseconds wait) {
    lastWait_ = wait;
    next_ = Step{action, nowMs + wait.count()};
}

void SessionSchedule::Begin(std::int64_t nowMs) {
    connected_ = false;
    at(Action::FetchConfig, nowMs, std::chrono::milliseconds(0));
}

void SessionSchedule::NoIdentity(std::int64_t nowMs) {
    at(Action::FetchConfig, nowMs, kNoIdentityRetry);
}

void SessionSchedule::ConfigFetched(std::int64_t nowMs) {
    configFailures_ = 0;
    at(Action::Connect, nowMs, std::chrono::milliseconds(0));
}

void SessionSchedule::ConfigFailed(std::int64_t nowMs, double u) {
    configFailures_ = more(configFailures_);
    at(Action::FetchConfig, nowMs, config_.Delay(configFailures_, u));
}

void SessionSchedule::Connected(std::int64_t nowMs) {
    connected_ = true;
    connectedAtMs_ = nowMs;
    loginRefusals_ = 0;
    lastWait_ = std::chrono::milliseconds(0);
    next_ = Step{Action::None, nowMs};
}

void SessionSchedule::ConnectFailed(std::int64_t nowMs, double u) {
    connected_ = false;
    connectFailures_ = more(connectFailures_);
    at(Action::Connect, nowMs, connect_.Delay(connectFailures_, u));
}

void SessionSchedule::LoginRefused(std::int64_t nowMs, double u) {
    connected_ = false;
    loginRefusals_ = more(loginRefusals_);
    at(Action::FetchConfig, nowMs, login_.Delay(loginRefusals_, u));
}

void SessionSchedule::Lost(std::int64_t nowMs, double u) {
    if (!connected_) {
        return;
    }
    connected_ = false;
    // A connection that does not last is a failure like a refused one, so a
    // broker that accepts and drops at once is not asked ever faster.
    if (nowMs - connectedAtMs_ >= kStableAfter.count()) {
        connectFailures_ = 0;
    } else {
        connectFailures_ = more(connectFailures_);
    }
    at(Action::Connect, nowMs, connect_.Delay(connectFailures_, u));
}

}  // namespace vantor
