#include "server/software/softwareManage.hpp"

#include <algorithm>
#include <filesystem>

#include "global/common.hpp"
#include "global/topicType.hpp"
#include "logger/logger.hpp"
#include "model/command.hpp"
#include "model/reset.hpp"
#include "model/software.hpp"
#include "model/upgradeHealth.hpp"
#include "model/upgradeProgress.hpp"
#include "server/software/rollback.hpp"
#include "server/software/upgradeSteps.hpp"

namespace vantor {

softwareManage::softwareManage(CommandContext &context, std::chrono::milliseconds period,
                               std::chrono::milliseconds startLimit)
    : ctx_(context), period_(period), startLimit_(startLimit) {}

softwareManage::~softwareManage() {
    (void)Stop(std::chrono::hours(1));
}

bool softwareManage::Stop(std::chrono::milliseconds grace) {
    return keeper_.Stop(grace);
}

void softwareManage::Open() {
    if (IsInit) {
        return;
    }
    // Once, before any lookup: the keeper's and the reset command's.
    ctx_.shell.ChooseProcessList();
    if (SoftwareType.Get() == HVAC->Name) {
        SoftwareInfo.Set(HVAC);
    }
    ResumeProbation();
    IsInit = true;
    keeper_ = StoppableThread([this](std::stop_token stop) { keep(stop); });
}

void softwareManage::keep(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(sleepMu_);
            sleepCv_.wait_for(lock, stop, period_, [] { return false; });
        }
        if (stop.stop_requested()) {
            return;
        }
        KeeperPass();
    }
}

void softwareManage::KeeperPass() {
    if (SoftwareInfo.Get() != nullptr) {
        runTask();
    }
    tendProbation();
}

void softwareManage::runTask() {
    const Info *info = SoftwareInfo.Get();
    if (info == nullptr) {
        return;
    }
    // A failed lookup gives empty text and so counts as "not running".
    auto pids = ctx_.shell.FindPids(info->Cmd);
    const bool running = pids && !pids->empty();
    if (watchPass(running) == ProbationStep::Unhealthy) {
        return;  // rolled back, or tried to: the next pass starts what is selected now
    }
    if (running) {
        return;
    }
    info = SoftwareInfo.Get();
    {
        std::lock_guard lock(appFilesMu_);
        if (upgradeOwnsApp_) {
            return;  // an upgrade is replacing the application; the next pass looks again
        }
        keeperStarting_ = true;
    }
    // A start script that does not return may be the application itself, run in
    // the foreground: it is left running, and while it lives the runner refuses
    // to start it again. With the application missing, one still running is hung.
    ctx_.shell.EndLeftRunning(info->StartFilePath);
    auto started = ctx_.shell.RunWithLimits(info->StartFilePath,
                                            CommandLimits{.limit = startLimit_, .leaveRunning = true});
    {
        std::lock_guard lock(appFilesMu_);
        keeperStarting_ = false;
    }
    appFilesCv_.notify_all();
    if (started) {
        return;
    }
    const std::string &text = started.error().message;
    if (text == LastError) {
        return;
    }
    LastError = text;
    log::Error("run software failure, exception->", text);
}

void softwareManage::holdKeeper() {
    std::unique_lock lock(appFilesMu_);
    upgradeOwnsApp_ = true;
    appFilesCv_.wait(lock, [&] { return !keeperStarting_; });
}

void softwareManage::releaseKeeper() {
    std::lock_guard lock(appFilesMu_);
    upgradeOwnsApp_ = false;
}

namespace {

std::string runningTypeOf(const Info *selected) {
    return selected != nullptr ? selected->Name : VANTOR->Name;
}

}  // namespace

std::optional<std::int64_t> ProgressThrottle::Next(std::int64_t length, std::int64_t downLen) {
    // Without an announced length there is no percentage to form.
    if (length <= 0) {
        return std::nullopt;
    }
    std::int64_t tmpPer = downLen * 100 / length;
    if (tmpPer < 100 && tmpPer < currentPer_ + 15) {
        return std::nullopt;
    }
    currentPer_ = tmpPer;
    return tmpPer;
}

