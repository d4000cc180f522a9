// Probation: the software an upgrade switched to is watched for a while before
// the upgrade counts as healthy. An application that does not stay up is rolled
// back (server/software/rollback.hpp); the daemon's own new release must reach
// a connected session, or the package's watchdog reinstalls the previous one.
// Either way one verdict per upgrade goes to the platform on the health topic.
// What is watched is kept in the upgrade's record (upgrade/record.hpp), so a
// probation survives a restart of the daemon or of the device.
#pragma once

#include <chrono>
#include <string>

#include "server/software/upgrade/record.hpp"

namespace vantor {

// Starts of the application allowed in one probation: the switch's own, and one
// more for an application that did not come up at the first try (a port the
// old one still held). Needing a third start is a crash loop. A start after a
// stop the daemon caused itself (a reset command) is not counted.
inline constexpr int kProbationStarts = 2;

// What one keeper pass makes of an application on probation.
enum class ProbationStep {
    Watch,      // running, the window still open
    Start,      // not running: start it (counted unless the daemon stopped it)
    Healthy,    // running at the end of the window
    Unhealthy,  // not running again after its allowed starts: roll back
};

// One pass of `period` over the application, found `running` or not; `stopped`
// when it is missing because the daemon stopped it (no crash). Moves the record
// on (time seen up, starts) and says what to do: healthy once it has been seen
// up for the whole window.
ProbationStep ProbationPass(UpgradeRecord &record, bool running, std::chrono::seconds period,
                            bool stopped = false);

// Why an application that came to ProbationStep::Unhealthy was found wanting.
std::string UnhealthyText(const UpgradeRecord &record);

}  // namespace vantor
