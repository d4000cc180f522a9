/*
 * Builds the reset answer from the shared head and serialises it with no keys of its own.
 */
#include "model/reset.hpp"

#include <utility>

namespace vantor {

Reset NewReset(std::int32_t code, std::string msg, std::string msgId, std::string ts) {
    return Reset{NewReplyMsg(code, std::move(msg), std::move(msgId), std::move(ts))};
}

std::string ToJson(const Reset &msg) {
    // The cast selects the ReplyBaseMsg overload; without it this function would call itself
    // without end.
    return ToJson(static_cast<const ReplyBaseMsg &>(msg));
}

}  // namespace vantor