std::optional<VantorErrorCode> softwareManage::ReplySoftwareInfo(const std::optional<std::string> &content) {
    const std::string ip = ctx_.ip();
    const std::string softwareType = runningTypeOf(SoftwareInfo.Get());
    if (!content) {
        return std::nullopt;
    }
    Command cmd = ReadCommand(*content);
    const std::string messageId = cmd.Text("messageId");
    std::optional<VantorErrorCode> errCode;
    if (cmd.error) {
        errCode = NewError(cmd.error, kCodeBadPayload, cmd.error->message, messageId, ctx_.timestamp());
    } else {
        auto reply = NewSoftware(kCodeSuccess, "", messageId, ctx_.timestamp(), softwareType, ip);
        if (auto r = ctx_.Reply(kTopicSoftwareReply, ToJson(reply)); !r) {
            errCode = NewError(r.error(), kCodePublishFailed, r.error().message, messageId, ctx_.timestamp());
        }
    }
    if (errCode) {
        auto failure = NewSoftware(errCode->ReplyBaseMsg.RetCode, errCode->ReplyBaseMsg.RetMsg, messageId,
                                   ctx_.timestamp(), softwareType, ip);
        (void)ctx_.Reply(kTopicSoftwareReply, ToJson(failure));
    }
    return errCode;
}

std::optional<VantorErrorCode> softwareManage::ResetSoftware(const std::optional<std::string> &content) {
    Command cmd = ReadCommand(content.value_or(""));
    const std::string messageId = cmd.Text("messageId");
    const std::string softwareType = cmd.Text("softwareType");
    // The one failure reply, built from the error record on the way out.
    auto fail = [&](std::optional<Error> err, std::int32_t code, const std::string &text) {
        auto errCode = NewError(std::move(err), code, text, messageId, ctx_.timestamp());
        auto reply =
            NewReset(errCode.ReplyBaseMsg.RetCode, errCode.ReplyBaseMsg.RetMsg, messageId, ctx_.timestamp());
        (void)ctx_.Reply(kTopicResetReply, ToJson(reply));
        return std::optional<VantorErrorCode>(errCode);
    };
    if (cmd.error) {
        return fail(cmd.error, kCodeBadPayload, cmd.error->message);
    }
    Shell &shell = ctx_.shell;
    if (softwareType == Box->Name || softwareType == VANTOR->Name) {
        // The answer is on its way before the device goes down.
        (void)ctx_.Reply(kTopicResetReply, ToJson(NewReset(kCodeSuccess, "", messageId, ctx_.timestamp())));
        (void)shell.Run(Box->StopFilePath);
        return std::nullopt;
    }
    auto pids = shell.FindPids(getSoftwareCmd(softwareType));
    if (!pids) {
        return fail(pids.error(), kCodeResetFailed, pids.error().message);
    }
    if (pids->empty()) {
        return fail(std::nullopt, kCodeResetFailed, "pid not found");
    }
    // Without a selected application the process found can only be HVAC's, so
    // its own stop script serves.
    const Info *selected = SoftwareInfo.Get();
    const std::string stop = selected != nullptr ? selected->StopFilePath : HVAC->StopFilePath;
    if (auto r = shell.Run(stop); !r) {
        return fail(r.error(), kCodeResetFailed, r.error().message);
    }
    (void)ctx_.Reply(kTopicResetReply, ToJson(NewReset(kCodeSuccess, "", messageId, ctx_.timestamp())));
    return std::nullopt;
}

