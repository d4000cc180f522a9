// The daemon's shell, seen from outside: every process lookup (the keeper's,
// once per pass) is a sign that the keeper advances, and its last answer says
// whether the application runs. Everything else passes through unchanged.
#pragma once

#include <atomic>
#include <string>

#include "utils/clock.hpp"
#include "utils/serviceNotifier.hpp"
#include "utils/shell.hpp"

namespace vantor {

class WatchedShell final : public Shell {
public:
    WatchedShell(Shell &inner, Clock &clock) : inner_(inner), clock_(clock) {}

    Expected<std::string> Run(const std::string &cmd) override { return inner_.Run(cmd); }
    // Ticks Lookups() before and after the lookup.
    Expected<std::string> FindPids(const std::string &kw) override;
    Expected<std::string> RunWithLimits(const std::string &cmd, const CommandLimits &limits) override {
        return inner_.RunWithLimits(cmd, limits);
    }
    void ChooseProcessList() override { inner_.ChooseProcessList(); }
    bool EndLeftRunning(const std::string &cmd) override { return inner_.EndLeftRunning(cmd); }

    const ProgressTick &Lookups() const { return lookups_; }
    // What the last lookup found: 1 a process, 0 none (or it failed), -1 no
    // lookup yet.
    int LastFound() const { return found_.load(std::memory_order_relaxed); }

private:
    Shell &inner_;
    Clock &clock_;
    ProgressTick lookups_;
    std::atomic<int> found_{-1};
};

}  // namespace vantor
