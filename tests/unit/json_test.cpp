// test-links: vantor_utils
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantor::json {
namespace {

// A failed encode is recorded with EXPECT because ASSERT macros work only in functions returning
// void. The placeholder then gives callers a string to compare, so the test goes on and reports a
// mismatch instead of dereferencing an empty result.
std::string Enc(const Value &v) {
    auto s = Encode(v);
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::string("<error>");
}

// `head`, then `zeros` zeros, then `tail`.
std::string Zeros(std::string head, std::size_t zeros, std::string_view tail = "") {
    // Appending to `head` changes only the by-value copy. Zeros("0.", 323, "5") puts the 5 in the
    // 324th decimal place, which spells 5e-324 in full.
    head.append(zeros, '0');
    head.append(tail);
    return head;
}

// Calls the string writer directly, without a Value around it. The result includes the surrounding
// quotes, so it is a complete JSON document that ParseWhole can read back.
std::string Quoted(std::string_view text) {
    std::string out;
    AppendString(out, text);
    return out;
}

// ---------------------------------------------------------------- numbers

TEST(JsonNumber, WriterUsesShortestFormAndSwitchesToExponentOutsidePlainRange) {
    struct Case {
        double in;
        const char *want;
    };
    // The rows pin both edges of the plain range: 999999999999999900000 is written out while 1e21
    // takes an exponent, and 1e-6 is written out while 1e-7 is not. The 0.1f row keeps the float's
    // rounding error, since widening to double does not restore 0.1. The last literal is 2^53 + 1,
    // which no double can hold, so it has already become 9007199254740992 before the writer sees
    // it.
    const std::vector<Case> cases = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.50, "1.5"},
        {3, "3"},
        {-0.25, "-0.25"},
        {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {42, "42"},
        {1e3, "1000"},
        {123456789, "123456789"},
        {1e20, "100000000000000000000"},
        {999999999999999900000.0, "999999999999999900000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {1.5e21, "1.5e+21"},
        {1e100, "1e+100"},
        {1e-6, "0.000001"},
        {1.5e-6, "0.0000015"},
        {1e-7, "1e-7"},
        {2.5e-7, "2.5e-7"},
        {-2.5e-7, "-2.5e-7"},
        {1e-10, "1e-10"},
        {1e-100, "1e-100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {12345678901234567890123.0, "1.2345678901234568e+22"},
        {9007199254740993.0, "9007199254740992"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        // `in` is a double, so even rows such as 3 and 42 go through the floating-point
        // constructor. Integer literals must therefore lose nothing and gain no ".0" on this path.
        EXPECT_EQ(Enc(Value(c.in)), c.want);
    }
}

TEST(JsonNumber, WriterRefusesNonFiniteNumbers) {
    for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        // The buffer starts non-empty so that the check after the call can tell "nothing appended"
        // from "buffer cleared". A caller may rely on its earlier output surviving a refused
        // number.
        std::string out = "x";
        EXPECT_FALSE(AppendNumber(out, d));
        EXPECT_EQ(out, "x");
        // One unwritable element fails the whole encode, although the 1 before it could be
        // written. No partial text comes back, and the same holds for a map value.
        EXPECT_FALSE(Encode(Value(Array{Value(1), Value(d)})).has_value());
        EXPECT_FALSE(Encode(Map{{"a", Value(d)}}).has_value());
    }
}

TEST(JsonNumber, FormatPlainNeverUsesAnExponent) {
    struct Case {
        double in;
        // The expected text is an owned string because several rows build it at run time with
        // Zeros.
        std::string want;
    };
    // Unlike AppendNumber, this formatter has a spelling for non-finite input. For finite values
    // it places the shortest digits by position: the largest double has 17 significant digits and
    // needs 309 places, hence 292 zeros after them. 2^64 likewise becomes 18446744073709552
    // followed by three zeros.
    const std::vector<Case> cases = {
        {42, "42"},
        {3, "3"},
        {1.50, "1.5"},
        {2.5, "2.5"},
        {-0.25, "-0.25"},
        {1e3, "1000"},
        {2.5e-7, "0.00000025"},
        {1e-7, "0.0000001"},
        {1e21, Zeros("1", 21)},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {0.0, "0"},
        {-0.0, "-0"},
        {123.456, "123.456"},
        {-1e-3, "-0.001"},
        // More than 17 significant digits: the shortest digits that identify the
        // double, then zeros; never the double's exact binary expansion.
        {12345678901234567890123.0, "12345678901234568000000"},
        {18446744073709551616.0, "18446744073709552000"},
        {1e23, Zeros("1", 23)},
        {5e-324, Zeros("0.", 323, "5")},
        {1.7976931348623157e308, Zeros("17976931348623157", 292)},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatPlain(c.in), c.want);
    }
}

TEST(JsonNumber, ParsedLiteralsBecomeDoublesAndWriteBackNormalised) {
    struct Case {
        const char *in;
        double value;
        // Tells how the number was spelled, not what it is worth: "1.0" equals 1 but has a
        // fraction, so the flag is false. An exponent clears it as well, and size does not matter.
        bool integerLiteral;
        const char *written;
    };
    const std::vector<Case> cases = {
        {"1.50", 1.5, false, "1.5"},
        {"1e21", 1e21, false, "1e+21"},
        {"1E21", 1e21, false, "1e+21"},
        {"1e-7", 1e-7, false, "1e-7"},
        {"2.5e-7", 2.5e-7, false, "2.5e-7"},
        {"-0.25", -0.25, false, "-0.25"},
        {"42", 42, true, "42"},
        {"-42", -42, true, "-42"},
        {"1.0", 1.0, false, "1"},
        {"9223372036854775807", 9223372036854775807.0, true, "9223372036854776000"},
        {"18446744073709551615", 18446744073709551615.0, true, "18446744073709552000"},
        // Past 64 bits: still an integer literal, held as the nearest double.
        {"12345678901234567890123", 12345678901234567890123.0, true, "1.2345678901234568e+22"},
        {"-9223372036854775809", -9223372036854775809.0, true, "-9223372036854776000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        auto v = ParseWhole(c.in);
        ASSERT_TRUE(v.has_value()) << v.error().message;
        ASSERT_NE(v->AsNumber(), nullptr);
        // Exact comparison is intended. The reader must round a decimal to the same nearest double
        // as the C++ literal beside it, and a tolerance would hide an error in the last bit. For
        // example, 9223372036854775807 becomes 2^63 on both sides and is then written as
        // 9223372036854776000.
        EXPECT_EQ(*v->AsNumber(), c.value);
        EXPECT_EQ(v->IsIntegerLiteral(), c.integerLiteral);
        EXPECT_EQ(Enc(*v), c.written);
    }
}

TEST(JsonNumber, NumbersBeyondDoubleRangeAreErrors) {
    // The largest double is about 1.8e308, so these literals would overflow to infinity, which the
    // writer refuses. Reading them must fail instead, also when the number sits inside an array.
    for (const char *in : {"1e400", "-1e400", "[1e309]"}) {
        SCOPED_TRACE(in);
        auto v = ParseWhole(in);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().code, ErrorCode::Json);
        EXPECT_FALSE(v.error().message.empty());
    }
}

// ---------------------------------------------------------------- text

TEST(JsonText, EscapesAsTheWireExpects) {
    struct Case {
        std::string in;
        std::string want;
        // Labels the row in failure output, where the raw bytes of `in` could be unreadable.
        const char *name;
    };
    // The NUL row passes a length because a plain C string would end at that byte. The truncated
    // three-byte rows split the literal before "A", since a hex escape would otherwise take the A
    // as another digit. Malformed UTF-8 costs one U+FFFD per byte, not one per sequence: the four
    // bytes past U+10FFFF give four replacements.
    const std::vector<Case> cases = {
        {"plain", "\"plain\"", "plain"},
        {"", "\"\"", "empty"},
        {"a\"b", "\"a\\\"b\"", "quote"},
        {"a\\b", "\"a\\\\b\"", "backslash"},
        {"/", "\"/\"", "slash stays"},
        {"\n\r\t", "\"\\n\\r\\t\"", "short forms"},
        {"\b\f", "\"\\u0008\\u000c\"", "backspace and form feed as \\u"},
        {std::string("\0", 1), "\"\\u0000\"", "NUL"},
        {"\x01\x1f", "\"\\u0001\\u001f\"", "other control characters, lower-case hex"},
        {"\x1b[0m", "\"\\u001b[0m\"", "escape"},
        {"\x7f", "\"\x7f\"", "DEL stays"},
        {"<a href='x'>&amp;</a>", "\"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e\"", "html"},
        {"\xE2\x80\xA8", "\"\\u2028\"", "line separator"},
        {"\xE2\x80\xA9", "\"\\u2029\"", "paragraph separator"},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"", "neighbours of U+2028/9 stay"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "two-byte"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\"", "chinese"},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "four-byte"},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "a real U+FFFD stays"},
        {"\xFF", "\"\xEF\xBF\xBD\"", "lone invalid byte"},
        {"a\xC3", "\"a\xEF\xBF\xBD\"", "truncated two-byte at end"},
        {"\xE2\x82"
         "A",
         "\"\xEF\xBF\xBD\xEF\xBF\xBD"
         "A\"",
         "truncated three-byte: one U+FFFD per byte"},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "overlong"},
        {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "overlong three-byte"},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "encoded surrogate"},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "past U+10FFFF"},
        {"\x80x", "\"\xEF\xBF\xBDx\"", "stray continuation byte"},
        {"<\xFF\n", "\"\\u003c\xEF\xBF\xBD\\n\"", "mixed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Quoted(c.in), c.want);
        // Keys are written the same way.
        EXPECT_EQ(Enc(Value(Map{{c.in, Value(1)}})), "{" + c.want + ":1}");
    }
}

