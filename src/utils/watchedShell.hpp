// The daemon's shell, seen from outside: every process lookup (the keeper's,
// once per pass) is a sign that the keeper advances, and its last answer says
// whether the application runs. A command the looking thread runs within its
// own time limit (a start script, a rollback's copy) counts as advancing
// until that limit has passed. Everything else passes through unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "utils/clock.hpp"
#include "utils/serviceNotifier.hpp"
#include "utils/shell.hpp"

namespace vantor {

class WatchedShell final : public Shell {
public:
    WatchedShell(Shell &inner, Clock &clock) : inner_(inner), clock_(clock) {}

    Expected<std::string> Run(const std::string &cmd) override;
    // Ticks Lookups() before and after the lookup.
    Expected<std::string> FindPids(const std::string &kw) override;
    Expected<std::string> RunWithLimits(const std::string &cmd, const CommandLimits &limits) override;
    void ChooseProcessList() override { inner_.ChooseProcessList(); }
    bool EndLeftRunning(const std::string &cmd) override { return inner_.EndLeftRunning(cmd); }

    const ProgressTick &Lookups() const { return lookups_; }
    // Whether the looking thread is inside a command at `nowMs` that is still
    // within its limit (and a margin for the runner to end it).
    bool LookerBusy(std::int64_t nowMs) const {
        return nowMs <= busyUntilMs_.load(std::memory_order_relaxed);
    }
    // What the last lookup found: 1 a process, 0 none (or it failed), -1 no
    // lookup yet.
    int LastFound() const { return found_.load(std::memory_order_relaxed); }

private:
    // Marks the looking thread busy for `limit` while `run` runs.
    template <typename Fn>
    Expected<std::string> timed(std::chrono::milliseconds limit, Fn run);

    Shell &inner_;
    Clock &clock_;
    ProgressTick lookups_;
    std::atomic<int> found_{-1};
    std::atomic<std::thread::id> looker_{};
    std::atomic<std::int64_t> busyUntilMs_{-1};
};

}  // namespace vantor
