#include "server/software/upgrade/report.hpp"

#include "global/topicType.hpp"
#include "model/upgradeHealth.hpp"
#include "model/upgradeProgress.hpp"

namespace vantor {

void UpgradeReporter::Progress(const std::string &stage, const std::string &detail) const {
    auto m = NewUpgradeProgress(kCodeSuccess, "", messageId, ctx.timestamp(), oSoftwareType, stage, detail);
    (void)ctx.Reply(kTopicUpgradeProgress, ToJson(m));
}

VantorErrorCode UpgradeReporter::Failure(const std::string &stage, std::optional<Error> err,
                                         std::int32_t code, const std::string &text) const {
    auto errCode = NewError(std::move(err), code, text, messageId, ctx.timestamp());
    auto m = NewUpgradeProgress(errCode.ReplyBaseMsg.RetCode, errCode.ReplyBaseMsg.RetMsg, messageId,
                                ctx.timestamp(), oSoftwareType, stage, errCode.ErrorText());
    (void)ctx.Reply(kTopicUpgradeProgress, ToJson(m));
    return errCode;
}

bool PublishVerdict(const CommandContext &ctx, const UpgradeRecord &record, const std::string &runningType) {
    std::int32_t code = kCodeSuccess;
    if (record.state == UpgradeState::RolledBack) {
        code = kCodeRolledBack;
    } else if (record.state != UpgradeState::Healthy) {
        code = kCodeRollbackFailed;
    }
    auto verdict = NewUpgradeHealth(code, record.state == UpgradeState::Healthy ? "" : record.retMsg,
                                    record.messageId, ctx.timestamp(), runningType, StateName(record.state));
    return ctx.Reply(kTopicUpgradeHealth, ToJson(verdict)).has_value();
}

}  // namespace vantor