TEST(JsonText, WrittenTextReadsBackUnchangedWhenValid) {
    const std::vector<std::string> texts = {
        "a\"b\\c",      "\n\r\t\b\f",  std::string("x\0y", 3), "<>&", "\xE2\x80\xA8\xE2\x80\xA9",
        "\xE4\xB8\xAD", "\x01\x1f\x7f"};
    for (const auto &t : texts) {
        auto v = ParseWhole(Quoted(t));
        ASSERT_TRUE(v.has_value()) << v.error().message;
        ASSERT_NE(v->AsString(), nullptr);
        EXPECT_EQ(*v->AsString(), t);
    }
}

TEST(JsonText, InvalidUtf8InInputBecomesReplacementCharacter) {
    // Keys are repaired as well as values, so a lookup has to use the repaired name: "b\xC0" is
    // stored as "b" followed by U+FFFD. Bad bytes inside strings do not make the parse fail.
    auto m = ParseMap("{\"a\":\"x\xFFy\",\"b\xC0\":1}", Extent::Whole);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(*m->at("a").AsString(), "x\xEF\xBF\xBDy");
    EXPECT_TRUE(m->contains("b\xEF\xBF\xBD"));
}

TEST(JsonText, EscapedInputIsDecoded) {
    auto v = ParseWhole(R"("\u003c\u00e9\u4e2d\ud83d\ude00\n\/")");
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(*v->AsString(), "<\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\n/");
}