std::optional<VantorErrorCode> softwareManage::UpdateSoftware(const std::optional<std::string> &content) {
    Command cmd = ReadCommand(content.value_or(""));
    const std::string messageId = cmd.Text("messageId");
    const std::string softwareType = cmd.Text("softwareType");
    const std::string downloadUrl = cmd.Text("software");
    PackageChecks checks{cmd.Text("sha256"), std::nullopt};
    const std::string oSoftwareType = runningTypeOf(SoftwareInfo.Get());
    std::string stage = "download";
    std::string detail;

    auto progress = [&](std::int32_t code, const std::string &msg) {
        auto m = NewUpgradeProgress(code, msg, messageId, ctx_.timestamp(), oSoftwareType, stage, detail);
        (void)ctx_.Reply(kTopicUpgradeProgress, ToJson(m));
    };
    // The one failure report, built from the error record on the way out.
    auto fail = [&](std::optional<Error> err, std::int32_t code, const std::string &text) {
        auto errCode = NewError(std::move(err), code, text, messageId, ctx_.timestamp());
        detail = errCode.ErrorText();
        progress(errCode.ReplyBaseMsg.RetCode, errCode.ReplyBaseMsg.RetMsg);
        return std::optional<VantorErrorCode>(errCode);
    };

    if (cmd.error) {
        return fail(cmd.error, kCodeBadPayload, cmd.error->message);
    }
    if (!isPlainName(softwareType)) {
        return fail(Error(ErrorCode::Generic, "invalid softwareType"), kCodeDownloadDirFailed,
                    "invalid softwareType");
    }
    const auto size = ParsePackageSize(cmd.Text("size"));
    if (!size) {
        return fail(size.error(), kCodeDownloadFailed, size.error().message);
    }

    // Every upgrade empties and fills the same download area: one at a time.
    std::lock_guard serial(upgradeMu_);

    // The last upgrade's software is still being watched, and its way back
    // lies in the download area this one would empty.
    if (auto watched = Probation(); watched && watched->Watching()) {
        const std::string busy = "busy: probation of " + watched->messageId + " running";
        return fail(Error(ErrorCode::Generic, busy), kCodeBusy, busy);
    }

    // A manifest that cannot allow this upgrade is refused before anything is fetched.
    auto manifest = checkManifest(ctx_, cmd, softwareType);
    if (!manifest) {
        return fail(manifest.error(), kCodeDownloadFailed, manifest.error().message);
    }
    checks.manifest = std::move(*manifest);
    // A signed size is the one that bounds the download; an unsigned one that
    // contradicts it is no package of this manifest.
    std::optional<std::int64_t> packageSize = *size;
    if (checks.manifest && checks.manifest->size) {
        if (packageSize && *packageSize != *checks.manifest->size) {
            Error err(ErrorCode::Generic, "manifest: size " + std::to_string(*packageSize) +
                                              " of the command differs from the manifest's " +
                                              std::to_string(*checks.manifest->size));
            return fail(err, kCodeDownloadFailed, err.message);
        }
        packageSize = checks.manifest->size;
    }

    const std::string downloadPath = ctx_.DownloadPath();
    if (auto r = prepareDownloadArea(downloadPath); !r) {
        return fail(r.error(), kCodeDownloadDirFailed, r.error().message);
    }
    detail = "0";
    progress(kCodeSuccess, "");

    const std::string packageFile = downloadPath + "/" + softwareType + ".zip";
    ProgressThrottle throttle;
    auto onProgress = [&](std::int64_t length, std::int64_t downLen) {
        if (auto per = throttle.Next(length, downLen)) {
            detail = std::to_string(*per);
            progress(kCodeSuccess, "");
        }
    };
    if (auto r = fetchPackage(downloadUrl, packageFile, checks, onProgress, packageSize); !r) {
        return fail(r.error(), kCodeDownloadFailed, r.error().message);
    }
    detail = "100";
    progress(kCodeSuccess, "");

    stage = "unzip";
    // The unpack directory is the ready script's directory for every type.
    const std::string unpackDir = downloadPath + "/" + softwareType;
    if (auto r = unpackPackage(packageFile, unpackDir); !r) {
        return fail(r.error(), kCodeUnzipFailed, r.error().message);
    }
    detail = "success";
    progress(kCodeSuccess, "");

    stage = "reset";
    // Held until this upgrade ends, switched or failed.
    holdKeeper();
    struct KeeperRelease {
        softwareManage *m;
        ~KeeperRelease() { m->releaseKeeper(); }
    } keeperRelease{this};
    // What the application is now, kept before its ready script may replace it.
    const std::chrono::seconds probationLength = ctx_.probation.Get();
    const std::string installDir = ctx_.installDir();
    bool snapshot = false;
    if (softwareType == HVAC->Name && probationLength.count() > 0) {
        if (auto r = TakeSnapshot(ctx_.shell, installDir, SnapshotDir(installDir), ctx_.readyTimeout.Get());
            r) {
            snapshot = true;
        } else {
            log::Error("snapshot of the application failured, exception->", r.error(),
                       " (the upgrade goes on without a way back)");
        }
    }
    const std::string readyLog = downloadPath + "/" + softwareType + ".ready.log";
    if (auto r = runReadyScript(ctx_.shell, unpackDir, readyLog, ctx_.readyTimeout.Get()); !r) {
        // Nothing was switched: nothing to go back to.
        std::error_code ignored;
        std::filesystem::remove_all(SnapshotDir(installDir), ignored);
        return fail(r.error(), kCodeReadyScriptFailed, r.error().message);
    }
    // Recorded before the platform hears of it: a replay of this manifest
    // is refused from the moment the switch is reported.
    if (checks.manifest) {
        recordInstalledVersion(ctx_, *checks.manifest);
    }
    detail = "success";
    progress(kCodeSuccess, "");

    ProbationRecord record;
    record.messageId = messageId;
    record.softwareType = softwareType;
    record.previousSoftwareType = oSoftwareType;
    record.probationSeconds = probationLength.count();
    record.snapshot = snapshot;
    if (softwareType == VANTOR->Name && probationLength.count() > 0) {
        // For the daemon that starts after the reboot: it settles the probation
        // once it reaches the platform, the package's watchdog if it does not.
        // This one only refuses other upgrades until then.
        if (auto r = WriteProbation(ProbationPath(installDir), record); !r) {
            log::Error("write probation failured, exception->", r.error());
        }
        std::lock_guard lock(probationMu_);
        probation_ = record;
        restartPending_ = true;
    }
    switchSoftware(ctx_, SoftwareInfo, softwareType);
    if (softwareType == HVAC->Name) {
        beginProbation(std::move(record));
    }
    return std::nullopt;
}

