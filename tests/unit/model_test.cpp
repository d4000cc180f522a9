// test-links: vantor_global
// Links only vantor_json: the error record and topic names must stand without the daemon core.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "global/errorCode.hpp"
#include "global/topicType.hpp"
#include "model/base.hpp"
#include "model/command.hpp"
#include "model/currentTime.hpp"
#include "model/mqtt_config.hpp"
#include "model/replyBaseMsg.hpp"
#include "model/reset.hpp"
#include "model/software.hpp"
#include "model/upgradeProgress.hpp"
#include "utils/json.hpp"

namespace vantor {
namespace {

// `head`, then `zeros` zeros, then `tail`.
std::string Zeros(std::string head, std::size_t zeros, std::string_view tail = "") {
    // The two appends put the zeros between `head` and `tail`. Zeros("1", 21) therefore gives a 1
    // followed by 21 zeros, 22 characters in all, which is how the command test spells out the
    // value of 1e21 without a long literal.
    head.append(zeros, '0');
    head.append(tail);
    return head;
}

// ---------------------------------------------------------------- outgoing records

TEST(ModelReply, ConstructorsTakeTheirArgumentsInOrder) {
    // Neighbouring parameters share a type, so the compiler would accept two swapped strings.
    // Giving each argument of a call its own value makes a swap show up as a field holding its
    // neighbour's text.
    ReplyBaseMsg head = NewReplyMsg(-5, "pid not found", "m1", "1700000000");
    EXPECT_EQ(head.RetCode, -5);
    EXPECT_EQ(head.RetMsg, "pid not found");
    EXPECT_EQ(head.MessageId, "m1");
    EXPECT_EQ(head.Timestamp, "1700000000");

    // The four head fields are read straight from the Software value, next to its own SoftwareType
    // and Ip. The record is flat, and the head arguments come first in the constructor.
    Software sw = NewSoftware(0, "msg", "id", "ts", "hvac", "10.0.0.2");
    EXPECT_EQ(sw.RetCode, 0);
    EXPECT_EQ(sw.RetMsg, "msg");
    EXPECT_EQ(sw.MessageId, "id");
    EXPECT_EQ(sw.Timestamp, "ts");
    EXPECT_EQ(sw.SoftwareType, "hvac");
    EXPECT_EQ(sw.Ip, "10.0.0.2");

    Reset rs = NewReset(-1, "bad", "id2", "ts2");
    EXPECT_EQ(rs.RetCode, -1);
    EXPECT_EQ(rs.RetMsg, "bad");
    EXPECT_EQ(rs.MessageId, "id2");
    EXPECT_EQ(rs.Timestamp, "ts2");

    // This constructor has six string parameters in a row, the longest such run among the four,
    // and so the one where an exchanged pair is easiest to miss at a call site.
    UpgradeProgress up = NewUpgradeProgress(-7, "m", "id3", "ts3", "vantor", "download", "42");
    EXPECT_EQ(up.RetCode, -7);
    EXPECT_EQ(up.RetMsg, "m");
    EXPECT_EQ(up.MessageId, "id3");
    EXPECT_EQ(up.Timestamp, "ts3");
    EXPECT_EQ(up.SoftwareType, "vantor");
    EXPECT_EQ(up.Stage, "download");
    EXPECT_EQ(up.Detail, "42");
}

// Comparing whole strings fixes more than the values: the order of the keys, the absence of
// spaces, and numbers written without quotes. A new field or a changed order in a record has to be
// matched here.
TEST(ModelReply, ExactJsonOfEveryRecord) {
    struct Case {
        std::string got;
        std::string want;
    };
    const std::vector<Case> cases = {
        {ToJson(NewReplyMsg(0, "", "", "1700000000")),
         R"({"retCode":0,"retMsg":"","messageId":"","timestamp":"1700000000"})"},
        {ToJson(NewSoftware(0, "", "", "1700000000", "hvac", "192.168.1.20")),
         R"({"retCode":0,"retMsg":"","messageId":"","timestamp":"1700000000","softwareType":"hvac","ip":"192.168.1.20"})"},
        {ToJson(NewSoftware(-3, "publish failed", "abc", "1", "", "")),
         R"({"retCode":-3,"retMsg":"publish failed","messageId":"abc","timestamp":"1","softwareType":"","ip":""})"},
        {ToJson(NewReset(-5, "pid not found", "42", "1700000001")),
         R"({"retCode":-5,"retMsg":"pid not found","messageId":"42","timestamp":"1700000001"})"},
        {ToJson(NewReset(0, "", "", "")), R"({"retCode":0,"retMsg":"","messageId":"","timestamp":""})"},
        {ToJson(NewUpgradeProgress(0, "", "m-1", "1700000002", "vantor", "download", "100")),
         R"({"retCode":0,"retMsg":"","messageId":"m-1","timestamp":"1700000002","softwareType":"vantor","stage":"download","detail":"100"})"},
        {ToJson(NewUpgradeProgress(-8, "zip: not a valid zip file", "m", "9", "hvac", "unzip",
                                   "zip: not a valid zip file")),
         R"({"retCode":-8,"retMsg":"zip: not a valid zip file","messageId":"m","timestamp":"9","softwareType":"hvac","stage":"unzip","detail":"zip: not a valid zip file"})"},
        // Texts are escaped as everywhere else, Chinese passes through unchanged.
        {ToJson(NewReset(-5, "<\"\xE5\x81\x9C\xE6\xAD\xA2\">\n", "a&b", "1")),
         "{\"retCode\":-5,\"retMsg\":\"\\u003c\\\"\xE5\x81\x9C\xE6\xAD\xA2\\\"\\u003e\\n\",\"messageId\":"
         "\"a\\u0026b\","
         "\"timestamp\":\"1\"}"},
        {ToJson(NewReplyMsg(INT32_MIN, "", "", "")),
         R"({"retCode":-2147483648,"retMsg":"","messageId":"","timestamp":""})"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ModelReply, RecordsReadBackAsObjectsWithEveryKey) {
    // Apart from the timestamp, the text fields are empty on purpose: a writer that left out empty
    // fields would still produce valid JSON, but the key count below would fall short of seven.
    auto v = json::ParseWhole(ToJson(NewUpgradeProgress(0, "", "", "5", "", "", "")));
    ASSERT_TRUE(v.has_value());
    const json::Object *o = v->AsObject();
    ASSERT_NE(o, nullptr);
    const std::vector<std::string> keys = {"retCode",      "retMsg", "messageId", "timestamp",
                                           "softwareType", "stage",  "detail"};
    // This has to be a fatal check, since the loops below index `members` up to keys.size() and
    // would read past the end if the record had fewer keys.
    ASSERT_EQ(o->members.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(o->members[i].key, keys[i]);
    // Only retCode is a JSON number. The other six are strings, the timestamp included: it is
    // written as "5" and not as 5.
    EXPECT_EQ(o->members[0].value.kind(), json::Kind::Number);
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(o->members[i].value.kind(), json::Kind::String);
}

TEST(ModelReply, TimestampIsWholeUnixSecondsAsDigits) {
    using namespace std::chrono;
    // The clock is read on both sides of the call, with the same cut to whole seconds, so the
    // expected value is a range and the test cannot fail when a second ticks over. If the call
    // falls between 1700000000.9 and 1700000001.1, either 1700000000 or 1700000001 is accepted.
    const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const std::string ts = TimestampNow();
    const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // The next check reads ts[0], so an empty string has to end the test here.
    ASSERT_FALSE(ts.empty());
    EXPECT_NE(ts[0], '0');
    // Accepting digits alone rules out a sign, a decimal point and spaces, which std::stoll below
    // would partly accept: it stops at the first character it cannot use and would turn
    // "1700000000.5" into a plausible number.
    for (char c : ts) EXPECT_TRUE(c >= '0' && c <= '9') << ts;
    const long long value = std::stoll(ts);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
}

// ---------------------------------------------------------------- error record, codes, topics

TEST(ModelErrorCode, WrapsErrorAndReplyHead) {
    // NewError keeps two things side by side: the error that happened, with its own category, and
    // a reply head ready to send, with the numeric code for the receiver. ErrorCode::Http and -7
    // describe the same failure at these two levels.
    VantorErrorCode withErr = NewError(Error(ErrorCode::Http, "connection refused"), kCodeDownloadFailed,
                                       "connection refused", "m1", "1700000000");
    ASSERT_TRUE(withErr.err.has_value());
    EXPECT_EQ(withErr.err->code, ErrorCode::Http);
    EXPECT_EQ(withErr.ErrorText(), "connection refused");
    EXPECT_EQ(withErr.ReplyBaseMsg.RetCode, -7);
    EXPECT_EQ(withErr.ReplyBaseMsg.RetMsg, "connection refused");
    EXPECT_EQ(withErr.ReplyBaseMsg.MessageId, "m1");
    EXPECT_EQ(withErr.ReplyBaseMsg.Timestamp, "1700000000");

    // The reply's text need not be the error's.
    VantorErrorCode differs = NewError(Error(ErrorCode::Generic, "inner"), -9, "outer", "", "1");
    // ErrorText prefers the message of the stored error, even when the reply carries a different
    // one. Here it gives "inner" while the reply says "outer".
    EXPECT_EQ(differs.ErrorText(), "inner");
    EXPECT_EQ(differs.ReplyBaseMsg.RetMsg, "outer");

    // A finding with no underlying error is passed as std::nullopt. ErrorText then falls back to
    // the reply's text, so a caller gets a usable message either way and need not look at `err`
    // first.
    VantorErrorCode finding = NewError(std::nullopt, kCodeResetFailed, "pid not found", "m2", "2");
    EXPECT_FALSE(finding.err.has_value());
    EXPECT_EQ(finding.ErrorText(), "pid not found");
    EXPECT_EQ(finding.ReplyBaseMsg.RetCode, -5);
    // The head inside the record is an ordinary ReplyBaseMsg and serialises by itself; the
    // optional error stays out of the JSON.
    EXPECT_EQ(ToJson(finding.ReplyBaseMsg),
              R"({"retCode":-5,"retMsg":"pid not found","messageId":"m2","timestamp":"2"})");
}

TEST(ModelErrorCode, ReplyCodes) {
    // These constants travel as retCode in the replies, so their numbers are part of the protocol.
    // Spelling them out as literals makes renumbering a constant fail here, even if the code that
    // uses it still compiles.
    EXPECT_EQ(kCodeSuccess, 0);
    EXPECT_EQ(kCodeBadPayload, -1);
    EXPECT_EQ(kCodePublishFailed, -3);
    EXPECT_EQ(kCodeResetFailed, -5);
    EXPECT_EQ(kCodeDownloadDirFailed, -6);
    EXPECT_EQ(kCodeDownloadFailed, -7);
    EXPECT_EQ(kCodeUnzipFailed, -8);
    EXPECT_EQ(kCodeReadyScriptFailed, -9);
}

TEST(ModelTopic, PrefixMacAndSuffixWithNothingBetween) {
    // The MAC address goes into the topic as it stands, colons and upper case included. Topics are
    // compared by exact text, so any change to its form would put publisher and subscriber on
    // different topics.
    const std::string mac = "AA:BB:CC:DD:EE:FF";
    struct Case {
        std::string_view suffix;
        std::string want;
    };
    const std::vector<Case> cases = {
        {kTopicSoftware, "ostrellaiot/edge/AA:BB:CC:DD:EE:FF/software"},
        {kTopicReset, "ostrellaiot/edge/AA:BB:CC:DD:EE:FF/reset"},
        {kTopicUpgrade, "ostrellaiot/edge/AA:BB:CC:DD:EE:FF/upgrade"},
        {kTopicSoftwareReply, "ostrellaiot/edge/AA:BB:CC:DD:EE:FF/software/reply"},
        {kTopicResetReply, "ostrellaiot/edge/AA:BB:CC:DD:EE:FF/reset/reply"},
        {kTopicUpgradeProgress, "ostrellaiot/edge/AA:BB:CC:DD:EE:FF/upgrade/progress"},
    };
    // The wanted strings are written out in full and not assembled from parts, so a missing or
    // doubled slash between prefix, MAC and suffix cannot cancel out on both sides.
    for (const auto &c : cases) EXPECT_EQ(MakeTopic(mac, c.suffix), c.want);
    // An empty MAC is not refused: the result keeps an empty level, seen as two slashes in a row.
    // MakeTopic only joins, so a caller that needs a real address has to check it beforehand.
    EXPECT_EQ(MakeTopic("", kTopicReset), "ostrellaiot/edge//reset");
}

// ---------------------------------------------------------------- incoming commands

TEST(ModelCommand, FieldsAsText) {
    struct Case {
        std::string payload;
        bool decodes;
        std::string messageId;
    };
    // Values of any JSON kind are read as text. Numbers are written without an exponent and
    // without trailing zeros: 1e3 gives 1000 and 1.50 gives 1.5. A 23-digit integer keeps 17
    // digits and is filled up with zeros, since it passes through a double. Nested values come
    // back as compact JSON with sorted keys. Key names match by exact case, the last duplicate
    // wins, and a payload of null counts as a command without fields.
    const std::vector<Case> cases = {
        {R"({"messageId":"abc-1"})", true, "abc-1"},
        {R"({"messageId":42})", true, "42"},
        {R"({"messageId":true})", true, "true"},
        {R"({"messageId":false})", true, "false"},
        {R"({"messageId":1e3})", true, "1000"},
        {R"({"messageId":1.50})", true, "1.5"},
        {R"({"messageId":2.5e-7})", true, "0.00000025"},
        {R"({"messageId":1e21})", true, Zeros("1", 21)},
        {R"({"messageId":-0.25})", true, "-0.25"},
        {R"({"messageId":12345678901234567890123})", true, "12345678901234568000000"},
        {R"({"messageId":null})", true, ""},
        {R"({})", true, ""},
        {R"({"other":"x"})", true, ""},
        {R"({"MessageId":"x"})", true, ""},
        {R"({"messageId":"a","messageId":"b"})", true, "b"},
        {R"({"messageId":{"b":2,"a":"<"}})", true, R"({"a":"\u003c","b":2})"},
        {R"({"messageId":[1,"x",null,{"k":1.50}]})", true, R"([1,"x",null,{"k":1.5}])"},
        {R"({"messageId":"\u4e2d\u6587"})", true, "\xE4\xB8\xAD\xE6\x96\x87"},
        {"  {\"messageId\":\"x\"}\n", true, "x"},
        {"null", true, ""},
        {"", false, ""},
        {"   ", false, ""},
        {"hello", false, ""},
        {R"([{"messageId":"x"}])", false, ""},
        {"[]", false, ""},
        {R"("messageId")", false, ""},
        {"42", false, ""},
        {"true", false, ""},
        {R"({"messageId":"x"} trailing)", false, ""},
        {R"({"messageId":"x"}{"messageId":"y"})", false, ""},
        {R"({"messageId":"x")", false, ""},
        // A NUL byte is text like any other, never the end of the payload.
        {std::string("{\"messageId\":\"x\"}\0{\"messageId\":\"y\"}", 35), false, ""},
        {std::string("{\"messageId\":\"x\"}\0", 18), false, ""},
        {std::string("{\"messageId\":\"x\"\0}", 18), false, ""},
        {std::string("{\"messageId\":\"x\0\"}", 18), false, ""},
    };
    for (const auto &c : cases) {
        // PrintToString escapes the payload for the failure message, so the rows with a NUL byte
        // can be told apart in the output.
        SCOPED_TRACE(::testing::PrintToString(c.payload));
        Command cmd = ReadCommand(c.payload);
        EXPECT_EQ(!cmd.error.has_value(), c.decodes);
        // A failed read must leave `fields` empty. Otherwise a payload with a good object followed
        // by rubbish could be half obeyed.
        if (cmd.error) {
            EXPECT_EQ(cmd.error->code, ErrorCode::Json);
            EXPECT_FALSE(cmd.error->message.empty());
            EXPECT_TRUE(cmd.fields.empty());
        }
        // Checked for both outcomes: after an error Text gives an empty string as it does for an
        // absent key, so it may be called without looking at `error`, but an empty answer alone
        // does not tell the two apart.
        EXPECT_EQ(cmd.Text("messageId"), c.messageId);
    }
}

TEST(ModelCommand, UpgradeFields) {
    // The address holds `&` and `=`, and has to come back unescaped and uncut, because it is used
    // as a download address. The unknown key `extra` does not disturb the fields around it.
    Command cmd = ReadCommand(
        R"({"messageId":"u1","softwareType":"hvac","software":"http://127.0.0.1:8080/pkg.zip?a=1&b=2","extra":[1]})");
    ASSERT_FALSE(cmd.error.has_value());
    EXPECT_EQ(cmd.Text("messageId"), "u1");
    EXPECT_EQ(cmd.Text("softwareType"), "hvac");
    EXPECT_EQ(cmd.Text("software"), "http://127.0.0.1:8080/pkg.zip?a=1&b=2");
    EXPECT_EQ(cmd.Text("missing"), "");

    // The object before the stray x is complete and valid, yet none of its fields may be used: the
    // payload is accepted or refused as a whole.
    Command bad = ReadCommand(R"({"messageId":"u1","softwareType":"hvac"} x)");
    ASSERT_TRUE(bad.error.has_value());
    EXPECT_EQ(bad.Text("messageId"), "");
    EXPECT_EQ(bad.Text("softwareType"), "");
    EXPECT_EQ(bad.Text("software"), "");
}

// ---------------------------------------------------------------- platform responses

TEST(ModelPlatform, MqttConfigDecoding) {
    // The members have defaults so that a row for a refused body needs only the body and `false`;
    // the value fields are not looked at for such rows.
    struct Case {
        std::string body;
        bool ok{false};
        std::int32_t code{0};
        std::string msg{}, ts{}, secret{}, serverUrl{}, port{};
        std::map<std::string, std::string> expands{};
    };
    // Key names match in any letter case here, unlike in commands. Repeated keys are applied in
    // turn, so "code":1 then "CODE":0 ends at 0, and two `data` objects merge. null leaves the
    // default, while a wrong type refuses the whole body. `code` must be an integer in 32 bits:
    // 1.0 fails although it is whole, and 2147483648 fails by being one above the largest value.
    const std::vector<Case> cases = {
        {R"({"code":0,"msg":"ok","data":{"ts":"1700000000","secret":"s3","serverUrl":"tcp://broker","port":"1883","expands":{"a":"b"}}})",
         true,
         0,
         "ok",
         "1700000000",
         "s3",
         "tcp://broker",
         "1883",
         {{"a", "b"}}},
        {R"({"Code":0,"MSG":"m","DATA":{"TS":"1","SECRET":"x","SERVERURL":"ws://h","Port":"80"}})",
         true,
         0,
         "m",
         "1",
         "x",
         "ws://h",
         "80",
         {}},
        {R"({"code":3,"msg":"edge not found"})", true, 3, "edge not found", "", "", "", "", {}},
        {R"({"msg":"no code"})", true, 0, "no code", "", "", "", "", {}},
        {"{}", true, 0, "", "", "", "", "", {}},
        {"null", true, 0, "", "", "", "", "", {}},
        {" \n{\"code\":0}\r\n\t ", true, 0, "", "", "", "", "", {}},
        {R"({"code":null,"msg":null,"data":null})", true, 0, "", "", "", "", "", {}},
        {R"({"data":{"port":null,"expands":null}})", true, 0, "", "", "", "", "", {}},
        {R"({"code":0,"extra":[1,{"x":true}],"data":{"other":5,"port":"8883"}})",
         true,
         0,
         "",
         "",
         "",
         "",
         "8883",
         {}},
        {R"({"code":1,"CODE":0})", true, 0, "", "", "", "", "", {}},
        {R"({"data":{"ts":"a"},"Data":{"secret":"b"}})", true, 0, "", "a", "b", "", "", {}},
        {R"({"data":{"port":1883}})", false},
        {R"({"data":{"ts":1700000000}})", false},
        {R"({"data":{"secret":true}})", false},
        {R"({"data":{"serverUrl":["x"]}})", false},
        {R"({"data":{"expands":{"a":1}}})", false},
        {R"({"data":{"expands":"a"}})", false},
        {R"({"data":"text"})", false},
        {R"({"data":[]})", false},
        {R"({"code":"0"})", false},
        {R"({"code":1.0})", false},
        {R"({"code":0.5})", false},
        {R"({"code":2147483648})", false},
        {R"({"code":-2147483649})", false},
        {R"({"code":0,"code":"0"})", false},
        {R"({"msg":1})", false},
        {R"({"code":0} trailing)", false},
        {R"({"code":0}{"code":0})", false},
        {std::string("{\"code\":0}\0{\"code\":1}", 21), false},
        {std::string("{\"code\":0}\0", 11), false},
        {"<html><body>502 Bad Gateway</body></html>", false},
        {"", false},
        {"[]", false},
        {R"("text")", false},
        {"0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        auto cfg = DecodeMqttConfig(c.body);
        // Fatal, because the lines below read either the error or the value depending on `ok`, and
        // reading the one that is not there is undefined.
        ASSERT_EQ(cfg.has_value(), c.ok) << (cfg ? std::string() : cfg.error().message);
        if (!cfg) {
            EXPECT_EQ(cfg.error().code, ErrorCode::Json);
            EXPECT_FALSE(cfg.error().message.empty());
            continue;
        }
        EXPECT_EQ(cfg->Code, c.code);
        EXPECT_EQ(cfg->Msg, c.msg);
        EXPECT_EQ(cfg->Data.Ts, c.ts);
        EXPECT_EQ(cfg->Data.Secret, c.secret);
        EXPECT_EQ(cfg->Data.ServerUrl, c.serverUrl);
        EXPECT_EQ(cfg->Data.Port, c.port);
        EXPECT_EQ(cfg->Data.Expands, c.expands);
    }
}

TEST(ModelPlatform, CurrentTimeDecodingReadsTheFirstValueOnly) {
    struct Case {
        std::string body;
        bool ok{false};
        std::int32_t code{0};
        std::string msg{}, data{};
    };
    // Unlike DecodeMqttConfig, the decoder stops after the first complete value, so `null
    // trailing` and two objects in a row are accepted. What comes before that point is still
    // strict: a missing brace, a wrong type or a NUL inside the object is an error. `data` must be
    // a string, so the same digits without quotes are refused.
    const std::vector<Case> cases = {
        {R"({"code":0,"msg":"","data":"202401021530"})", true, 0, "", "202401021530"},
        {R"({"code":0,"data":"20240102153045678"} trailing garbage {{{ )", true, 0, "", "20240102153045678"},
        {R"({"code":0,"data":"a"}{"code":1,"data":"b"})", true, 0, "", "a"},
        {"{\"data\":\"x\"}\xFF\xFE", true, 0, "", "x"},
        {R"({"CODE":5,"Msg":"busy","DATA":"z"})", true, 5, "busy", "z"},
        {R"({"msg":"m"})", true, 0, "m", ""},
        {"null", true, 0, "", ""},
        {"null trailing", true, 0, "", ""},
        {R"({"data":null})", true, 0, "", ""},
        {R"({"data":202401021530})", false},
        {R"({"data":{"t":"x"}})", false},
        {R"({"code":"0","data":"x"})", false},
        {R"({"code":0.0})", false},
        {"", false},
        {" \n ", false},
        {R"({"code":0)", false},
        {"[1]", false},
        {"<html>", false},
        // After the first value a NUL byte is never read; inside it, it is an error.
        {std::string("{\"data\":\"a\"}\0{\"data\":\"b\"}", 25), true, 0, "", "a"},
        {std::string("{\"data\":\"a\"\0}", 13), false},
        {std::string("\0{\"data\":\"a\"}", 13), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        auto t = DecodeCurrentTime(c.body);
        ASSERT_EQ(t.has_value(), c.ok) << (t ? std::string() : t.error().message);
        if (!t) {
            EXPECT_EQ(t.error().code, ErrorCode::Json);
            continue;
        }
        EXPECT_EQ(t->Code, c.code);
        EXPECT_EQ(t->Msg, c.msg);
        EXPECT_EQ(t->Data, c.data);
    }
}

TEST(ModelPlatform, BaseFieldsDecodeAlone) {
    // DecodeBase handles just the two fields shared by the platform's answers, so a key it does
    // not know, here `unused`, must not make it fail. The escapes in `msg` have to arrive as UTF-8
    // bytes.
    auto doc = json::ParseWhole(R"({"code":-1,"msg":"\u9519\u8bef","unused":{}})");
    ASSERT_TRUE(doc.has_value());
    Base base;
    // DecodeRecord checks the document and passes a reader to the callback. The callback fills
    // `base` by reference, so the fields are there once the call returns and `r` only reports
    // success.
    auto r =
        json::DecodeRecord(*doc, "Base", [&](const json::RecordReader &rr) { return DecodeBase(rr, base); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(base.Code, -1);
    EXPECT_EQ(base.Msg, "\xE9\x94\x99\xE8\xAF\xAF");
}

}  // namespace
}  // namespace vantor
