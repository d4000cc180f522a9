#include "utils/watchedShell.hpp"

namespace vantor {

namespace {

// Beyond a command's limit: the runner's own time to end it.
constexpr std::chrono::seconds kEndMargin{30};

}  // namespace

template <typename Fn>
Expected<std::string> WatchedShell::timed(std::chrono::milliseconds limit, Fn run) {
    if (looker_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        return run();
    }
    busyUntilMs_.store(clock_.MonoMs() + std::chrono::milliseconds(limit + kEndMargin).count(),
                       std::memory_order_relaxed);
    auto r = run();
    busyUntilMs_.store(-1, std::memory_order_relaxed);
    lookups_.Tick(clock_.MonoMs());
    return r;
}

Expected<std::string> WatchedShell::Run(const std::string &cmd) {
    return timed(kCommandLimit, [&] { return inner_.Run(cmd); });
}

Expected<std::string> WatchedShell::RunWithLimits(const std::string &cmd, const CommandLimits &limits) {
    return timed(limits.limit, [&] { return inner_.RunWithLimits(cmd, limits); });
}

Expected<std::string> WatchedShell::FindPids(const std::string &kw) {
    looker_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    lookups_.Tick(clock_.MonoMs());
    auto pids = inner_.FindPids(kw);
    found_.store(pids && !pids->empty() ? 1 : 0, std::memory_order_relaxed);
    lookups_.Tick(clock_.MonoMs());
    return pids;
}

}  // namespace vantor
