#include "server/software/commands.hpp"

#include "global/topicType.hpp"
#include "model/reset.hpp"
#include "model/software.hpp"
#include "model/upgradeProgress.hpp"
#include "server/software/softwareManage.hpp"

namespace vantor {

namespace {

// A refused upgrade never got past its first stage.
constexpr const char *kRefusedStage = "download";

const CommandRow kCommands[] = {
    {kTopicSoftware, kTopicSoftwareReply, false,
     [](softwareManage &m, const std::optional<std::string> &c) { return m.ReplySoftwareInfo(c); },
     [](const ReplyBaseMsg &h, const RefusalFacts &f) {
         return ToJson(NewSoftware(h.RetCode, h.RetMsg, h.MessageId, h.Timestamp, f.runningType, f.ip));
     }},
    {kTopicReset, kTopicResetReply, false,
     [](softwareManage &m, const std::optional<std::string> &c) { return m.ResetSoftware(c); },
     [](const ReplyBaseMsg &h, const RefusalFacts &) {
         return ToJson(NewReset(h.RetCode, h.RetMsg, h.MessageId, h.Timestamp));
     }},
    {kTopicUpgrade, kTopicUpgradeProgress, true,
     [](softwareManage &m, const std::optional<std::string> &c) { return m.UpdateSoftware(c); },
     [](const ReplyBaseMsg &h, const RefusalFacts &f) {
         return ToJson(NewUpgradeProgress(h.RetCode, h.RetMsg, h.MessageId, h.Timestamp, f.runningType,
                                          kRefusedStage, f.text));
     }},
};

}  // namespace

std::span<const CommandRow> CommandTable() {
    return kCommands;
}

void dispatchCommand(std::string_view topic, const std::function<void(const CommandRow &)> &run) {
    for (const CommandRow &row : kCommands) {
        if (topic.find(row.topic) != std::string_view::npos) {
            run(row);
        }
    }
}

}  // namespace vantor
