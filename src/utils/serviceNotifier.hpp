// What the service manager hears from the daemon while it runs: a STATUS=
// line whenever what the device is doing changes, and WATCHDOG=1 only while
// every watched thread advances. A thread advances when it records a tick
// (ProgressTick) at least once per its window; one that hangs stops the
// watchdog's pings, and the manager restarts the daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/stoppableThread.hpp"

namespace vantor {

// The last moment (monotonic ms) a thread showed progress; written by that
// thread, read by the checker.
class ProgressTick {
public:
    void Tick(std::int64_t nowMs) { lastMs_.store(nowMs, std::memory_order_relaxed); }
    // Below 0: never.
    std::int64_t Last() const { return lastMs_.load(std::memory_order_relaxed); }
    void Reset() { lastMs_.store(-1, std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> lastMs_{-1};
};

// Whether a tick at `lastMs` is recent enough at `nowMs`: within `windowMs`.
// Never ticked is not; a clock that seems to go backwards counts as recent.
bool TickFresh(std::int64_t lastMs, std::int64_t nowMs, std::int64_t windowMs);

struct WatchedThread {
    std::string name;
    const ProgressTick *tick;
    std::chrono::milliseconds window;
    // When set and true at a moment, the thread is not waited for then (it
    // counts as advancing): it has nothing to show progress with, or it is
    // inside a step bounded by a limit of its own.
    std::function<bool(std::int64_t nowMs)> excused{};
};

class ServiceNotifier {
public:
    struct Options {
        std::string socket;  // NOTIFY_SOCKET; "" sends nothing
        // The manager's watchdog interval; none: no WATCHDOG=1 at all.
        std::optional<std::chrono::microseconds> watchdog;
        std::vector<WatchedThread> watched;
        // One line on what the device is doing, asked for every round.
        std::function<std::string()> status;
        std::function<std::int64_t()> monoMs;
    };
    explicit ServiceNotifier(Options options);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier &) = delete;
    ServiceNotifier &operator=(const ServiceNotifier &) = delete;

    // Start-up has begun: the rounds run on a thread of their own (a quarter
    // of the watchdog interval apart, at most 5 s) with the status, and until
    // Ready they ping the watchdog and extend the start's time-out whatever
    // the threads do: start-up's steps are bounded by limits of their own
    // (taking up an interrupted upgrade may take as long as its ready.sh
    // may), and the threads watched are not running yet. A daemon frozen
    // meanwhile stops both. Nothing without a socket.
    void Begin();
    // READY=1 with the status; from here the pings follow the watched
    // threads, a thread that has not ticked yet given its window from here.
    // Begins the rounds if Begin did not.
    void Ready();
    // STOPPING=1; the rounds end.
    void Stopping();

    // One round at `nowMs`: the datagram due (a changed STATUS=, WATCHDOG=1
    // when every watched thread advances), "" when nothing is.
    std::string Round(std::int64_t nowMs);
    // The watched threads that do not advance at `nowMs`, by name.
    std::vector<std::string> Stalled(std::int64_t nowMs) const;

private:
    void send(const std::string &datagram);
    void startRounds();

    Options options_;
    std::mutex statusMu_;  // guards lastStatus_ and stalledNote_
    std::string lastStatus_;
    std::string stalledNote_;
    std::atomic<std::int64_t> readyMs_{-1};
    std::atomic<bool> starting_{false};
    StoppableThread rounds_;
};

}  // namespace vantor
