// The platform's commands, one row each: the topic a command arrives on, the
// topic its answer goes to, its handler, and how a payload too large to read is
// refused. The session subscribes to the rows' topics and the dispatcher runs
// the row whose topic a message came on. A new command is its topic suffixes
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

// Where a command waits and runs. Every lane is bounded: a command that finds
// no room is refused at once, never held back.
enum class Lane {
    Shared,     // with the other quick commands, a few at once
    Own,        // a lane of its own, one at a time, never behind other commands
    Exclusive,  // a lane of its own holding one command at most, running or
                // waiting: another one is refused while it is there
};

struct CommandRow {
    std::string_view topic;       // suffix of the device topic it arrives on
    std::string_view replyTopic;  // suffix of the device topic its answers go to
    Lane lane;
    // What an Exclusive row answers when one of its commands is already there.
    std::string_view runningText;
    // Handles the raw payload and answers; gives the failure it reported, if any.
    std::optional<VantorErrorCode> (*handler)(softwareManage &manager,
                                              const std::optional<std::string> &content);
    // The encoded answer to a payload that is not read, with `head` as its head.
    std::string (*refusal)(const ReplyBaseMsg &head, const RefusalFacts &facts);
};

// Every command, in the order a topic is matched against them.
std::span<const CommandRow> CommandTable();

// The row whose device topic ("ostrellaiot/edge/" + `mac` + its suffix) is
// exactly `topic`, or none: a reply topic, another device's topic or a topic
// that merely contains a suffix ("/upgrade/cancel") runs nothing.
const CommandRow *FindCommand(std::string_view topic, std::string_view mac);

// The "messageId" of a command payload as its handler would echo it, read
// without decoding the rest: the top level of the object is walked (strings and
// nesting only) and that one member's value is decoded; of several, the last.
// "" when the payload is not one JSON object, has anything after it, or has no
// such member. For answering a command that is not run, so it must stay cheap
// on any input: linear, no recursion, nothing copied but the value.
std::string PeekMessageId(std::string_view payload);

}  // namespace vantor