std::optional<ProbationRecord> softwareManage::Probation() const {
    std::lock_guard lock(probationMu_);
    return probation_;
}

void softwareManage::keepProbation(const std::optional<ProbationRecord> &record) {
    const std::string file = ProbationPath(ctx_.installDir());
    auto r = record ? WriteProbation(file, *record) : RemoveProbation(file);
    if (!r) {
        log::Error("write probation failured, exception->", r.error());
    }
}

void softwareManage::ResumeProbation() {
    auto record = ReadProbation(ProbationPath(ctx_.installDir()));
    if (!record) {
        log::Error("read probation failured, exception->", record.error());
        return;
    }
    if (!*record) {
        // The package an upgrade of the daemon kept for its probation, left
        // behind by one without (probationSeconds 0) or by an interrupted one.
        std::error_code ignored;
        std::filesystem::remove_all(ctx_.installDir() + "/rollback", ignored);
        return;
    }
    // A device that rebooted meanwhile starts its application once more: that
    // is no crash, so the starts count afresh; the window goes on where it was.
    (*record)->starts = 0;
    std::lock_guard lock(probationMu_);
    probation_ = std::move(*record);
}

void softwareManage::beginProbation(ProbationRecord record) {
    if (auto pending = Probation(); pending && !pending->Watching() && publishVerdict(*pending)) {
        std::lock_guard lock(probationMu_);
        probation_.reset();
    }
    if (record.probationSeconds <= 0) {
        settle(std::move(record), kHealthHealthy, "");
        return;
    }
    {
        std::lock_guard lock(probationMu_);
        probation_ = record;
    }
    keepProbation(record);
}

std::optional<ProbationStep> softwareManage::watchPass(bool running) {
    ProbationStep step;
    ProbationRecord record;
    {
        std::lock_guard lock(probationMu_);
        if (!probation_ || !probation_->Watching() || probation_->softwareType != HVAC->Name) {
            return std::nullopt;
        }
        // A pass watches one keeper period, at least a second.
        const auto pass = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(period_));
        step = ProbationPass(*probation_, running, pass);
        record = *probation_;
    }
    switch (step) {
        case ProbationStep::Watch:
        case ProbationStep::Start:
            keepProbation(record);
            break;
        case ProbationStep::Healthy: {
            std::error_code ignored;
            std::filesystem::remove_all(SnapshotDir(ctx_.installDir()), ignored);
            settle(std::move(record), kHealthHealthy, "");
            break;
        }
        case ProbationStep::Unhealthy:
            rollBack(std::move(record), UnhealthyText(record));
            break;
    }
    return step;
}

