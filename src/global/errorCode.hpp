// How a command handler hands back a failure: the error (if any) and the head of
// the reply that reports it. The step on the handler's way out publishes a reply
// built from RetCode and RetMsg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "model/replyBaseMsg.hpp"
#include "utils/error.hpp"

namespace vantor {

// Every "retCode" the device ever sends; -2 and -4 are not used.
inline constexpr std::int32_t kCodeSuccess = 0;
inline constexpr std::int32_t kCodeBadPayload = -1;         // the payload is not a JSON object
inline constexpr std::int32_t kCodePublishFailed = -3;      // software info: the reply could not be published
inline constexpr std::int32_t kCodeResetFailed = -5;        // reset: lookup, "pid not found" or stop failed
inline constexpr std::int32_t kCodeDownloadDirFailed = -6;  // upgrade: download area
inline constexpr std::int32_t kCodeDownloadFailed = -7;     // upgrade: fetching the package
inline constexpr std::int32_t kCodeUnzipFailed = -8;        // upgrade: unpacking the package
inline constexpr std::int32_t kCodeReadyScriptFailed = -9;  // upgrade: the package's ready.sh
// Upgrade health: the new software was not healthy in its probation and the
// device went back to what it ran before (-10), or could not (-11).
inline constexpr std::int32_t kCodeRolledBack = -10;
inline constexpr std::int32_t kCodeRollbackFailed = -11;
// Any command: not run, the device has no room for it now (its queue is full, or
// an upgrade is already under way); sending it again later may succeed.
inline constexpr std::int32_t kCodeBusy = -12;

struct VantorErrorCode {
    // Absent when the failure is a finding rather than an error ("pid not found").
    std::optional<Error> err;
    vantor::ReplyBaseMsg ReplyBaseMsg;

    // The wrapped error's text; the reply's text when nothing is wrapped.
    std::string ErrorText() const { return err ? err->message : ReplyBaseMsg.RetMsg; }
};

// msg is the reply's text and need not be err's.
inline VantorErrorCode NewError(std::optional<Error> err, std::int32_t code, std::string msg,
                                std::string msgId, std::string ts) {
    return VantorErrorCode{std::move(err),
                           NewReplyMsg(code, std::move(msg), std::move(msgId), std::move(ts))};
}

}  // namespace vantor
