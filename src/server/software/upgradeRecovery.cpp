// The software manager's side of the saved upgrade (upgrade/record.hpp): what
// a start finds and does about it, the keeper's passes over a probation, the
// verdicts still to send, and whether a new upgrade may start.
#include <algorithm>
#include <filesystem>

#include "logger/logger.hpp"
#include "server/software/softwareManage.hpp"
#include "server/software/upgrade/report.hpp"

namespace vantor {

std::optional<std::string> softwareManage::busy() const {
    std::lock_guard lock(recordMu_);
    if (!record_ || record_->Settled()) {
        return std::nullopt;
    }
    // The last upgrade's software is still being watched (its way back lies in
    // the download area this one would empty), or the last upgrade is not over.
    if (record_->Watching()) {
        return "busy: probation of " + record_->messageId + " running";
    }
    return "busy: upgrade " + record_->messageId + " is " + StateName(record_->state);
}

std::optional<UpgradeRecord> softwareManage::Record() const {
    std::lock_guard lock(recordMu_);
    return record_;
}

void softwareManage::Keep(const UpgradeRecord &record) {
    {
        std::lock_guard lock(recordMu_);
        record_ = record;
    }
    if (ctx_.recordChanged) {
        ctx_.recordChanged();
    }
}

void softwareManage::RestartPending() {
    std::lock_guard lock(recordMu_);
    restartPending_ = true;
}

void softwareManage::save(const UpgradeRecord &record) {
    if (auto r = WriteUpgradeRecord(UpgradeRecordPath(ctx_.installDir()), record); !r) {
        log::Error("write upgrade record failured, exception->", r.error());
    }
    Keep(record);
}

bool softwareManage::connected() const {
    return !ctx_.connected || ctx_.connected();
}

void softwareManage::publishPending() {
    auto record = Record();
    if (record && record->Settled() && !record->published &&
        PublishVerdict(ctx_, *record, RunningType(SoftwareInfo.Get()))) {
        record->published = true;
        save(*record);
    }
}

void softwareManage::Recover() {
    const std::string installDir = ctx_.installDir();
    auto loaded = LoadUpgradeRecord(installDir);
    if (!loaded) {
        log::Error("read upgrade record failured, exception->", loaded.error());
        return;
    }
    if (!*loaded) {
        return;
    }
    UpgradeRecord record = std::move(**loaded);
    // The daemon's package kept for the way back goes once its release is judged healthy.
    auto dropKeptPackage = [&](const UpgradeRecord &r) {
        if (r.softwareType == VANTOR->Name && r.state == UpgradeState::Healthy) {
            std::error_code ignored;
            std::filesystem::remove_all(installDir + "/rollback", ignored);
        }
    };
    switch (RecoveryFor(record)) {
        case RecoveryAction::None:
        case RecoveryAction::Publish:
            dropKeptPackage(record);
            Keep(record);
            return;
        case RecoveryAction::ReleaseJudged:
        case RecoveryAction::Unsettled:
            Keep(record);
            return;
        case RecoveryAction::Resume: {
            Keep(record);
            std::lock_guard lock(recordMu_);
            resumeWanted_ = true;
            return;
        }
        case RecoveryAction::Interrupted:
            record.retMsg = "the upgrade was interrupted in state \"" + std::string(StateName(record.state)) +
                            "\" (the device or the daemon restarted)";
            (void)UpgradeRun(*this, std::move(record)).Advance(UpgradeEvent::Interrupted);
            return;
        case RecoveryAction::FinishSwitch:
        case RecoveryAction::FinishRollback:
            (void)UpgradeRun(*this, std::move(record)).Resume();
            return;
        case RecoveryAction::Watch:
            // A device that rebooted meanwhile starts its application once more:
            // that is no crash, so the starts count afresh; the window goes on.
            record.starts = 0;
            if (record.entered + 1 > kMaxStateEntries) {
                record.retMsg =
                    "the daemon restarted " + std::to_string(record.entered) + " times during the probation";
                (void)UpgradeRun(*this, std::move(record)).Advance(UpgradeEvent::Exhausted);
                return;
            }
            ++record.entered;
            save(record);
            return;
    }
}

void softwareManage::resume(UpgradeRecord record) {
    resume_ = StoppableThread([this, record = std::move(record)](std::stop_token) mutable {
        std::lock_guard serial(upgradeMu_);
        (void)UpgradeRun(*this, std::move(record)).Resume();
    });
}

std::optional<ProbationStep> softwareManage::watchPass(bool running) {
    ProbationStep step;
    UpgradeRecord record;
    {
        std::lock_guard lock(recordMu_);
        if (!record_ || !record_->Watching() || record_->softwareType != HVAC->Name) {
            // A reset outside a probation has run its course once it is up again.
            if (CausedStop stopped = CausedStop::Stopped; running) {
                causedStop_.compare_exchange_strong(stopped, CausedStop::None);
            }
            return std::nullopt;
        }
        // A pass watches one keeper period, at least a second.
        const auto pass = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(period_));
        // A stop the daemon caused is no crash; one whose stop did not take
        // (found running afterwards) is forgotten.
        CausedStop caused = causedStop_.load();
        const bool stopped = !running && caused != CausedStop::None;
        if (stopped || (running && caused == CausedStop::Stopped)) {
            causedStop_.compare_exchange_strong(caused, CausedStop::None);
        }
        step = ProbationPass(*record_, running, pass, stopped);
        record = *record_;
    }
    switch (step) {
        case ProbationStep::Watch:
        case ProbationStep::Start:
            save(record);
            break;
        case ProbationStep::Healthy:
            (void)UpgradeRun(*this, std::move(record)).Advance(UpgradeEvent::Healthy);
            break;
        case ProbationStep::Unhealthy:
            record.retMsg = UnhealthyText(record);
            log::Error("probation of upgrade ", record.messageId, " failured, exception->", record.retMsg);
            (void)UpgradeRun(*this, std::move(record)).Advance(UpgradeEvent::Unhealthy);
            break;
    }
    return step;
}

void softwareManage::tendRecord() {
    std::optional<UpgradeRecord> record = Record();
    if (!record) {
        return;
    }
    bool resumeNow = false;
    {
        std::lock_guard lock(recordMu_);
        resumeNow = resumeWanted_;
    }
    if (resumeNow) {
        // Its progress and its verdict must reach the platform.
        if (connected() && !resume_.Started()) {
            {
                std::lock_guard lock(recordMu_);
                resumeWanted_ = false;
            }
            resume(std::move(*record));
        }
        return;
    }
    if (record->softwareType == VANTOR->Name &&
        (record->state == UpgradeState::Probation || record->state == UpgradeState::Switched)) {
        {
            std::lock_guard lock(recordMu_);
            if (restartPending_) {
                return;  // the release on probation is not this daemon
            }
        }
        // The daemon's own release is healthy once it reaches the platform: the
        // verdict going out is the proof. Until then the record stays as it
        // is, for the package's watchdog to judge.
        UpgradeRecord healthy = *record;
        healthy.state = FindTransition(UpgradeState::Probation, UpgradeEvent::Healthy)->to;
        healthy.entered = 1;
        healthy.retMsg.clear();
        if (!PublishVerdict(ctx_, healthy, RunningType(SoftwareInfo.Get()))) {
            return;
        }
        healthy.published = true;
        save(healthy);
        std::error_code ignored;
        std::filesystem::remove_all(ctx_.installDir() + "/rollback", ignored);
        return;
    }
    publishPending();
}

}  // namespace vantor
