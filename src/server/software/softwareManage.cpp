#include "server/software/softwareManage.hpp"

#include "global/common.hpp"
#include "global/topicType.hpp"
#include "logger/logger.hpp"
#include "model/command.hpp"
#include "model/reset.hpp"
#include "model/software.hpp"
#include "model/upgradeProgress.hpp"
#include "server/software/upgradeSteps.hpp"

namespace vantor {

softwareManage Manager;

softwareManage::softwareManage(CommandContext &context, std::chrono::milliseconds period,
                               std::chrono::milliseconds startLimit)
    : ctx_(context), period_(period), startLimit_(startLimit) {}

softwareManage::~softwareManage() {
    // Only tests get here: the daemon's manager lives until the process ends.
    if (keeper_.joinable()) {
        keeper_.request_stop();
        sleepCv_.notify_all();
        keeper_.join();
    }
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
    IsInit = true;
    keeper_ = std::jthread([this](std::stop_token stop) { keep(stop); });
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
        if (SoftwareInfo.Get() != nullptr) {
            runTask();
        }
    }
}

void softwareManage::runTask() {
    const Info *info = SoftwareInfo.Get();
    if (info == nullptr) {
        return;
    }
    // A failed lookup gives empty text and so counts as "not running".
    auto pids = ctx_.shell.FindPids(info->Cmd);
    if (pids && !pids->empty()) {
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
    // to start it again, which also covers an application the lookup cannot see.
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
    const std::string readyLog = downloadPath + "/" + softwareType + ".ready.log";
    if (auto r = runReadyScript(ctx_.shell, unpackDir, readyLog, ctx_.readyTimeout.Get()); !r) {
        return fail(r.error(), kCodeReadyScriptFailed, r.error().message);
    }
    detail = "success";
    progress(kCodeSuccess, "");

    if (checks.manifest) {
        recordInstalledVersion(ctx_, *checks.manifest);
    }
    switchSoftware(ctx_, SoftwareInfo, softwareType);
    return std::nullopt;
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
