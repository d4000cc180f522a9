// What an upgrade tells the platform: progress messages on the upgrade's
// progress topic (one failure report ends a failed upgrade) and the verdict on
// the health topic. Every message carries the type the device ran when the
// command came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "global/errorCode.hpp"
#include "server/software/context.hpp"
#include "server/software/upgrade/record.hpp"

namespace vantor {

struct UpgradeReporter {
    CommandContext &ctx;
    std::string messageId;
    std::string oSoftwareType;

    // A step that went well; the publish result is ignored.
    void Progress(const std::string &stage, const std::string &detail) const;
    // The one failure report: `text` as its retMsg and detail.
    VantorErrorCode Failure(const std::string &stage, std::optional<Error> err, std::int32_t code,
                            const std::string &text) const;
};

// Sends the verdict of a settled record (not "failed", whose failure report is
// its verdict); `runningType` is the type in force after it. True once sent.
bool PublishVerdict(const CommandContext &ctx, const UpgradeRecord &record, const std::string &runningType);

}  // namespace vantor