// ---------------------------------------------------------------- reading

TEST(JsonRead, WholeAndFirstValue) {
    struct Case {
        std::string in;
        bool wholeOk;
        bool firstOk;
        std::string firstWritten;  // the first value written again, when read
    };
    // The first-value read stops once a value is complete and ignores what follows, even bytes
    // that are not UTF-8. That is why "01" yields 0: a JSON number cannot go on after a leading
    // zero, so the 1 counts as trailing text. An incomplete or malformed first value fails both
    // reads.
    const std::vector<Case> cases = {
        {R"({"a":1})", true, true, R"({"a":1})"},
        {" \t\r\n{\"a\":1} \n\t", true, true, R"({"a":1})"},
        {R"({"a":1} x)", false, true, R"({"a":1})"},
        {R"({"a":1}{"b":2})", false, true, R"({"a":1})"},
        {"{\"a\":1}\xFF\xFE garbage {{{ \"", false, true, R"({"a":1})"},
        {R"({"a":1},)", false, true, R"({"a":1})"},
        {"[1,2] ]", false, true, "[1,2]"},
        {R"("s" "t")", false, true, R"("s")"},
        {"null", true, true, "null"},
        {"null null", false, true, "null"},
        {"true", true, true, "true"},
        {"-1.5", true, true, "-1.5"},
        {"", false, false, ""},
        {"   \n\t ", false, false, ""},
        {"{", false, false, ""},
        {R"({"a":1)", false, false, ""},
        {R"({"a" 1})", false, false, ""},
        {"nul", false, false, ""},
        {"hello", false, false, ""},
        {R"({'a':1})", false, false, ""},
        {R"({"a":1,})", false, false, ""},
        {"[1,]", false, false, ""},
        {"// c\n{}", false, false, ""},
        {"01", false, true, "0"},
        {"\"\\ud800\"", false, false, ""},
        {"\"a\nb\"", false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        auto whole = ParseWhole(c.in);
        EXPECT_EQ(whole.has_value(), c.wholeOk);
        if (!whole) {
            EXPECT_EQ(whole.error().code, ErrorCode::Json);
            EXPECT_FALSE(whole.error().message.empty());
            // The message must be free of the bracketed tag that nlohmann/json puts in front of
            // its exception texts.
            EXPECT_EQ(whole.error().message.find("[json.exception"), std::string::npos);
        }
        auto first = ParseFirst(c.in);
        EXPECT_EQ(first.has_value(), c.firstOk);
        if (first) {
            EXPECT_EQ(Enc(*first), c.firstWritten);
        } else {
            EXPECT_EQ(first.error().code, ErrorCode::Json);
        }
    }
}

// A NUL byte is a byte like any other: after a whole payload's value it is text
// after the value, inside a value it is an error that names it, and after the
// first value it is never read.
TEST(JsonRead, NulByteNeverEndsTheInput) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        bool firstOk;
        std::string firstWritten;
        std::string wholeError;  // part of the whole read's error text
    };
    const std::vector<Case> cases = {
        {"{\"a\":1}\0{\"b\":2}"s, true, R"({"a":1})", "unexpected NUL byte; expected end of input"},
        {"{\"a\":1}\0"s, true, R"({"a":1})",
         "column 8: syntax error while parsing value - unexpected NUL byte"},
        {"{\"a\":1} \n \0 junk"s, true, R"({"a":1})", "line 2, column 2: syntax error"},
        {"12\0003"s, true, "12", "unexpected NUL byte; expected end of input"},
        {"-0\0"s, true, "-0", "unexpected NUL byte; expected end of input"},
        {"\"x\"\0"s, true, R"("x")", "unexpected NUL byte; expected end of input"},
        {"{\"a\":1\0}"s, false, "", "unexpected NUL byte; expected '}'"},
        {"{\"a\":\0 1}"s, false, "", "unexpected NUL byte"},
        {"[1,\0 2]"s, false, "", "unexpected NUL byte"},
        {"\0{}"s, false, "", "unexpected NUL byte; expected '[', '{', or a literal"},
        {"\"a\0b\""s, false, "", "control character U+0000 (NUL) must be escaped"},
        {"tr\0ue"s, false, "", "invalid literal"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        auto whole = ParseWhole(c.in);
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error().code, ErrorCode::Json);
        EXPECT_NE(whole.error().message.find(c.wholeError), std::string::npos) << whole.error().message;
        EXPECT_EQ(whole.error().message.find("end of input;"), std::string::npos) << whole.error().message;
        EXPECT_FALSE(ParseMap(c.in, Extent::Whole).has_value());
        auto first = ParseFirst(c.in);
        ASSERT_EQ(first.has_value(), c.firstOk) << (first ? "" : first.error().message);
        if (first) {
            EXPECT_EQ(Enc(*first), c.firstWritten);
        } else {
            EXPECT_NE(first.error().message.find(c.wholeError), std::string::npos) << first.error().message;
        }
    }
}

