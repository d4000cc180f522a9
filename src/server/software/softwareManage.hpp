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
#include "utils/stoppableThread.hpp"

namespace vantor {

class softwareManage {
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
    // "hvac", takes up a probation left by the last run and starts the keeper
    // thread. A second Open does nothing.
    void Open();
    // Stops the keeper: at once between passes, after its command within a
    // pass (the start script's limit); waits at most `grace`, true when ended.
    bool Stop(std::chrono::milliseconds grace);

    // What the keeper does every period: runTask when an application is selected,
    // then the probation's verdict when one is due or waits to be published.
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

    // The upgrade whose software is on probation, or whose verdict still waits to
    // be published; none otherwise.
    std::optional<ProbationRecord> Probation() const;
    // Takes up the probation recorded in probation.json, as after a restart
    // (Open does it): the window goes on where it was, the starts count afresh.
    void ResumeProbation();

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

    // Probation (probation.hpp). The keeper watches and settles it; an upgrade
    // begins it and is refused while it runs; Open resumes it after a restart.
    std::optional<ProbationStep> watchPass(bool running);
    void tendProbation();
    void beginProbation(ProbationRecord record);
    void rollBack(ProbationRecord record, const std::string &why);
    // Records the verdict and publishes it; the record goes once it is out.
    void settle(ProbationRecord record, const char *state, const std::string &why);
    bool publishVerdict(const ProbationRecord &record);
    void keepProbation(const std::optional<ProbationRecord> &record);

    CommandContext &ctx_;
    // Guards probation_ and restartPending_; never held across a command or a publication.
    mutable std::mutex probationMu_;
    std::optional<ProbationRecord> probation_;
    // probation_ is the daemon's own new release, which only the daemon that
    // starts after the reboot may judge.
    bool restartPending_{false};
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
};

// Which download percentages an upgrade reports: the first once 15 is reached,
// then each one at least 15 points above the last reported, and every call at
// 100 or more. Nothing without an announced length.
class ProgressThrottle {
public:
    // The percentage to publish for this call, if any.
    std::optional<std::int64_t> Next(std::int64_t length, std::int64_t downLen);

private:
    std::int64_t currentPer_{0};
};

}  // namespace vantor
