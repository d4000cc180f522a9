#include "utils/watchedShell.hpp"

namespace vantor {

Expected<std::string> WatchedShell::FindPids(const std::string &kw) {
    lookups_.Tick(clock_.MonoMs());
    auto pids = inner_.FindPids(kw);
    found_.store(pids && !pids->empty() ? 1 : 0, std::memory_order_relaxed);
    lookups_.Tick(clock_.MonoMs());
    return pids;
}

}  // namespace vantor