// The writer spells negative zero "-0" and the reader takes that back as
// negative zero, so a value written, read and written again does not change.
TEST(JsonNumber, NegativeZeroSurvivesRewrites) {
    for (const char *in : {"-0", "-0.0", "-0e5", "-0.000", "[-0,0,-0.0]", R"({"a":-0,"b":{"c":-0.0}})"}) {
        SCOPED_TRACE(in);
        auto first = ParseFirst(in);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        // The first rewrite may change the spelling, for example "-0e5" to "-0", so stability is
        // checked from this text on and not against the input.
        const std::string once = Enc(*first);
        auto again = ParseWhole(once);
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_EQ(Enc(*again), once);
    }
    for (const char *in : {"-0", "-0.0"}) {
        auto v = ParseWhole(in);
        ASSERT_TRUE(v.has_value());
        ASSERT_NE(v->AsNumber(), nullptr);
        // The sign bit has to be tested directly, because -0.0 == 0.0 is true and an equality
        // check would accept a lost sign.
        EXPECT_TRUE(std::signbit(*v->AsNumber())) << in;
        EXPECT_EQ(Enc(*v), "-0");
    }
    // Guards the other direction: a zero without a minus sign must not gain one, and the digits of
    // 10 or -10 must not be taken for a negative zero.
    for (const char *in : {"0", "[0]", "10", "-10", "0 ", "[-1,0]"}) {
        auto v = ParseFirst(in);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(Enc(*v).find("-0"), std::string::npos) << in;
    }
    // Invalid UTF-8 before the number shifts nothing.
    auto m = ParseMap("{\"\xFF\":-0}", Extent::Whole);
    ASSERT_TRUE(m.has_value());
    // The entry is reached through begin() because its key was rewritten to U+FFFD while parsing.
    EXPECT_TRUE(std::signbit(*m->begin()->second.AsNumber()));
}

