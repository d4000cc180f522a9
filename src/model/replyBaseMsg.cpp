/*
 * Builds the head shared by the device's messages and serialises it, alone or as the start of a
 * longer record.
 */
#include "model/replyBaseMsg.hpp"

#include <utility>

#include "utils/wallClock.hpp"

namespace vantor {

ReplyBaseMsg NewReplyMsg(std::int32_t code, std::string msg, std::string msgId, std::string ts) {
    return ReplyBaseMsg{code, std::move(msg), std::move(msgId), std::move(ts)};
}

// Leaves the object open: the Software and UpgradeProgress serialisers call this first, then add
// their own keys to the same writer before finishing it.
void WriteHead(json::ObjectWriter &w, const ReplyBaseMsg &msg) {
    w.Int("retCode", msg.RetCode)
        .Text("retMsg", msg.RetMsg)
        .Text("messageId", msg.MessageId)
        .Text("timestamp", msg.Timestamp);
}

std::string ToJson(const ReplyBaseMsg &msg) {
    json::ObjectWriter w;
    WriteHead(w, msg);
    return w.Finish();
}

std::string TimestampNow() {
    return std::to_string(WallClockUnixSeconds());
}

}  // namespace vantor
