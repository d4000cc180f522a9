/*
 * Advances an upgrade's record by one keeper pass and turns it into a verdict; time and starts add
 * up in the record between passes.
 */
#include "server/software/probation.hpp"

#include <algorithm>
#include <cstdint>

namespace vantor {

ProbationStep ProbationPass(UpgradeRecord &r, bool running, std::chrono::seconds period, bool stopped) {
    if (running) {
        if (r.upAtLastPass) {
            // Kept from overflowing on a record that is never settled.
            r.watchedSeconds = std::min<std::int64_t>(r.watchedSeconds + period.count(), 2147483647);
        }
        // The first pass seen up adds no time: with a 60 s period and a 120 s window, unbroken
        // passes reach 0, 60, 120, healthy on the third.
        r.upAtLastPass = true;
        return r.watchedSeconds >= r.probationSeconds ? ProbationStep::Healthy : ProbationStep::Watch;
    }
    // Time already watched is kept; only the intervals touching the gap go uncounted.
    r.upAtLastPass = false;
    if (stopped) {
        return ProbationStep::Start;
    }
    if (r.starts >= kProbationStarts) {
        return ProbationStep::Unhealthy;
    }
    ++r.starts;
    return ProbationStep::Start;
}

std::string UnhealthyText(const UpgradeRecord &r) {
    return "the application stopped again after " + std::to_string(r.starts) + " starts, up " +
           std::to_string(r.watchedSeconds) + " s of its probation of " + std::to_string(r.probationSeconds) +
           " s";
}

}  // namespace vantor
