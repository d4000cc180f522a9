// The software manager: which application is selected, the keeper that keeps it
// running, and the handlers of the platform's commands.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "global/errorCode.hpp"
#include "server/software/commands.hpp"
#include "server/software/context.hpp"
#include "server/software/probation.hpp"
#include "server/software/softwareInfo.hpp"
#include "server/software/upgrade/run.hpp"
#include "utils/stoppableThread.hpp"

namespace vantor {

class softwareManage : private UpgradeHost {
public:
    // The handlers and the keeper reach the world through `context`, which must
    // outlive the manager; `period` is the keeper's pause and `startLimit` how
    // long it waits for the start script. The daemon's manager has the
    // daemon's context, 10 s and kCommandLimit.
    explicit softwareManage(CommandContext &context,
                            std::chrono::milliseconds period = std::chrono::seconds(10),
                            std::chrono::milliseconds startLimit = kCommandLimit);
    ~softwareManage();
    softwareManage(const softwareManage &) = delete;
    softwareManage &operator=(const softwareManage &) = delete;

    // Settles how the shell lists processes, selects HVAC when SoftwareType is
    // "hvac", takes up the upgrade record left by the last run (Recover) and
    // starts the keeper thread. A second Open does nothing.
    void Open();
    // Stops the keeper: at once between passes, after its command within a
    // pass (the start script's limit); waits at most `grace`, true when ended.
    bool Stop(std::chrono::milliseconds grace);

    // What the keeper does every period: runTask when an application is selected,
    // then the upgrade record: a verdict that waits to be published, the
    // daemon's own release judged, an interrupted download resumed once the
    // platform can hear of it.
    void KeeperPass();

    // One keeper pass: start the selected application when its process is missing.
    // Consecutive failures with the same text are logged once. A start script
    // still running at `startLimit` is left running (it may be the application,
    // started in the foreground) and is not run again while it lives.
    void runTask();

    // The platform's commands, run on the dispatcher's workers. Each answers on its
    // reply topic through the context's publisher and gives the failure it
    // reported, if any. `content` is the raw payload. An info command without
    // one (none, as distinct from empty) gets no answer; the others read none
    // as an empty payload, which is answered -1.
    std::optional<VantorErrorCode> ReplySoftwareInfo(const std::optional<std::string> &content);
    std::optional<VantorErrorCode> ResetSoftware(const std::optional<std::string> &content);
    std::optional<VantorErrorCode> UpdateSoftware(const std::optional<std::string> &content);

    // Answers a command whose payload is not read at all (too large): -1 with
    // `text` on the row's reply topic, in the row's reply record.
    VantorErrorCode RefusePayload(const CommandRow &command, const std::string &text);
    // Answers a command that is not run: `code` and `text` with the command's
    // `messageId` on the row's reply topic, in the row's reply record (an
    // upgrade's at stage "download", `text` as its detail).
    VantorErrorCode RefuseCommand(const CommandRow &command, std::int32_t code, const std::string &text,
                                  const std::string &messageId);

    // What the handlers reach the world through; a command handled outside this
    // class takes it from here.
    CommandContext &Context() const { return ctx_; }

    // The selected application: none (the supervisor alone) or HVAC.
    Guarded<const Info *> SoftwareInfo{nullptr};

    // The last upgrade's record, as saved in upgrade.json; none before the first.
    std::optional<UpgradeRecord> Record() const;
    // Takes up the record the last run left, as after a restart (Open does it):
    // a download goes on (from the keeper, once the platform is reachable), an
    // interrupted ready.sh or rollback is undone or finished now, a probation's
    // window goes on where it was with the starts counted afresh. The daemon's
    // own upgrade before its reboot is the package watchdog's.
    void Recover();

    // Text of the last start failure the keeper logged (keeper thread only).
    std::string LastError;
    bool IsInit{false};

private:
    void keep(std::stop_token stop);
    // From the moment an upgrade's ready script may replace the application's
    // files until the upgrade has finished, the keeper starts nothing; an
    // upgrade waits for a start already under way before it goes on.
    void holdKeeper();
    void releaseKeeper();

    // UpgradeHost: what an upgrade run reaches of the manager.
    CommandContext &UpgradeContext() override { return ctx_; }
    Guarded<const Info *> &Selection() override { return SoftwareInfo; }
    void HoldKeeper() override { holdKeeper(); }
    void ReleaseKeeper() override { releaseKeeper(); }
    void Keep(const UpgradeRecord &record) override;
    void RestartPending() override;

    // Probation (probation.hpp): the keeper watches the application's and
    // settles the daemon's own release once it reaches the platform.
    std::optional<ProbationStep> watchPass(bool running);
    void tendRecord();
    // Why a new upgrade cannot start now, if it cannot.
    std::optional<std::string> busy() const;
    // An earlier verdict still to send goes out before its record is replaced.
    void publishPending();
    // Saves a record changed outside a run (the keeper's passes).
    void save(const UpgradeRecord &record);
    bool connected() const;
    void resume(UpgradeRecord record);

    CommandContext &ctx_;
    // Guards record_, restartPending_ and resumeWanted_; never held across a
    // command or a publication.
    mutable std::mutex recordMu_;
    std::optional<UpgradeRecord> record_;
    // record_ is the daemon's own new release, which only the daemon that
    // starts after the reboot may judge.
    bool restartPending_{false};
    // record_ is a download cut short by a restart, to go on once connected.
    bool resumeWanted_{false};
    // A reset command stopped the application (Stopping while its stop
    // script runs, then Stopped): the probation's next missing pass is no crash.
    enum class CausedStop { None, Stopping, Stopped };
    std::atomic<CausedStop> causedStop_{CausedStop::None};
    std::mutex upgradeMu_;   // held by a whole upgrade: they share the download area
    std::mutex appFilesMu_;  // guards upgradeOwnsApp_ and keeperStarting_; never held across a command
    std::condition_variable appFilesCv_;
    bool upgradeOwnsApp_{false};
    bool keeperStarting_{false};
    std::chrono::milliseconds period_;
    std::chrono::milliseconds startLimit_;
    std::mutex sleepMu_;
    std::condition_variable_any sleepCv_;
    StoppableThread keeper_;
    StoppableThread resume_;  // the resumed upgrade, at most one per start
};

}  // namespace vantor
