// One step of an upgrade, or its failure, as reported on the progress topic.
#pragma once

#include <cstdint>
#include <string>

#include "model/replyBaseMsg.hpp"

namespace vantor {

struct UpgradeProgress : ReplyBaseMsg {
    std::string SoftwareType;
    std::string Stage;   // "download", "unzip" or "reset"
    std::string Detail;  // a percentage, "success", or the failure's text
};

UpgradeProgress NewUpgradeProgress(std::int32_t code, std::string msg, std::string msgId, std::string ts,
                                   std::string stype, std::string stage, std::string detail);

// The head's keys, then "softwareType", "stage", "detail".
std::string ToJson(const UpgradeProgress &msg);

}  // namespace vantor
