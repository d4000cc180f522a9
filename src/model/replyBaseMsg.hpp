// The head of every message the device sends to the platform.
#pragma once

#include <cstdint>
#include <string>

#include "utils/json.hpp"

namespace vantor {

struct ReplyBaseMsg {
    std::int32_t RetCode{0};
    std::string RetMsg;
    std::string MessageId;
    std::string Timestamp;
};

ReplyBaseMsg NewReplyMsg(std::int32_t code, std::string msg, std::string msgId, std::string ts);

// {"retCode":0,"retMsg":"","messageId":"","timestamp":"..."}
std::string ToJson(const ReplyBaseMsg &msg);

// Writes the four head keys, in their fixed order, into a record being built.
void WriteHead(json::ObjectWriter &w, const ReplyBaseMsg &msg);

// Whole seconds of the wall clock since the Unix epoch, as decimal text; each
// message takes its own reading just before it is built.
std::string TimestampNow();

}  // namespace vantor