void softwareManage::rollBack(ProbationRecord record, const std::string &why) {
    log::Error("probation of upgrade ", record.messageId, " failured, exception->", why);
    if (!record.snapshot) {
        settle(std::move(record), kHealthRollbackFailed, why + "; no snapshot to roll back to");
        return;
    }
    const std::string installDir = ctx_.installDir();
    (void)ctx_.shell.Run(HVAC->StopFilePath);
    if (auto r = RestoreSnapshot(ctx_.shell, installDir, SnapshotDir(installDir), ctx_.readyTimeout.Get());
        !r) {
        log::Error("rollback failured, exception->", r.error());
        settle(std::move(record), kHealthRollbackFailed, why + "; rollback failured: " + r.error().message);
        return;
    }
    ctx_.setSoftwareType(record.previousSoftwareType);
    SoftwareInfo.Set(record.previousSoftwareType == HVAC->Name ? HVAC : nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(SnapshotDir(installDir), ignored);
    log::Info("rolled back to ", record.previousSoftwareType, " as before upgrade ", record.messageId);
    settle(std::move(record), kHealthRolledBack, why);
}

void softwareManage::settle(ProbationRecord record, const char *state, const std::string &why) {
    record.state = state;
    record.retMsg = why;
    {
        std::lock_guard lock(probationMu_);
        probation_ = record;
    }
    // Kept until it is out, across a restart too.
    keepProbation(record);
    if (publishVerdict(record)) {
        {
            std::lock_guard lock(probationMu_);
            probation_.reset();
        }
        keepProbation(std::nullopt);
    }
}

bool softwareManage::publishVerdict(const ProbationRecord &record) {
    std::int32_t code = kCodeSuccess;
    if (record.state == kHealthRolledBack) {
        code = kCodeRolledBack;
    } else if (record.state != kHealthHealthy) {
        code = kCodeRollbackFailed;
    }
    auto verdict = NewUpgradeHealth(code, record.retMsg, record.messageId, ctx_.timestamp(),
                                    runningTypeOf(SoftwareInfo.Get()), record.state);
    return ctx_.Reply(kTopicUpgradeHealth, ToJson(verdict)).has_value();
}

void softwareManage::tendProbation() {
    std::optional<ProbationRecord> record = Probation();
    if (!record) {
        return;
    }
    if (record->Watching()) {
        if (record->softwareType != VANTOR->Name) {
            return;  // the application's watch is runTask's
        }
        {
            std::lock_guard lock(probationMu_);
            if (restartPending_) {
                return;  // the release on probation is not this daemon
            }
        }
        // The daemon's own release is healthy once it reaches the platform: the
        // verdict going out is the proof. Until then the record stays as it
        // is, for the package's watchdog to judge.
        ProbationRecord healthy = *record;
        healthy.state = kHealthHealthy;
        healthy.retMsg.clear();
        if (!publishVerdict(healthy)) {
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(ctx_.installDir() + "/rollback", ignored);
    } else if (!publishVerdict(*record)) {
        return;
    }
    {
        std::lock_guard lock(probationMu_);
        probation_.reset();
    }
    keepProbation(std::nullopt);
}

VantorErrorCode softwareManage::RefusePayload(const CommandRow &command, const std::string &text) {
    return RefuseCommand(command, kCodeBadPayload, text, "");
}

VantorErrorCode softwareManage::RefuseCommand(const CommandRow &command, std::int32_t code,
                                              const std::string &text, const std::string &messageId) {
    auto errCode = NewError(Error(ErrorCode::Generic, text), code, text, messageId, ctx_.timestamp());
    ReplyBaseMsg head = errCode.ReplyBaseMsg;
    head.Timestamp = ctx_.timestamp();
    const RefusalFacts facts{runningTypeOf(SoftwareInfo.Get()), ctx_.ip(), text};
    (void)ctx_.Reply(command.replyTopic, command.refusal(head, facts));
    return errCode;
}

}  // namespace vantor
