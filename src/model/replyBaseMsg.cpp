#include "model/replyBaseMsg.hpp"

#include <chrono>
#include <utility>

namespace vantor {

ReplyBaseMsg NewReplyMsg(std::int32_t code, std::string msg, std::string msgId, std::string ts) {
    return ReplyBaseMsg{code, std::move(msg), std::move(msgId), std::move(ts)};
}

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
    const auto now = std::chrono::system_clock::now();
    return std::to_string(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
}

}  // namespace vantor
