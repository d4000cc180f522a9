// test-links: vantor_software
// How a refused command's messageId is read without decoding the payload: it
// must give what the command's handler would have echoed, and nothing for a
// payload the handler would answer -1.
#include "server/software/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/command.hpp"

namespace vantor {
namespace {

TEST(PeekMessageId, GivesWhatTheHandlerWouldEcho) {
    struct Case {
        std::string payload;
        std::string id;
    };
    const std::string pad(60 * 1024, 'x');
    const std::vector<Case> cases = {
        {R"({"messageId":"m1"})", "m1"},
        {" \t\r\n{ \"messageId\" : \"m1\" } \n", "m1"},
        {R"({"messageId":42})", "42"},
        {R"({"messageId":1e3})", "1000"},
        {R"({"messageId":true})", "true"},
        {R"({"messageId":null})", ""},
        {R"({"messageId":{"b":[1,"}"],"a":"]"}})", R"({"a":"]","b":[1,"}"]})"},
        {R"({"messageId":"a\"b\\c\u00e9"})", "a\"b\\c\xc3\xa9"},
        {R"({"message\u0049d":"escaped key"})", "escaped key"},
        {R"({"messageId":"first","messageId":"last"})", "last"},
        {R"({"pad":{"messageId":"nested"},"messageId":"top"})", "top"},
        {R"({"pad":{"messageId":"nested"}})", ""},
        {R"({"pad":"\"messageId\":\"in a string\""})", ""},
        {R"({"pad":")" + pad + R"(","messageId":"after 60 kB"})", "after 60 kB"},
        {R"({"messageid":"case matters"})", ""},
        {R"({})", ""},
        {"null", ""},
        // The handler answers these -1, with an empty messageId.
        {R"({"messageId":"m1"} trailing)", ""},
        {std::string(R"({"messageId":"m1"})") + '\0' + "x", ""},
        {R"({"messageId":"m1")", ""},
        {R"({"messageId":"m1",})", ""},
        {R"({"messageId":tru})", ""},
        {R"({"messageId":"raw)"
         "\x01"
         R"("})",
         ""},
        {R"(["messageId","m1"])", ""},
        {R"("messageId")", ""},
        {"not json", ""},
        {"", ""},
        {std::string(64 * 1024, '['), ""},
        // Brackets are only counted: nesting past the full reader's depth limit
        // (which the handler answers -1) still has its messageId found.
        {R"({"a":)" + std::string(30000, '[') + std::string(30000, ']') + R"(,"messageId":"deep"})", "deep"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 80));
        EXPECT_EQ(PeekMessageId(c.payload), c.id);
        // The same as the handler's full read, wherever that read succeeds.
        Command cmd = ReadCommand(c.payload);
        if (!cmd.error) {
            EXPECT_EQ(PeekMessageId(c.payload), cmd.Text("messageId"));
        }
    }
}

}  // namespace
}  // namespace vantor
