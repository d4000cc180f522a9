// The answer to the reset command: the head alone.
#pragma once

#include <cstdint>
#include <string>

#include "model/replyBaseMsg.hpp"

namespace vantor {

struct Reset : ReplyBaseMsg {};

Reset NewReset(std::int32_t code, std::string msg, std::string msgId, std::string ts);

std::string ToJson(const Reset &msg);

}  // namespace vantor
