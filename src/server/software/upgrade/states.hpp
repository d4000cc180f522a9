// The states an upgrade goes through and the one table of its transitions.
//
// Each state but the verdicts has one step (upgrade/run.hpp) that does that
// state's work and gives an event; the table says where the event leads and
// what progress message the platform hears on the way. A state is saved
// (upgrade/record.hpp) as it is entered, before its step touches anything, so
// that after a power cut the device knows what was under way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantor {

enum class UpgradeState {
    Accepted,     // the command is admitted; its step empties the download area
    Downloading,  // the package is fetched (resumed after a restart), checked, unpacked
    Unpacked,     // the package is unpacked; the keeper is held from here until the end
    Snapshot,     // what the application is now is copied aside, the way back
    Ready,        // the package's ready.sh runs, then the installed version is recorded
    Switched,     // the device moves to the new software (stop, select, configuration)
    Probation,    // the new software is watched by the keeper (or, for the daemon, the next start)
    RollingBack,  // the snapshot is being put back
    // The verdicts: the upgrade is over.
    Healthy,
    RolledBack,
    RollbackFailed,
    Failed,  // it ended before the switch; its failure report is its verdict
};

enum class UpgradeEvent {
    Done,         // the step did its work
    Fetched,      // the package is stored and checked, not yet unpacked
    Skip,         // nothing to do here: no way back to keep, no window to watch
    Failed,       // the step failed; nothing was switched
    Wait,         // the step waits for someone else (the keeper, the next start)
    Healthy,      // the probation's window passed with the software up
    Unhealthy,    // the software did not stay up
    Interrupted,  // found at start-up where going on is not safe
    Exhausted,    // entered too often: no loop across restarts
};

// One row of the table. `stage`/`detail`, when set, are the progress message
// sent as the transition is taken.
struct UpgradeTransition {
    UpgradeState from;
    UpgradeEvent event;
    UpgradeState to;
    const char *stage;
    const char *detail;
};

// The row for `event` in `from`; none when the table has none (a fault).
const UpgradeTransition *FindTransition(UpgradeState from, UpgradeEvent event);

// How often a state may be entered for one upgrade, restarts included.
inline constexpr int kMaxStateEntries = 3;

bool IsVerdict(UpgradeState state);
// The state's name in the saved record ("rolling-back"); the verdicts' names
// are the health topic's.
const char *StateName(UpgradeState state);
std::optional<UpgradeState> StateFromName(std::string_view name);
const char *EventName(UpgradeEvent event);

}  // namespace vantor
