// test-links: vantor_logger
// The one hex encoder and the one UTF-8 decoder that the log and JSON share.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace vantor {
namespace {

// Checks the text helpers against fixed tables: hex encoding of byte sequences and numbers, then
// UTF-8 decoding of well-formed and malformed input. The decoding test prints its failing input
// through the hex encoder tested first.
TEST(Hex, EncodeAndDigits) {
    const std::vector<std::uint8_t> mac = {0x00, 0x1a, 0xff, 0x0f, 0xa0, 0x09};
    EXPECT_EQ(hex::Encode(mac), "001aff0fa009");
    EXPECT_EQ(hex::Encode(mac, ':'), "00:1a:ff:0f:a0:09");
    // Separators go only between bytes, so neither empty input nor a single byte gets one.
    EXPECT_EQ(hex::Encode({}, ':'), "");
    EXPECT_EQ(hex::Encode(std::vector<std::uint8_t>{0xab}, ':'), "ab");

    struct Case {
        std::uint32_t value;
        int digits;
        std::string want;
    };
    const std::vector<Case> cases = {
        {0x7, 2, "07"},      {0x2028, 4, "2028"}, {0x1F600, 8, "0001f600"}, {0x10FFFF, 8, "0010ffff"},
        {0xABCDEF, 2, "ef"},  // only the low digits
    };
    for (const auto &c : cases) {
        // Starting with text shows that the digits are appended and the existing content survives.
        std::string out = "x";
        hex::AppendDigits(out, c.value, c.digits);
        EXPECT_EQ(out, "x" + c.want) << c.value;
    }
}

// Malformed input gives U+FFFD with width 1, so a caller can step on by one byte. A real U+FFFD in
// the input looks the same except for its width of 3 and the valid flag.
TEST(Utf8, DecodeTable) {
    struct Case {
        std::string in;
        char32_t rune;
        std::size_t width;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"A", U'A', 1, true},
        {std::string(1, '\0'), 0, 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE4\xB8\xAD!", 0x4E2D, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xEF\xBF\xBD", 0xFFFD, 3, true},
        // Overlong forms.
        {"\xC0\xAF", 0xFFFD, 1, false},
        {"\xC1\xBF", 0xFFFD, 1, false},
        {"\xE0\x9F\xBF", 0xFFFD, 1, false},
        {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
        // Surrogates and values past U+10FFFF.
        {"\xED\xA0\x80", 0xFFFD, 1, false},
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
        // A lone continuation byte, a cut-off sequence, a bad continuation.
        {"\x80", 0xFFFD, 1, false},
        {"\xE4\xB8", 0xFFFD, 1, false},
        {"\xE4\x41\xAD", 0xFFFD, 1, false},
        {"\xF0\x9F\x98", 0xFFFD, 1, false},
        {"\xFF", 0xFFFD, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex::Encode({reinterpret_cast<const std::uint8_t *>(c.in.data()), c.in.size()}));
        const utf8::Decoded d = utf8::Decode(c.in);
        EXPECT_EQ(d.rune, c.rune);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.valid, c.valid);
        // The extra leading byte checks that decoding starts at the given offset. Unlike Decode,
        // malformed input gives length 0 here.
        EXPECT_EQ(utf8::SequenceLength("x" + c.in, 1), c.valid ? c.width : 0);
    }
}

}  // namespace
}  // namespace vantor