TEST(JsonRead, ObjectsKeepDocumentOrderAndDuplicates) {
    auto v = ParseWhole(R"({"b":1,"a":2,"B":3,"b":4})");
    ASSERT_TRUE(v.has_value());
    const Object *o = v->AsObject();
    ASSERT_NE(o, nullptr);
    // Parsing keeps repeated keys as separate members. Find is case-sensitive and returns the last
    // match, so "b" gives 4 and "A" gives nothing. FindFolded ignores case and returns the matches
    // in document order, here those holding 1, 3 and 4.
    ASSERT_EQ(o->members.size(), 4u);
    EXPECT_EQ(o->members[0].key, "b");
    EXPECT_EQ(o->members[2].key, "B");
    ASSERT_NE(o->Find("b"), nullptr);
    EXPECT_EQ(*o->Find("b")->AsNumber(), 4);
    EXPECT_EQ(o->Find("A"), nullptr);
    auto folded = o->FindFolded("B");
    ASSERT_EQ(folded.size(), 3u);
    EXPECT_EQ(folded[0]->key, "b");
    EXPECT_EQ(folded[1]->key, "B");
    EXPECT_EQ(folded[2]->key, "b");
}

TEST(JsonRead, NestingIsBounded) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The deepest accepted nesting is 10000 levels, and one more is an error that mentions depth.
    EXPECT_TRUE(ParseWhole(nested(10000)).has_value());
    auto deep = ParseWhole(nested(10001));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().message.find("depth"), std::string::npos);
    // This input and the next are malformed at any depth limit, so the point is that a very long
    // run of openers returns an error and does not exhaust the stack.
    EXPECT_FALSE(ParseFirst(std::string(200000, '[')).has_value());
    EXPECT_FALSE(ParseWhole(std::string(100000, '{')).has_value());
}

TEST(JsonRead, GenericMap) {
    struct Case {
        std::string in;
        bool ok;
        std::string written;  // the map written again
    };
    // A null document counts as an empty map, while other non-object values are errors. Repeated
    // keys collapse to the last value, also in nested objects once they are written. "a" and "A"
    // stay distinct, and "A" comes first in byte order.
    const std::vector<Case> cases = {
        {"null", true, "{}"},
        {" null ", true, "{}"},
        {"{}", true, "{}"},
        {R"({"a":1,"a":2})", true, R"({"a":2})"},
        {R"({"a":1,"A":2})", true, R"({"A":2,"a":1})"},
        {R"({"a":{"k":1,"k":[true,false,null]}})", true, R"({"a":{"k":[true,false,null]}})"},
        {"[]", false, ""},
        {R"([{"a":1}])", false, ""},
        {R"("s")", false, ""},
        {"42", false, ""},
        {"true", false, ""},
        {"false", false, ""},
        {"", false, ""},
        {"not json", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // None of these inputs has text after its value, so both extents must agree on every row.
        for (Extent extent : {Extent::Whole, Extent::First}) {
            auto m = ParseMap(c.in, extent);
            ASSERT_EQ(m.has_value(), c.ok);
            if (m) {
                auto s = Encode(*m);
                ASSERT_TRUE(s.has_value());
                EXPECT_EQ(*s, c.written);
            } else {
                EXPECT_EQ(m.error().code, ErrorCode::Json);
                EXPECT_FALSE(m.error().message.empty());
            }
        }
    }
}

TEST(JsonRead, GenericMapTrailingTextDependsOnExtent) {
    const std::string text = R"({"domain":"x"} trailing {)";
    EXPECT_FALSE(ParseMap(text, Extent::Whole).has_value());
    auto m = ParseMap(text, Extent::First);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m->at("domain").AsString(), "x");
}

// ---------------------------------------------------------------- writing

