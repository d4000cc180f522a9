// The platform's commands, one row each: the topic a command arrives on, the
// topic its answer goes to, its handler, and how a payload too large to read is
// refused. The session subscribes to the rows' topics and the dispatcher runs
// the rows a received topic matches. A new command is its topic suffixes
// (global/topicType.hpp), its reply record (model/), its handler (a free
// function can take the manager's Context()) and one row here.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "global/errorCode.hpp"
#include "model/replyBaseMsg.hpp"

namespace vantor {

class softwareManage;

// What a refusal reply may carry besides its head.
struct RefusalFacts {
    std::string runningType;  // the software the device runs now
    std::string ip;
    std::string text;  // why the payload was not read
};

struct CommandRow {
    std::string_view topic;       // suffix of the device topic it arrives on
    std::string_view replyTopic;  // suffix of the device topic its answers go to
    // Runs on a lane of its own (one at a time, never holding up the others).
    bool ownLane;
    // Handles the raw payload and answers; gives the failure it reported, if any.
    std::optional<VantorErrorCode> (*handler)(softwareManage &manager,
                                              const std::optional<std::string> &content);
    // The encoded answer to a payload that is not read, with `head` as its head.
    std::string (*refusal)(const ReplyBaseMsg &head, const RefusalFacts &facts);
};

// Every command, in the order a topic is matched against them.
std::span<const CommandRow> CommandTable();

// Calls `run` with every row whose topic suffix occurs anywhere in `topic`, in
// table order, one after another on the calling thread. Plain substring tests:
// "x/upgrade/y/software" runs the software row and then the upgrade row, and
// "/software/reply" contains "/software".
void dispatchCommand(std::string_view topic, const std::function<void(const CommandRow &)> &run);

}  // namespace vantor
