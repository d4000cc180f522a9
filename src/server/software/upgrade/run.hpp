// One upgrade driven through its states (upgrade/states.hpp): the state is
// saved as it is entered, its step runs and gives an event, the table gives the
// next state and the progress message on the way. A run ends at a verdict or
// where a step waits (a probation, which the keeper then judges, or the
// daemon's own reboot). The same run takes up a record found at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "global/errorCode.hpp"
#include "server/software/context.hpp"
#include "server/software/softwareInfo.hpp"
#include "server/software/upgrade/record.hpp"
#include "server/software/upgrade/report.hpp"
#include "utils/guarded.hpp"

namespace vantor {

// What a run needs of the software manager.
class UpgradeHost {
public:
    virtual ~UpgradeHost() = default;
    virtual CommandContext &UpgradeContext() = 0;
    // The selected application: none or HVAC.
    virtual Guarded<const Info *> &Selection() = 0;
    // From the moment a ready script may replace the application's files until
    // the run ends, the keeper starts nothing.
    virtual void HoldKeeper() = 0;
    virtual void ReleaseKeeper() = 0;
    // The record as it stands now, whether or not it could be saved.
    virtual void Keep(const UpgradeRecord &record) = 0;
    // The daemon's own new release is installed: only the daemon that starts
    // after the reboot may judge it.
    virtual void RestartPending() = 0;
};

class UpgradeRun {
public:
    UpgradeRun(UpgradeHost &host, UpgradeRecord record);

    // A new upgrade: enters "accepted" and runs. The failure it reported, if any.
    std::optional<VantorErrorCode> Begin();
    // A record found at start-up in a state whose step is safe to do again:
    // that state is entered once more (the upgrade ends once it has been
    // entered too often) and the run goes on from it.
    std::optional<VantorErrorCode> Resume();
    // Takes `event` in the record's state and goes on from where it leads.
    std::optional<VantorErrorCode> Advance(UpgradeEvent event);

    const UpgradeRecord &Record() const { return record_; }

private:
    std::optional<VantorErrorCode> go(UpgradeEvent event);
    // Saves the record in `next` (counting its entries) and hands it to the host.
    Result enter(UpgradeState next);
    void save();
    UpgradeEvent step();

    UpgradeEvent accepted();
    UpgradeEvent downloading();
    UpgradeEvent unpacked();
    UpgradeEvent snapshot();
    UpgradeEvent ready();
    UpgradeEvent switched();
    UpgradeEvent rollingBack();

    UpgradeEvent fail(std::optional<Error> err, std::int32_t code, const std::string &text);
    std::string stage() const;
    bool packageAlreadyFetched() const;
    std::string installDir() const;
    std::string downloadPath() const;
    std::string packageFile() const;
    std::string unpackDir() const;

    UpgradeHost &host_;
    CommandContext &ctx_;
    UpgradeRecord record_;
    UpgradeReporter report_;
    bool resumed_{false};
    bool fetched_{false};
    bool keeperHeld_{false};
    bool reboot_{false};
    // The failure a step ended with, for the failure report.
    struct Failure {
        std::optional<Error> err;
        std::int32_t code;
        std::string text;
    };
    std::optional<Failure> failure_;
    std::optional<VantorErrorCode> reported_;
};

// What a record found at start-up asks of the daemon.
enum class RecoveryAction {
    None,          // settled and sent, or not this daemon's to touch: nothing
    Publish,       // a verdict still to send
    Resume,        // nothing changed on the device yet: the run goes on (once the platform is reachable)
    Interrupted,   // ready.sh or the switch was cut short: the snapshot goes back
    FinishSwitch,  // switched: the switch is done again, then the probation
    Watch,         // on probation: the window goes on
    FinishRollback,
    ReleaseJudged,  // the daemon's own release, on probation: settled by reaching the platform
    Unsettled,      // the daemon's own upgrade, in the package watchdog's hands: other upgrades wait
};

RecoveryAction RecoveryFor(const UpgradeRecord &record);

}  // namespace vantor
