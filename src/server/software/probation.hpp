// Probation: the software an upgrade switched to is watched for a while before
// the upgrade counts as healthy. An application that does not stay up is rolled
// back (server/software/rollback.hpp); the daemon's own new release must reach
// a connected session, or the package's watchdog reinstalls the previous one.
// Either way one verdict per upgrade goes to the platform on the health topic.
//
// The state survives a restart of the daemon or of the device: it is a small
// file beside baseconfig.json (probation.json), rewritten whole and atomically
// at every change. The package's watchdog reads it and, after a rollback of the
// daemon, writes its verdict into it; so its form is kept simple: one compact
// JSON object, keys in ascending order, these keys only:
//   {"messageId":"m1","previousSoftwareType":"vantor","probationSeconds":120,
//    "retMsg":"","snapshot":true,"softwareType":"hvac","starts":1,
//    "state":"probation","watchedSeconds":20}
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace vantor {

// The state of a record still watching; the others are the verdicts of
// model/upgradeHealth.hpp.
inline constexpr const char *kProbationWatching = "probation";

// Starts of the application allowed in one probation: the switch's own, and one
// more for an application that did not come up at the first try (a port the
// old one still held). Needing a third start is a crash loop.
inline constexpr int kProbationStarts = 2;

struct ProbationRecord {
    std::string messageId;             // of the upgrade command
    std::string softwareType;          // what the upgrade installed
    std::string previousSoftwareType;  // what the device ran before it
    std::int64_t probationSeconds{120};
    // How long the application has been seen up, counted in the keeper's passes
    // (a pass that finds it running after one that did adds one period), so a
    // clock set from the platform meanwhile does not shorten the window, and a
    // start just before a pass does not count as time up.
    std::int64_t watchedSeconds{0};
    // Starts of the application in this probation since the daemon started
    // (a device that rebooted meanwhile needs one start more, not a crash).
    int starts{0};
    bool snapshot{false};  // a copy of what ran before is kept: a rollback is possible
    std::string state{kProbationWatching};
    std::string retMsg;  // why, for a verdict other than healthy
    // Whether the last pass found the application running. Not kept in the
    // file: after a restart the application has to be seen up again.
    bool upAtLastPass{false};

    bool Watching() const { return state == kProbationWatching; }
};

// <installDir>/probation.json
std::string ProbationPath(const std::string &installDir);

// None when there is no file. A file that cannot be read or does not hold a
// record is an error.
Expected<std::optional<ProbationRecord>> ReadProbation(const std::string &file);
Result WriteProbation(const std::string &file, const ProbationRecord &record);
// Removing a file that is not there is no failure.
Result RemoveProbation(const std::string &file);

// What one keeper pass makes of an application on probation.
enum class ProbationStep {
    Watch,      // running, the window still open
    Start,      // not running: start it (counted)
    Healthy,    // running at the end of the window
    Unhealthy,  // not running again after its allowed starts: roll back
};

// One pass of `period` over the application, found `running` or not. Moves the
// record on (time seen up, starts) and says what to do: healthy once it has
// been seen up for the whole window.
ProbationStep ProbationPass(ProbationRecord &record, bool running, std::chrono::seconds period);

// Why an application that came to ProbationStep::Unhealthy was found wanting.
std::string UnhealthyText(const ProbationRecord &record);

}  // namespace vantor
