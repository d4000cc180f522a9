/*
 * Ties each command topic to the manager method that runs it and to the encoder of its refusal, in
 * one static table that FindCommand searches. PeekMessageId walks the top level of a payload by
 * index: skipString and skipValue return the position just past what they skipped, or kBad, which
 * ends the walk with an empty id. Little more than the messageId value ever reaches the JSON
 * parser.
 */
#include "server/software/commands.hpp"

#include "global/topicType.hpp"
#include "model/reset.hpp"
#include "model/software.hpp"
#include "model/upgradeProgress.hpp"
#include "server/software/softwareManage.hpp"
#include "utils/json.hpp"

namespace vantor {

namespace {

// A refused upgrade never got past its first stage.
constexpr const char *kRefusedStage = "download";

// The lambdas capture nothing, which is what lets them convert to the plain function pointers a
// row holds.
const CommandRow kCommands[] = {
    {kTopicSoftware, kTopicSoftwareReply, Lane::Shared, "",
     [](softwareManage &m, const std::optional<std::string> &c) { return m.ReplySoftwareInfo(c); },
     [](const ReplyBaseMsg &h, const RefusalFacts &f) {
         return ToJson(NewSoftware(h.RetCode, h.RetMsg, h.MessageId, h.Timestamp, f.runningType, f.ip));
     }},
    // A reset must get through while the quick lane is flooded.
    {kTopicReset, kTopicResetReply, Lane::Own, "",
     [](softwareManage &m, const std::optional<std::string> &c) { return m.ResetSoftware(c); },
     [](const ReplyBaseMsg &h, const RefusalFacts &) {
         return ToJson(NewReset(h.RetCode, h.RetMsg, h.MessageId, h.Timestamp));
     }},
    // Upgrades share the download area; one waiting behind another would hold
    // its payload for as long as a download may take.
    {kTopicUpgrade, kTopicUpgradeProgress, Lane::Exclusive, "busy: an upgrade is running",
     [](softwareManage &m, const std::optional<std::string> &c) { return m.UpdateSoftware(c); },
     [](const ReplyBaseMsg &h, const RefusalFacts &f) {
         return ToJson(NewUpgradeProgress(h.RetCode, h.RetMsg, h.MessageId, h.Timestamp, f.runningType,
                                          kRefusedStage, f.text));
     }},
};

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && isJsonSpace(s[i])) ++i;
    return i;
}

// Equals no real position, so a caller must test for it before using a result as an index.
constexpr std::size_t kBad = std::string_view::npos;

// Past the string that starts at s[i] (a quote); kBad when it is not closed or
// holds a raw control character.
std::size_t skipString(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare below
        // 0x20 and be refused.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        // The escaped character is stepped over unseen, so an escaped quote does not end the
        // string. A backslash at the very end runs off the input and gives kBad.
        if (c == '\\') {
            ++i;
        } else if (c < 0x20) {
            return kBad;
        }
    }
    return kBad;
}

// Past the value that starts at s[i]. Containers are skipped by counting
// brackets; scalars run to the next delimiter and are checked only when decoded.
std::size_t skipValue(std::string_view s, std::size_t i) {
    if (i >= s.size()) return kBad;
    if (s[i] == '"') return skipString(s, i);
    if (s[i] == '{' || s[i] == '[') {
        std::size_t depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                // Strings are skipped whole so that brackets inside them are not counted.
                i = skipString(s, i);
                if (i == kBad) return kBad;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                // The opening bracket was counted first, so depth is at least 1 here and cannot
                // wrap. Bracket kinds are not compared: [1} counts as closed.
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return kBad;
    }
    const std::size_t start = i;
    while (i < s.size() && !isJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    // Nothing consumed means the value is missing, as in {"a":,}.
    return i > start ? i : kBad;
}

bool isMessageIdKey(std::string_view quoted) {
    // The key comes from skipString, so both quotes are there and the length is at least 2.
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner == "messageId";
    auto key = json::ParseWhole(quoted);  // escapes: decode the key alone
    return key && key->AsString() != nullptr && *key->AsString() == "messageId";
}

}  // namespace

std::string PeekMessageId(std::string_view payload) {
    std::size_t i = skipSpace(payload, 0);
    if (i >= payload.size() || payload[i] != '{') return "";
    i = skipSpace(payload, i + 1);
    std::string_view found;
    if (i < payload.size() && payload[i] == '}') {
        ++i;
    } else {
        for (;;) {
            if (i >= payload.size() || payload[i] != '"') return "";
            const std::size_t keyEnd = skipString(payload, i);
            if (keyEnd == kBad) return "";
            const std::string_view key = payload.substr(i, keyEnd - i);
            i = skipSpace(payload, keyEnd);
            if (i >= payload.size() || payload[i] != ':') return "";
            const std::size_t valueStart = skipSpace(payload, i + 1);
            const std::size_t valueEnd = skipValue(payload, valueStart);
            if (valueEnd == kBad) return "";
            // A later duplicate overwrites an earlier one. In {"a":[1,2],"messageId":"7"} the
            // first value spans 5 to 10 and is passed over; found becomes the three characters
            // from 23, quotes included.
            if (isMessageIdKey(key)) found = payload.substr(valueStart, valueEnd - valueStart);
            i = skipSpace(payload, valueEnd);
            if (i < payload.size() && payload[i] == ',') {
                // The loop then demands another quoted key, so a trailing comma gives an empty id.
                i = skipSpace(payload, i + 1);
                continue;
            }
            if (i < payload.size() && payload[i] == '}') {
                ++i;
                break;
            }
            return "";
        }
    }
    // Checked only once the object has closed, so a truncated payload yields no id even if the
    // member was already found.
    if (skipSpace(payload, i) != payload.size() || found.empty()) return "";
    auto value = json::ParseWhole(found);
    return value ? json::ToText(&*value) : "";
}

std::span<const CommandRow> CommandTable() {
    return kCommands;
}

const CommandRow *FindCommand(std::string_view topic, std::string_view mac) {
    for (const CommandRow &row : kCommands) {
        if (topic == MakeTopic(mac, row.topic)) {
            // Points into the static table, so it stays valid after the call.
            return &row;
        }
    }
    return nullptr;
}

}  // namespace vantor
