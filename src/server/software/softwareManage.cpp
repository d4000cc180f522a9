#include "server/software/softwareManage.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "global/common.hpp"
#include "global/topicType.hpp"
#include "logger/logger.hpp"
#include "model/command.hpp"
#include "model/reset.hpp"
#include "model/software.hpp"
#include "model/upgradeProgress.hpp"
#include "server/download/fileDownload.hpp"
#include "server/mqtt/client.hpp"
#include "utils/archive.hpp"
#include "utils/commonUtils.hpp"
#include "utils/jsonFileUtil.hpp"
#include "utils/packageCheck.hpp"

namespace vantor {

softwareManage Manager;

softwareManage::softwareManage(Shell &shell, std::chrono::milliseconds period)
    : shell_(shell), period_(period) {}

softwareManage::~softwareManage() {
    // Only tests get here: the daemon's manager lives until the process ends.
    if (keeper_.joinable()) {
        keeper_.request_stop();
        sleepCv_.notify_all();
        keeper_.join();
    }
}

void softwareManage::Open(WaitGroup &wg) {
    (void)wg;  // never lowered: the keeper runs for the life of the process
    if (IsInit) {
        return;
    }
    if (SoftwareType.Get() == HVAC->Name) {
        SoftwareInfo.store(HVAC);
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
        if (SoftwareInfo.load() != nullptr) {
            runTask();
        }
    }
}

void softwareManage::runTask() {
    const Info *info = SoftwareInfo.load();
    if (info == nullptr) {
        return;
    }
    // A failed lookup gives empty text and so counts as "not running".
    auto pids = shell_.FindPids(info->Cmd);
    if (pids && !pids->empty()) {
        return;
    }
    info = SoftwareInfo.load();
    {
        std::lock_guard lock(appFilesMu_);
        if (upgradeOwnsApp_) {
            return;  // an upgrade is replacing the application; the next pass looks again
        }
        keeperStarting_ = true;
    }
    auto started = shell_.Run(info->StartFilePath);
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

// Publishes through the current session. A command can only arrive through a
// session, and the session is in Proxy before it first connects, so "none" is a
// failure of the moment like any other publish error.
Result publish(std::string_view suffix, const std::string &payload) {
    auto session = Proxy.load();
    if (!session) {
        return MakeError(ErrorCode::Mqtt, kNoClient);
    }
    return session->Publish(MakeTopic(MacAddress.Get(), suffix), payload);
}

std::string runningTypeOf(const Info *selected) {
    return selected != nullptr ? selected->Name : VANTOR->Name;
}

// A software type becomes a file name in the download area: one plain name only.
bool isPlainName(const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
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
    const std::string ip = IP.Get();
    const std::string softwareType = runningTypeOf(SoftwareInfo.load());
    if (!content) {
        return std::nullopt;
    }
    Command cmd = ReadCommand(*content);
    const std::string messageId = cmd.Text("messageId");
    std::optional<VantorErrorCode> errCode;
    if (cmd.error) {
        errCode = NewError(cmd.error, kCodeBadPayload, cmd.error->message, messageId, TimestampNow());
    } else {
        auto reply = NewSoftware(kCodeSuccess, "", messageId, TimestampNow(), softwareType, ip);
        if (auto r = publish(kTopicSoftwareReply, ToJson(reply)); !r) {
            errCode = NewError(r.error(), kCodePublishFailed, r.error().message, messageId, TimestampNow());
        }
    }
    if (errCode) {
        auto failure = NewSoftware(errCode->ReplyBaseMsg.RetCode, errCode->ReplyBaseMsg.RetMsg, messageId,
                                   TimestampNow(), softwareType, ip);
        (void)publish(kTopicSoftwareReply, ToJson(failure));
    }
    return errCode;
}

std::optional<VantorErrorCode> softwareManage::ResetSoftware(const std::optional<std::string> &content) {
    Command cmd = ReadCommand(content.value_or(""));
    const std::string messageId = cmd.Text("messageId");
    const std::string softwareType = cmd.Text("softwareType");
    // The one failure reply, built from the error record on the way out.
    auto fail = [&](std::optional<Error> err, std::int32_t code, const std::string &text) {
        auto errCode = NewError(std::move(err), code, text, messageId, TimestampNow());
        auto reply =
            NewReset(errCode.ReplyBaseMsg.RetCode, errCode.ReplyBaseMsg.RetMsg, messageId, TimestampNow());
        (void)publish(kTopicResetReply, ToJson(reply));
        return std::optional<VantorErrorCode>(errCode);
    };
    if (cmd.error) {
        return fail(cmd.error, kCodeBadPayload, cmd.error->message);
    }
    if (softwareType == Box->Name || softwareType == VANTOR->Name) {
        // The answer is on its way before the device goes down.
        (void)publish(kTopicResetReply, ToJson(NewReset(kCodeSuccess, "", messageId, TimestampNow())));
        (void)shell_.Run(Box->StopFilePath);
        return std::nullopt;
    }
    auto pids = shell_.FindPids(getSoftwareCmd(softwareType));
    if (!pids) {
        return fail(pids.error(), kCodeResetFailed, pids.error().message);
    }
    if (pids->empty()) {
        return fail(std::nullopt, kCodeResetFailed, "pid not found");
    }
    // Without a selected application the process found can only be HVAC's, so
    // its own stop script serves.
    const Info *selected = SoftwareInfo.load();
    const std::string stop = selected != nullptr ? selected->StopFilePath : HVAC->StopFilePath;
    if (auto r = shell_.Run(stop); !r) {
        return fail(r.error(), kCodeResetFailed, r.error().message);
    }
    (void)publish(kTopicResetReply, ToJson(NewReset(kCodeSuccess, "", messageId, TimestampNow())));
    return std::nullopt;
}

std::optional<VantorErrorCode> softwareManage::UpdateSoftware(const std::optional<std::string> &content) {
    Command cmd = ReadCommand(content.value_or(""));
    const std::string messageId = cmd.Text("messageId");
    const std::string softwareType = cmd.Text("softwareType");
    const std::string downloadUrl = cmd.Text("software");
    const std::string expectedSha256 = cmd.Text("sha256");
    const std::string signature = cmd.Text("signature");
    const std::string oSoftwareType = runningTypeOf(SoftwareInfo.load());
    std::string stage = "download";
    std::string detail;

    auto progress = [&](std::int32_t code, const std::string &msg) {
        auto m = NewUpgradeProgress(code, msg, messageId, TimestampNow(), oSoftwareType, stage, detail);
        (void)publish(kTopicUpgradeProgress, ToJson(m));
    };
    // The one failure report, built from the error record on the way out.
    auto fail = [&](std::optional<Error> err, std::int32_t code, const std::string &text) {
        auto errCode = NewError(std::move(err), code, text, messageId, TimestampNow());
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

    // Every upgrade empties and fills the same download area: one at a time.
    std::lock_guard serial(upgradeMu_);

    const std::string downloadPath = PATH.Get() + "/download";
    auto exists = PathExists(downloadPath);
    if (!exists) {
        return fail(exists.error(), kCodeDownloadDirFailed, exists.error().message);
    }
    if (*exists) {
        std::error_code ignored;
        std::filesystem::remove_all(downloadPath, ignored);
    }
    if (::mkdir(downloadPath.c_str(), 0777) != 0) {
        auto err = SystemError("mkdir " + downloadPath).error();
        return fail(err, kCodeDownloadDirFailed, err.message);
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
    if (auto r = DownloadFile(downloadUrl, packageFile, onProgress); !r) {
        return fail(r.error(), kCodeDownloadFailed, r.error().message);
    }
    // Nothing of the package is unpacked or run before it is known to be the one
    // the platform meant.
    if (!expectedSha256.empty()) {
        if (auto r = CheckPackageSha256(packageFile, expectedSha256); !r) {
            return fail(r.error(), kCodeDownloadFailed, r.error().message);
        }
    }
    if (const std::string publicKey = UpgradePublicKey.Get(); !publicKey.empty()) {
        if (auto r = CheckPackageSignature(packageFile, signature, publicKey); !r) {
            return fail(r.error(), kCodeDownloadFailed, r.error().message);
        }
    }
    detail = "100";
    progress(kCodeSuccess, "");

    stage = "unzip";
    const std::string unpackDir = downloadPath + "/" + softwareType;
    auto unzipped = Unzip(packageFile, unpackDir);
    if (unzipped.error) {
        return fail(unzipped.error, kCodeUnzipFailed, unzipped.error->message);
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
    // The unpack directory is the ready script's directory for every type.
    const std::string readyScript = QuoteForShell(unpackDir + "/ready.sh");
    (void)shell_.Run("chmod +x " + readyScript);
    if (auto r = shell_.Run(readyScript); !r) {
        return fail(r.error(), kCodeReadyScriptFailed, r.error().message);
    }
    detail = "success";
    progress(kCodeSuccess, "");

    if (const Info *running = SoftwareInfo.load()) {
        (void)shell_.Run(running->StopFilePath);
    }
    if (softwareType == HVAC->Name) {
        SoftwareInfo.store(HVAC);
        SoftwareType.Set(HVAC->Name);
        const std::string configPath = PATH.Get() + "/baseconfig.json";
        auto map = ReadJson2Map(configPath);
        ConfigMap updated = map ? std::move(*map) : ConfigMap{};
        updated.insert_or_assign("softwareType", json::Value(SoftwareInfo.load()->Name));
        (void)WriteMap2File(configPath, updated);
    } else if (softwareType == VANTOR->Name) {
        (void)shell_.Run(VANTOR->StopFilePath);
    }
    return std::nullopt;
}

VantorErrorCode softwareManage::RefusePayload(CommandKind kind, const std::string &text) {
    auto errCode = NewError(Error(ErrorCode::Generic, text), kCodeBadPayload, text, "", TimestampNow());
    const auto &head = errCode.ReplyBaseMsg;
    switch (kind) {
        case CommandKind::SoftwareInfo:
            (void)publish(kTopicSoftwareReply,
                          ToJson(NewSoftware(head.RetCode, head.RetMsg, "", TimestampNow(),
                                             runningTypeOf(SoftwareInfo.load()), IP.Get())));
            break;
        case CommandKind::Reset:
            (void)publish(kTopicResetReply, ToJson(NewReset(head.RetCode, head.RetMsg, "", TimestampNow())));
            break;
        case CommandKind::Upgrade:
            (void)publish(kTopicUpgradeProgress,
                          ToJson(NewUpgradeProgress(head.RetCode, head.RetMsg, "", TimestampNow(),
                                                    runningTypeOf(SoftwareInfo.load()), "download", text)));
            break;
    }
    return errCode;
}

}  // namespace vantor
