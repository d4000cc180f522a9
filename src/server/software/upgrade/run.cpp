#include "server/software/upgrade/run.hpp"

#include <filesystem>

#include "logger/logger.hpp"
#include "server/software/rollback.hpp"
#include "server/software/upgradeSteps.hpp"
#include "utils/installedVersions.hpp"
#include "utils/wallClock.hpp"

namespace vantor {

namespace {

void RemoveTree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

UpgradeRun::UpgradeRun(UpgradeHost &host, UpgradeRecord record)
    : host_(host),
      ctx_(host.UpgradeContext()),
      record_(std::move(record)),
      report_{ctx_, record_.messageId, record_.previousSoftwareType} {}

std::string UpgradeRun::installDir() const {
    return ctx_.installDir();
}
std::string UpgradeRun::downloadPath() const {
    return ctx_.DownloadPath();
}
std::string UpgradeRun::packageFile() const {
    return downloadPath() + "/" + record_.softwareType + ".zip";
}
std::string UpgradeRun::unpackDir() const {
    // The unpack directory is the ready script's directory for every type.
    return downloadPath() + "/" + record_.softwareType;
}

std::string UpgradeRun::stage() const {
    switch (record_.state) {
        case UpgradeState::Accepted:
            return "download";
        case UpgradeState::Downloading:
            return fetched_ ? "unzip" : "download";
        default:
            return "reset";
    }
}

void UpgradeRun::save() {
    if (auto r = WriteUpgradeRecord(UpgradeRecordPath(installDir()), record_); !r) {
        log::Error("write upgrade record failured, exception->", r.error());
    }
    host_.Keep(record_);
}

Result UpgradeRun::enter(UpgradeState next) {
    const std::string reached = stage();
    record_.entered = next == record_.state ? record_.entered + 1 : 1;
    record_.state = next;
    record_.published = false;
    if (next == UpgradeState::Failed) {
        // Its verdict is the failure report, sent once on the way in; the record
        // says so from the start, since nothing would send it again.
        if (failure_) {
            reported_ = report_.Failure(reached, failure_->err, failure_->code, failure_->text);
            record_.retMsg = failure_->text;
        }
        record_.published = true;
    }
    auto r = WriteUpgradeRecord(UpgradeRecordPath(installDir()), record_);
    if (!r) {
        log::Error("write upgrade record failured, exception->", r.error());
    }
    host_.Keep(record_);
    return r;
}

std::optional<VantorErrorCode> UpgradeRun::Begin() {
    record_.state = UpgradeState::Accepted;
    record_.entered = 0;
    // Nothing is fetched without a record to resume it from.
    if (auto r = enter(UpgradeState::Accepted); !r) {
        return report_.Failure("download", r.error(), kCodeDownloadDirFailed, r.error().message);
    }
    return go(step());
}

std::optional<VantorErrorCode> UpgradeRun::Resume() {
    resumed_ = true;
    if (record_.entered + 1 > kMaxStateEntries) {
        const std::string why = "upgrade " + record_.messageId + " was cut short in state \"" +
                                StateName(record_.state) + "\" " + std::to_string(record_.entered) +
                                " times; given up";
        failure_ = Failure{Error(ErrorCode::Generic, why), kCodeDownloadFailed, why};
        if (record_.state == UpgradeState::Unpacked || record_.state == UpgradeState::Snapshot) {
            failure_->code = kCodeReadyScriptFailed;
        }
        record_.retMsg = why;
        return go(UpgradeEvent::Exhausted);
    }
    (void)enter(record_.state);
    return go(step());
}

std::optional<VantorErrorCode> UpgradeRun::Advance(UpgradeEvent event) {
    return go(event);
}

std::optional<VantorErrorCode> UpgradeRun::go(UpgradeEvent event) {
    while (event != UpgradeEvent::Wait) {
        const UpgradeTransition *row = FindTransition(record_.state, event);
        if (row == nullptr) {
            log::Error("upgrade ", record_.messageId, " in state ", StateName(record_.state),
                       " failured, exception->no transition on ", EventName(event));
            break;
        }
        if (row->stage != nullptr) {
            report_.Progress(row->stage, row->detail);
        }
        if (row->to == record_.state) {
            event = step();  // a step of two halves (the package fetched, then unpacked)
            continue;
        }
        (void)enter(row->to);
        if (IsVerdict(record_.state)) {
            if (record_.state == UpgradeState::Healthy || record_.state == UpgradeState::RolledBack) {
                RemoveTree(SnapshotDir(installDir()));
            }
            if (record_.state != UpgradeState::Failed) {
                if (PublishVerdict(ctx_, record_, RunningType(host_.Selection().Get()))) {
                    record_.published = true;
                    save();
                }
            }
            break;
        }
        event = step();
    }
    if (keeperHeld_) {
        host_.ReleaseKeeper();
        keeperHeld_ = false;
    }
    if (reboot_) {
        reboot_ = false;
        (void)ctx_.shell.Run(VANTOR->StopFilePath);
    }
    return reported_;
}

UpgradeEvent UpgradeRun::step() {
    switch (record_.state) {
        case UpgradeState::Accepted:
            return accepted();
        case UpgradeState::Downloading:
            return downloading();
        case UpgradeState::Unpacked:
            return unpacked();
        case UpgradeState::Snapshot:
            return snapshot();
        case UpgradeState::Ready:
            return ready();
        case UpgradeState::Switched:
            return switched();
        case UpgradeState::RollingBack:
            return rollingBack();
        case UpgradeState::Probation:
        default:
            return UpgradeEvent::Wait;
    }
}

UpgradeEvent UpgradeRun::fail(std::optional<Error> err, std::int32_t code, const std::string &text) {
    failure_ = Failure{std::move(err), code, text};
    return UpgradeEvent::Failed;
}

UpgradeEvent UpgradeRun::accepted() {
    if (auto r = prepareDownloadArea(downloadPath()); !r) {
        return fail(r.error(), kCodeDownloadDirFailed, r.error().message);
    }
    return UpgradeEvent::Done;
}

bool UpgradeRun::packageAlreadyFetched() const {
    // Only a package whose digest is known can be told complete without fetching it.
    if (record_.sha256.empty() && !record_.manifest) {
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(packageFile(), ec)) {
        return false;
    }
    return checkPackage(packageFile(), PackageChecks{record_.sha256, record_.manifest}).has_value();
}

UpgradeEvent UpgradeRun::downloading() {
    if (!fetched_) {
        if (resumed_ && packageAlreadyFetched()) {
            fetched_ = true;
            return UpgradeEvent::Fetched;
        }
        // The whole download, a restart's resumption included, within
        // "downloadTimeout" of the command's arrival.
        HttpLimits limits = DownloadLimits();
        if (limits.deadline.count() > 0) {
            const auto deadline = std::chrono::ceil<std::chrono::seconds>(limits.deadline);
            const std::int64_t elapsed = std::max<std::int64_t>(0, WallClockUnixSeconds() - record_.received);
            if (elapsed >= deadline.count()) {
                const std::string text =
                    "download not finished within " + std::to_string(deadline.count()) + " s";
                return fail(Error(ErrorCode::TimedOut, text), kCodeDownloadFailed, text);
            }
            limits.deadline = std::chrono::seconds(deadline.count() - elapsed);
        }
        ProgressThrottle throttle;
        auto onProgress = [&](std::int64_t length, std::int64_t downLen) {
            if (auto per = throttle.Next(length, downLen)) {
                report_.Progress("download", std::to_string(*per));
            }
        };
        const PackageChecks checks{record_.sha256, record_.manifest};
        if (auto r = fetchPackage(record_.url, packageFile(), checks, onProgress, record_.size, limits); !r) {
            return fail(r.error(), kCodeDownloadFailed, r.error().message);
        }
        fetched_ = true;
        return UpgradeEvent::Fetched;
    }
    // What an interrupted unpacking left is no part of the package.
    RemoveTree(unpackDir());
    if (auto r = unpackPackage(packageFile(), unpackDir()); !r) {
        return fail(r.error(), kCodeUnzipFailed, r.error().message);
    }
    return UpgradeEvent::Done;
}

UpgradeEvent UpgradeRun::unpacked() {
    // Held until this run ends, switched or failed.
    host_.HoldKeeper();
    keeperHeld_ = true;
    return record_.softwareType == HVAC->Name ? UpgradeEvent::Done : UpgradeEvent::Skip;
}

UpgradeEvent UpgradeRun::snapshot() {
    // What the application is now, kept before its ready script may replace it;
    // also the way back from a ready script that a power cut interrupts.
    RemoveTree(SnapshotDir(installDir()));
    if (auto r = TakeSnapshot(ctx_.shell, installDir(), SnapshotDir(installDir()), ctx_.readyTimeout.Get());
        !r) {
        log::Error("snapshot of the application failured, exception->", r.error(),
                   " (the upgrade goes on without a way back)");
        record_.snapshot = false;
        return UpgradeEvent::Skip;
    }
    record_.snapshot = true;
    return UpgradeEvent::Done;
}

UpgradeEvent UpgradeRun::ready() {
    if (!keeperHeld_) {
        host_.HoldKeeper();
        keeperHeld_ = true;
    }
    const std::string readyLog = downloadPath() + "/" + record_.softwareType + ".ready.log";
    if (auto r = runReadyScript(ctx_.shell, unpackDir(), readyLog, ctx_.readyTimeout.Get()); !r) {
        // Nothing was switched: nothing to go back to.
        RemoveTree(SnapshotDir(installDir()));
        return fail(r.error(), kCodeReadyScriptFailed, r.error().message);
    }
    // The version is part of the switch: recorded before the platform hears of
    // it, so that a replay of this manifest is refused from then on. When it
    // cannot be, nothing is switched and what ran before goes back.
    if (record_.manifest) {
        const std::string file = InstalledVersionsPath(installDir());
        if (auto r = RecordInstalledVersion(file, record_.manifest->softwareType, record_.manifest->version);
            !r) {
            std::string text = "record installed version: " + r.error().message;
            log::Error("record installed version failured, exception->", r.error());
            if (record_.snapshot) {
                (void)ctx_.shell.Run(HVAC->StopFilePath);
                if (auto back = RestoreSnapshot(ctx_.shell, installDir(), SnapshotDir(installDir()),
                                                ctx_.readyTimeout.Get(), RestoreVersions::No);
                    !back) {
                    text += "; putting the application back failured: " + back.error().message;
                } else {
                    text += "; the application was put back";
                }
            }
            RemoveTree(SnapshotDir(installDir()));
            return fail(Error(ErrorCode::System, text), kCodeReadyScriptFailed, text);
        }
    }
    return UpgradeEvent::Done;
}

UpgradeEvent UpgradeRun::switched() {
    if (const Info *running = host_.Selection().Get()) {
        (void)ctx_.shell.Run(running->StopFilePath);
    }
    if (record_.softwareType == HVAC->Name) {
        host_.Selection().Set(HVAC);
        ctx_.setSoftwareType(HVAC->Name);
        (void)rewriteSoftwareType(ctx_.BaseConfigPath(), HVAC->Name);
    } else {
        // The device reboots into the new daemon once the record says what it
        // is to judge.
        host_.RestartPending();
        reboot_ = !resumed_;
    }
    return record_.probationSeconds > 0 ? UpgradeEvent::Done : UpgradeEvent::Skip;
}

UpgradeEvent UpgradeRun::rollingBack() {
    if (!record_.snapshot) {
        record_.retMsg += "; no snapshot to roll back to";
        return UpgradeEvent::Failed;
    }
    const std::string dir = installDir();
    (void)ctx_.shell.Run(HVAC->StopFilePath);
    if (auto r = RestoreSnapshot(ctx_.shell, dir, SnapshotDir(dir), ctx_.readyTimeout.Get()); !r) {
        log::Error("rollback failured, exception->", r.error());
        record_.retMsg += "; rollback failured: " + r.error().message;
        return UpgradeEvent::Failed;
    }
    ctx_.setSoftwareType(record_.previousSoftwareType);
    host_.Selection().Set(record_.previousSoftwareType == HVAC->Name ? HVAC : nullptr);
    log::Info("rolled back to ", record_.previousSoftwareType, " as before upgrade ", record_.messageId);
    return UpgradeEvent::Done;
}

RecoveryAction RecoveryFor(const UpgradeRecord &r) {
    const bool daemon = r.softwareType == VANTOR->Name;
    switch (r.state) {
        case UpgradeState::Accepted:
        case UpgradeState::Downloading:
        case UpgradeState::Unpacked:
        case UpgradeState::Snapshot:
            return RecoveryAction::Resume;
        case UpgradeState::Ready:
            return daemon ? RecoveryAction::Unsettled : RecoveryAction::Interrupted;
        case UpgradeState::Switched:
        case UpgradeState::Probation:
            if (daemon) return RecoveryAction::ReleaseJudged;
            return r.state == UpgradeState::Switched ? RecoveryAction::FinishSwitch : RecoveryAction::Watch;
        case UpgradeState::RollingBack:
            return daemon ? RecoveryAction::Unsettled : RecoveryAction::FinishRollback;
        case UpgradeState::Healthy:
        case UpgradeState::RolledBack:
        case UpgradeState::RollbackFailed:
        case UpgradeState::Failed:
            return r.published ? RecoveryAction::None : RecoveryAction::Publish;
    }
    return RecoveryAction::None;
}

}  // namespace vantor