TEST(JsonWrite, MapsAreSortedByBytesAtEveryLevel) {
    auto m = ParseMap(R"({"softwareType":"vantor","domain":"x","extra":1.50})", Extent::First);
    ASSERT_TRUE(m.has_value());
    (*m)["softwareType"] = "hvac";
    auto s = Encode(*m);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, R"({"domain":"x","extra":1.5,"softwareType":"hvac"})");

    // Nested objects keep document order in memory, so the sorting must also happen while writing,
    // including for objects inside arrays. Array elements stay in their given order.
    auto nested =
        ParseMap(R"({"b":{"z":1,"a":[1,{"y":true,"x":null}]},"a":1e21, "c" : [ ] , "d":{}})", Extent::Whole);
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(*Encode(*nested), R"({"a":1e+21,"b":{"a":[1,{"x":null,"y":true}],"z":1},"c":[],"d":{}})");

    // Byte order, not locale or case order: upper case before lower, UTF-8 after ASCII.
    Map bytes{{"\xC3\xA9", 1}, {"~", 2}, {"a", 3}, {"B", 4}, {"", 5}, {"aa", 6}};
    // The bytes must compare as unsigned: 0xC3 sorts after "~" (0x7E), but as a signed char it
    // would be negative and come first. The empty key sorts before the rest, and "a" before its
    // extension "aa".
    EXPECT_EQ(*Encode(bytes), "{\"\":5,\"B\":4,\"a\":3,\"aa\":6,\"~\":2,\"\xC3\xA9\":1}");
    EXPECT_EQ(Enc(Value(bytes)), *Encode(bytes));
}

TEST(JsonWrite, ValuesOfEveryKind) {
    EXPECT_EQ(Enc(Value()), "null");
    EXPECT_EQ(Enc(Value(nullptr)), "null");
    EXPECT_EQ(Enc(Value(true)), "true");
    EXPECT_EQ(Enc(Value(false)), "false");
    EXPECT_EQ(Enc(Value("x")), "\"x\"");
    EXPECT_EQ(Enc(Value(7)), "7");
    EXPECT_EQ(Enc(Value(Array{})), "[]");
    EXPECT_EQ(Enc(Value(Object{})), "{}");
    EXPECT_EQ(Enc(Value(Array{Value(1), Value("a"), Value(), Value(Array{Value(false)})})),
              R"([1,"a",null,[false]])");
    EXPECT_EQ(*Encode(Map{}), "{}");
}

