// The answer to the software-info command, and the announcement after each connection.
#pragma once

#include <cstdint>
#include <string>

#include "model/replyBaseMsg.hpp"

namespace vantor {

struct Software : ReplyBaseMsg {
    std::string SoftwareType;
    std::string Ip;
};

Software NewSoftware(std::int32_t code, std::string msg, std::string msgId, std::string ts, std::string stype,
                     std::string ip);

// The head's keys, then "softwareType", "ip".
std::string ToJson(const Software &msg);

}  // namespace vantor
