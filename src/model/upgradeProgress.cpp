/*
 * Builds an upgrade progress message and writes it as one flat object, head first.
 */
#include "model/upgradeProgress.hpp"

#include <utility>

namespace vantor {

// The text parameters all share one type, so a swapped pair still compiles; the order is message,
// message id, timestamp, software type, stage, detail.
UpgradeProgress NewUpgradeProgress(std::int32_t code, std::string msg, std::string msgId, std::string ts,
                                   std::string stype, std::string stage, std::string detail) {
    return UpgradeProgress{NewReplyMsg(code, std::move(msg), std::move(msgId), std::move(ts)),
                           std::move(stype), std::move(stage), std::move(detail)};
}

std::string ToJson(const UpgradeProgress &msg) {
    json::ObjectWriter w;
    WriteHead(w, msg);
    w.Text("softwareType", msg.SoftwareType).Text("stage", msg.Stage).Text("detail", msg.Detail);
    return w.Finish();
}

}  // namespace vantor
