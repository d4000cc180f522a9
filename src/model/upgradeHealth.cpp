#include "model/upgradeHealth.hpp"

#include <utility>

namespace vantor {

UpgradeHealth NewUpgradeHealth(std::int32_t code, std::string msg, std::string msgId, std::string ts,
                               std::string stype, std::string state) {
    return UpgradeHealth{NewReplyMsg(code, std::move(msg), std::move(msgId), std::move(ts)), std::move(stype),
                         std::move(state)};
}

std::string ToJson(const UpgradeHealth &msg) {
    json::ObjectWriter w;
    WriteHead(w, msg);
    w.Text("softwareType", msg.SoftwareType).Text("state", msg.State);
    return w.Finish();
}

}  // namespace vantor
