#include "server/software/softwareManage.hpp"

#include "global/common.hpp"
#include "global/topicType.hpp"
#include "model/command.hpp"
#include "model/reset.hpp"
#include "model/software.hpp"
#include "server/software/upgrade/admission.hpp"
#include "server/software/upgrade/report.hpp"
#include "utils/wallClock.hpp"

namespace vantor {

softwareManage::softwareManage(CommandContext &context, std::chrono::milliseconds period,
                               std::chrono::milliseconds startLimit)
    : ctx_(context), period_(period), startLimit_(startLimit) {}

softwareManage::~softwareManage() {
    (void)Stop(std::chrono::hours(1));
}

bool softwareManage::Stop(std::chrono::milliseconds grace) {
    const bool keeperEnded = keeper_.Stop(grace);
    // A resumed upgrade is not cut short (its commands have their own limits);
    // it is waited for as long as the stop allows.
    return resume_.Stop(grace) && keeperEnded;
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
    Recover();
    IsInit = true;
    keeper_ = StoppableThread([this](std::stop_token stop) { keep(stop); });
}

std::optional<VantorErrorCode> softwareManage::ReplySoftwareInfo(const std::optional<std::string> &content) {
    const std::string ip = ctx_.ip();
    const std::string softwareType = RunningType(SoftwareInfo.Get());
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
    // Stopped on the platform's word: a probation does not count it a crash.
    causedStop_ = CausedStop::Stopping;
    if (auto r = shell.Run(stop); !r) {
        causedStop_ = CausedStop::None;
        return fail(r.error(), kCodeResetFailed, r.error().message);
    }
    causedStop_ = CausedStop::Stopped;
    (void)ctx_.Reply(kTopicResetReply, ToJson(NewReset(kCodeSuccess, "", messageId, ctx_.timestamp())));
    return std::nullopt;
}

std::optional<VantorErrorCode> softwareManage::UpdateSoftware(const std::optional<std::string> &content) {
    Command cmd = ReadCommand(content.value_or(""));
    const std::string oSoftwareType = RunningType(SoftwareInfo.Get());
    const UpgradeReporter report{ctx_, cmd.Text("messageId"), oSoftwareType};
    auto refuse = [&](const UpgradeRefusal &r) {
        return std::optional<VantorErrorCode>(report.Failure("download", r.err, r.code, r.text));
    };
    auto record = ReadUpgradeCommand(cmd, oSoftwareType, WallClockUnixSeconds(), ctx_.probation.Get());
    if (!record) {
        return refuse(record.error());
    }
    // Refused before waiting for the lane: a resumed download may hold it long.
    if (auto why = busy()) {
        return refuse({Error(ErrorCode::Generic, *why), kCodeBusy, *why});
    }
    // Every upgrade empties and fills the same download area: one at a time.
    std::lock_guard serial(upgradeMu_);
    if (auto why = busy()) {
        return refuse({Error(ErrorCode::Generic, *why), kCodeBusy, *why});
    }
    // A manifest that cannot allow this upgrade is refused before anything is fetched.
    if (auto refused = AdmitManifest(ctx_, cmd, *record)) {
        return refuse(*refused);
    }
    publishPending();
    return UpgradeRun(*this, std::move(*record)).Begin();
}

VantorErrorCode softwareManage::RefusePayload(const CommandRow &command, const std::string &text) {
    return RefuseCommand(command, kCodeBadPayload, text, "");
}

VantorErrorCode softwareManage::RefuseCommand(const CommandRow &command, std::int32_t code,
                                              const std::string &text, const std::string &messageId) {
    auto errCode = NewError(Error(ErrorCode::Generic, text), code, text, messageId, ctx_.timestamp());
    ReplyBaseMsg head = errCode.ReplyBaseMsg;
    head.Timestamp = ctx_.timestamp();
    const RefusalFacts facts{RunningType(SoftwareInfo.Get()), ctx_.ip(), text};
    (void)ctx_.Reply(command.replyTopic, command.refusal(head, facts));
    return errCode;
}

}  // namespace vantor