TEST(JsonWrite, ObjectWriterKeepsDeclaredOrder) {
    ObjectWriter w;
    // Calls chain, and fields appear in call order, unlike maps, which are sorted. Text values get
    // the same HTML escaping as in Encode.
    w.Int("z", -9).Text("a", "<x>").Int("m", 0).Text("e", "");
    EXPECT_EQ(w.Finish(), R"({"z":-9,"a":"\u003cx\u003e","m":0,"e":""})");
    EXPECT_EQ(ObjectWriter().Finish(), "{}");
    ObjectWriter big;
    // Integers here do not pass through a double. The 64-bit maximum keeps all its digits, whereas
    // as a parsed number it would be written back as 9223372036854776000.
    big.Int("max", std::numeric_limits<std::int64_t>::max())
        .Int("min", std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(big.Finish(), R"({"max":9223372036854775807,"min":-9223372036854775808})");
}

// ---------------------------------------------------------------- value to text

TEST(JsonToText, EveryKind) {
    struct Case {
        const char *json;  // nullptr: the key is missing
        std::string want;
    };
    // A top-level string comes out bare, without quotes or escapes, and a number uses the plain
    // form without an exponent. Objects and arrays become JSON text, so "<" inside one is escaped
    // and its keys are sorted. A missing key, null and "" all give empty text.
    const std::vector<Case> cases = {
        {nullptr, ""},
        {"null", ""},
        {R"("abc")", "abc"},
        {R"("")", ""},
        {R"("<&>")", "<&>"},
        {"42", "42"},
        {"1.50", "1.5"},
        {"1e3", "1000"},
        {"2.5e-7", "0.00000025"},
        {"1e21", Zeros("1", 21)},
        {"-0.25", "-0.25"},
        {"12345678901234567890123", "12345678901234568000000"},
        {"true", "true"},
        {"false", "false"},
        {R"({"b":1,"a":"<"})", R"({"a":"\u003c","b":1})"},
        {R"({"k":1,"k":2})", R"({"k":2})"},
        {R"([1,"x",null,1.50,{}])", R"([1,"x",null,1.5,{}])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json ? c.json : "<missing>");
        if (c.json == nullptr) {
            EXPECT_EQ(ToText(nullptr), c.want);
            continue;
        }
        auto v = ParseWhole(c.json);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(ToText(&*v), c.want);
    }
    const Value nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(ToText(&nan), "NaN");
    // NaN by itself has a text form, but an array holding it must go through the JSON writer,
    // which refuses it, and the result is then empty text. The values are built directly because
    // the reader rejects out-of-range numbers and JSON has no NaN literal.
    const Value unwritable(Array{nan});
    EXPECT_EQ(ToText(&unwritable), "");
}

// ---------------------------------------------------------------- records

struct Probe {
    // The initial values are what a test sees when a field is absent or null, since decoding
    // writes only into fields it finds.
    std::int32_t code{0};
    std::string msg;
    std::map<std::string, std::string> extra;
    std::string innerText;
    std::int32_t innerCode{0};
};

// Parse errors and decode errors leave through the same return type. The callback fills `p` by
// reference and stops at the first field that fails; a partly filled record is dropped, not
// returned.
Expected<Probe> DecodeProbe(std::string_view text) {
    auto doc = ParseWhole(text);
    if (!doc) return std::unexpected(doc.error());
    Probe p;
    auto r = DecodeRecord(*doc, "Probe", [&](const RecordReader &rr) -> Result {
        if (auto x = rr.Int32("code", p.code); !x) return x;
        if (auto x = rr.Text("msg", p.msg); !x) return x;
        if (auto x = rr.TextMap("extra", p.extra); !x) return x;
        // The nested callback gets a reader for the inner object only, so its "code" does not
        // clash with the outer field of the same name. Its result is returned directly, which lets
        // an inner failure fail the whole record.
        return rr.Record("inner", [&](const RecordReader &in) -> Result {
            if (auto x = in.Text("text", p.innerText); !x) return x;
            return in.Int32("code", p.innerCode);
        });
    });
    if (!r) return std::unexpected(r.error());
    return p;
}

TEST(JsonRecord, IntegerField) {
    struct Case {
        const char *in;
        bool ok;
        std::int32_t want;
    };
    // Names match without regard to case, and the last non-null occurrence wins; exact spelling
    // gets no preference. A null leaves the earlier value, so 7 then null stays 7. Every
    // occurrence is checked, so a bad one fails the record even if a good one follows. The literal
    // must be an integer in spelling and fit 32 bits: 1.0 and 1e2 are refused, -0 is accepted.
    const std::vector<Case> cases = {
        {R"({"code":1})", true, 1},
        {R"({"CODE":2})", true, 2},
        {R"({"cOdE":-3})", true, -3},
        {R"({"code":1,"CODE":2})", true, 2},
        {R"({"CODE":2,"code":1})", true, 1},
        {R"({"code":1,"code":5})", true, 5},
        {R"({"code":7,"code":null})", true, 7},
        {R"({"code":null})", true, 0},
        {R"({})", true, 0},
        {"null", true, 0},
        {R"({"code":2147483647})", true, 2147483647},
        {R"({"code":-2147483648})", true, -2147483648},
        {R"({"code":-0})", true, 0},
        {R"({"code":"1"})", false, 0},
        {R"({"code":"x","code":1})", false, 0},
        {R"({"code":1,"Code":"x"})", false, 0},
        {R"({"code":1.0})", false, 0},
        {R"({"code":1.5})", false, 0},
        {R"({"code":1e2})", false, 0},
        {R"({"code":0E0})", false, 0},
        {R"({"code":2147483648})", false, 0},
        {R"({"code":-2147483649})", false, 0},
        {R"({"code":9223372036854775808})", false, 0},
        {R"({"code":12345678901234567890123})", false, 0},
        {R"({"code":true})", false, 0},
        {R"({"code":[1]})", false, 0},
        {R"({"code":{}})", false, 0},
        {"[]", false, 0},
        {R"("text")", false, 0},
        {"42", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        auto p = DecodeProbe(c.in);
        ASSERT_EQ(p.has_value(), c.ok);
        if (p) {
            EXPECT_EQ(p->code, c.want);
        } else {
            EXPECT_EQ(p.error().code, ErrorCode::Json);
            EXPECT_FALSE(p.error().message.empty());
        }
    }
}

TEST(JsonRecord, TextMapAndNestedFields) {
    struct Case {
        const char *in;
        bool ok;
        std::string msg;
        std::map<std::string, std::string> extra;
        std::string innerText;
        std::int32_t innerCode;
    };
    // Repeated maps and nested records merge, so "text" from one "Inner" and "code" from another
    // "inner" both survive. Null differs by type: it empties a text map already filled, but leaves
    // a text field or a nested record as it was. Inside a text map, a null entry becomes an empty
    // string. Numbers are not converted to text, and unknown fields are skipped.
    const std::vector<Case> cases = {
        {R"({"msg":"m"})", true, "m", {}, "", 0},
        {R"({"MSG":"a","Msg":"b"})", true, "b", {}, "", 0},
        {R"({"msg":"a","msg":null})", true, "a", {}, "", 0},
        {R"({"msg":1})", false, "", {}, "", 0},
        {R"({"msg":true})", false, "", {}, "", 0},
        {R"({"msg":{}})", false, "", {}, "", 0},
        {R"({"msg":["a"]})", false, "", {}, "", 0},
        {R"({"extra":{"a":"1","B":"2","a":"3"}})", true, "", {{"a", "3"}, {"B", "2"}}, "", 0},
        {R"({"extra":{"a":null}})", true, "", {{"a", ""}}, "", 0},
        {R"({"extra":{"a":"1"},"EXTRA":{"b":"2"}})", true, "", {{"a", "1"}, {"b", "2"}}, "", 0},
        {R"({"extra":{"a":"1"},"extra":null})", true, "", {}, "", 0},
        {R"({"extra":{"a":1}})", false, "", {}, "", 0},
        {R"({"extra":"a"})", false, "", {}, "", 0},
        {R"({"extra":[]})", false, "", {}, "", 0},
        {R"({"inner":{"text":"t","CODE":4}})", true, "", {}, "t", 4},
        {R"({"Inner":{"text":"t"},"inner":{"code":4}})", true, "", {}, "t", 4},
        {R"({"inner":{"text":"t"},"inner":null})", true, "", {}, "t", 0},
        {R"({"inner":"t"})", false, "", {}, "", 0},
        {R"({"inner":{"text":5}})", false, "", {}, "", 0},
        {R"({"inner":{"code":"5"}})", false, "", {}, "", 0},
        {R"({"unknown":[1,{"x":"\u00e9"}],"other":1e300,"msg":"kept"})", true, "kept", {}, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        auto p = DecodeProbe(c.in);
        ASSERT_EQ(p.has_value(), c.ok);
        // A failed decode carries no record, so the remaining columns of such rows are only
        // fillers.
        if (!p) continue;
        EXPECT_EQ(p->msg, c.msg);
        EXPECT_EQ(p->extra, c.extra);
        EXPECT_EQ(p->innerText, c.innerText);
        EXPECT_EQ(p->innerCode, c.innerCode);
    }
}

TEST(JsonRecord, ErrorNamesTheField) {
    auto p = DecodeProbe(R"({"code":"1"})");
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().message.find("code"), std::string::npos);
    auto top = DecodeProbe("[1]");
    ASSERT_FALSE(top.has_value());
    // At the top level there is no field to name, so the message must carry the record name passed
    // to DecodeRecord.
    EXPECT_NE(top.error().message.find("Probe"), std::string::npos);
}

// ---------------------------------------------------------------- values

TEST(JsonValue, KindsAndEquality) {
    EXPECT_EQ(Value().kind(), Kind::Null);
    // A string literal must select a string constructor. Without a suitable overload, its pointer
    // could convert to bool and silently produce a Boolean.
    EXPECT_EQ(Value("a").kind(), Kind::String);
    EXPECT_EQ(Value(std::string_view("a")).kind(), Kind::String);
    EXPECT_EQ(Value(1.5).kind(), Kind::Number);
    EXPECT_EQ(Value(3).kind(), Kind::Number);
    EXPECT_TRUE(Value(3).IsIntegerLiteral());
    EXPECT_FALSE(Value(3.0).IsIntegerLiteral());
    // Equality compares the numeric value and ignores the integer-literal flag, which differs
    // between these two. Values of different kinds are unequal, with no conversion between "1" and
    // 1.
    EXPECT_EQ(Value(3), Value(3.0));
    EXPECT_EQ(Value(true).kind(), Kind::Boolean);
    EXPECT_EQ(Value(Array{}).kind(), Kind::Array);
    EXPECT_EQ(Value(Object{}).kind(), Kind::Object);
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_NE(Value(), Value(false));
    EXPECT_EQ(KindName(Kind::Array), "array");

    Object o;
    o.members.push_back(Member{"k", Value(1)});
    o.members.push_back(Member{"K", Value(2)});
    o.members.push_back(Member{"k", Value(3)});
    // Set replaces every member with exactly this key, not just the one Find would return. The
    // list k=1, K=2, k=3 becomes K=2, k="x": both old entries are gone, the differently cased key
    // is untouched, and the new value stands last.
    o.Set("k", Value("x"));
    ASSERT_EQ(o.members.size(), 2u);
    EXPECT_EQ(o.members[0].key, "K");
    EXPECT_EQ(*o.Find("k")->AsString(), "x");
}

}  // namespace
}  // namespace vantor::json
