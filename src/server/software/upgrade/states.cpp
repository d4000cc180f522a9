/*
 * Holds the upgrade's state machine as constant data and answers questions about it: where an
 * event leads, whether a state ends the upgrade, and how states and events are spelled.
 * Transitions come from one table and state names from another, both searched from the top by
 * plain loops. Nothing here runs a step or remembers the current state, so a caller brings its own
 * state and takes the next one from the row it gets back. With no changing data, the functions
 * need no lock and no order of calls.
 */
#include "server/software/upgrade/states.hpp"

#include <array>

namespace vantor {

namespace {

using S = UpgradeState;
using E = UpgradeEvent;

// clang-format off
constexpr std::array kTable{
    // from           event           to                 stage       detail (a progress message)
    UpgradeTransition{S::Accepted,    E::Done,        S::Downloading,    "download", "0"},
    UpgradeTransition{S::Accepted,    E::Failed,      S::Failed,         nullptr,    nullptr},
    UpgradeTransition{S::Accepted,    E::Exhausted,   S::Failed,         nullptr,    nullptr},
    UpgradeTransition{S::Downloading, E::Fetched,     S::Downloading,    "download", "100"},
    UpgradeTransition{S::Downloading, E::Done,        S::Unpacked,       "unzip",    "success"},
    UpgradeTransition{S::Downloading, E::Failed,      S::Failed,         nullptr,    nullptr},
    UpgradeTransition{S::Downloading, E::Exhausted,   S::Failed,         nullptr,    nullptr},
    UpgradeTransition{S::Unpacked,    E::Done,        S::Snapshot,       nullptr,    nullptr},
    UpgradeTransition{S::Unpacked,    E::Skip,        S::Ready,          nullptr,    nullptr},
    UpgradeTransition{S::Unpacked,    E::Exhausted,   S::Failed,         nullptr,    nullptr},
    UpgradeTransition{S::Snapshot,    E::Done,        S::Ready,          nullptr,    nullptr},
    UpgradeTransition{S::Snapshot,    E::Skip,        S::Ready,          nullptr,    nullptr},
    UpgradeTransition{S::Snapshot,    E::Exhausted,   S::Failed,         nullptr,    nullptr},
    UpgradeTransition{S::Ready,       E::Done,        S::Switched,       "reset",    "success"},
    UpgradeTransition{S::Ready,       E::Failed,      S::Failed,         nullptr,    nullptr},
    UpgradeTransition{S::Ready,       E::Interrupted, S::RollingBack,    nullptr,    nullptr},
    UpgradeTransition{S::Ready,       E::Exhausted,   S::RollingBack,    nullptr,    nullptr},
    UpgradeTransition{S::Switched,    E::Done,        S::Probation,      nullptr,    nullptr},
    UpgradeTransition{S::Switched,    E::Skip,        S::Healthy,        nullptr,    nullptr},
    UpgradeTransition{S::Switched,    E::Exhausted,   S::RollingBack,    nullptr,    nullptr},
    UpgradeTransition{S::Probation,   E::Healthy,     S::Healthy,        nullptr,    nullptr},
    UpgradeTransition{S::Probation,   E::Unhealthy,   S::RollingBack,    nullptr,    nullptr},
    UpgradeTransition{S::Probation,   E::Exhausted,   S::RollingBack,    nullptr,    nullptr},
    UpgradeTransition{S::RollingBack, E::Done,        S::RolledBack,     nullptr,    nullptr},
    UpgradeTransition{S::RollingBack, E::Failed,      S::RollbackFailed, nullptr,    nullptr},
    UpgradeTransition{S::RollingBack, E::Exhausted,   S::RollbackFailed, nullptr,    nullptr},
};
// clang-format on

struct Named {
    UpgradeState state;
    const char *name;
};
// Serves both directions, state to name and name to state, so each state and each spelling may
// appear just once. Since the saved record carries these names, a changed spelling would leave
// StateFromName unable to recognise a record written before the change.
constexpr std::array kNames{
    Named{S::Accepted, "accepted"},
    Named{S::Downloading, "downloading"},
    Named{S::Unpacked, "unpacked"},
    Named{S::Snapshot, "snapshot"},
    Named{S::Ready, "ready"},
    Named{S::Switched, "switched"},
    Named{S::Probation, "probation"},
    Named{S::RollingBack, "rolling-back"},
    Named{S::Healthy, "healthy"},
    Named{S::RolledBack, "rolled-back"},
    Named{S::RollbackFailed, "rollback-failed"},
    Named{S::Failed, "failed"},
};

}  // namespace

// Each pair of state and event has at most one row, so the first match is the answer: Ready with
// Exhausted gives RollingBack, while Snapshot with Exhausted gives Failed. The pointer leads into
// the constant table and stays valid; the caller must not free it.
const UpgradeTransition *FindTransition(UpgradeState from, UpgradeEvent event) {
    for (const auto &row : kTable) {
        if (row.from == from && row.event == event) {
            return &row;
        }
    }
    // Reached for Wait in every state, for any event in a verdict, and for pairs such as Unpacked
    // with Failed. softwareManage::tendRecord uses the Probation and Healthy row without a null
    // test, so that row has to stay.
    return nullptr;
}

// These four are the states that no row of kTable leaves; a new final state has to be added here
// too.
bool IsVerdict(UpgradeState state) {
    return state == S::Healthy || state == S::RolledBack || state == S::RollbackFailed || state == S::Failed;
}

const char *StateName(UpgradeState state) {
    for (const auto &n : kNames) {
        if (n.state == state) return n.name;
    }
    // This fallback is not a name StateFromName accepts, so it does not convert back to a state.
    return "?";
}

// The match is exact and case-sensitive: "rolling-back" gives RollingBack, "Rolling-Back" gives
// nothing.
std::optional<UpgradeState> StateFromName(std::string_view name) {
    for (const auto &n : kNames) {
        if (name == n.name) return n.state;
    }
    return std::nullopt;
}

const char *EventName(UpgradeEvent event) {
    // Without a default branch, compilers that check enum switches can point out a newly added
    // event that has no name here.
    switch (event) {
        case E::Done:
            return "done";
        case E::Fetched:
            return "fetched";
        case E::Skip:
            return "skip";
        case E::Failed:
            return "failed";
        case E::Wait:
            return "wait";
        case E::Healthy:
            return "healthy";
        case E::Unhealthy:
            return "unhealthy";
        case E::Interrupted:
            return "interrupted";
        case E::Exhausted:
            return "exhausted";
    }
    return "?";
}

}  // namespace vantor
