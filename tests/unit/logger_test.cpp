// test-links: vantor_logger
// The log output: the exact line, value quoting, times, caller fields, and the
// daily files with their link, lock and purge, driven by an injected clock.
#include "logger/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vantor::log {
namespace {

// Every local time in this file is in a zone eight hours east of UTC. The logger
// reads the zone once, on first use, so it is set before any test runs.
const bool kZoneSet = [] {
    ::setenv("TZ", "UTC-8", 1);
    ::tzset();
    // A POSIX zone string counts hours west of Greenwich, so "UTC-8" is eight hours ahead and
    // prints as +08:00. The returned value only gives this constant an initializer: it runs with
    // the other namespace-scope initializers, ahead of main and so ahead of gtest's tests.
    return true;
}();

using vantor::testing::Exists;
using vantor::testing::ReadFile;
using vantor::testing::ReadLines;
using vantor::testing::TempDir;

// Takes the calendar fields as UTC; the hour, minute and second default to midnight. Utc(2025, 4,
// 3, 2, 20, 30) is the moment that the expected lines below show as 10:20:30+08:00.
TimePoint Utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// The same fields read as wall time in the zone set above, so the 8h must change together with TZ.
// Local(2025, 4, 4) is 16:00 UTC on April 3, which is why a file named after the local day can
// differ from the UTC one.
TimePoint Local(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return Utc(y, m, d, h, mi, s) - 8h;
}

// The call sites at the end of this file, recorded as sources of the daemon.
void LogFromProcessLookup(const std::string &cmd);
// These helpers sit in an unnamed namespace, so their definitions must stay in this source; they
// come last because the #line directives there renumber everything that follows.
void LogFromSessionConnect();
void LogFromSessionLambda();
void LogFromMain(const std::string &msg);
void ErrorFromMain(const std::string &msg);
void DebugFromMain(const std::string &msg);
// Declared extern because a const needs a value at its definition, and that stands next to the
// call whose line it gives.
extern const unsigned kProcessLookupLine;

// Keeps formatted lines in memory so a test can compare them exactly. One mutex guards the vector
// for both the writing and the reading side.
struct MemorySink final : Sink {
    // The view is copied into a string of our own, so the caller's buffer may go away after the
    // call. The time is not needed here: the line already carries it as text.
    void Write(std::string_view line, TimePoint) override {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    }
    // Returns a copy made under the lock, so a test can index or iterate it while further lines
    // could still arrive.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu);
        return lines;
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

// Puts the process-wide logger back to "nothing written" after each test.
class LoggerTest : public ::testing::Test {
protected:
    // Sink and level outlive a test. LevelDecidesWhatIsWritten, for one, ends with the level at
    // Panic, and without this reset the info lines of a later test in the same process would
    // vanish.
    void TearDown() override {
        SetSink(nullptr);
        SetLevel(Level::Info);
    }
};

// --- value quoting ---

struct QuoteCase {
    const char *name;
    // A std::string and not a C string, because one case holds a NUL byte and has to give its
    // length explicitly.
    std::string in;
    std::string out;
};

TEST(AppendValue, QuotesAndEscapesLikeTheFileFormat) {
    const std::vector<QuoteCase> cases = {
        {"plain word", "MQTT-ready", "MQTT-ready"},
        {"every bare punctuation", "a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
        {"empty stays bare", "", ""},
        {"space", "init mqtt client", "\"init mqtt client\""},
        {"colon", "a:b", "\"a:b\""},
        {"equals", "a=b", "\"a=b\""},
        {"tilde", "~", "\"~\""},
        {"double quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"backslash", "C:\\dir", "\"C:\\\\dir\""},
        {"line feed", "line1\nline2", "\"line1\\nline2\""},
        {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {"other control", std::string("\x01 \x1f", 3), "\"\\x01 \\x1f\""},
        {"nul", std::string("a\0b", 3), "\"a\\x00b\""},
        {"delete", "\x7f", "\"\\x7f\""},
        {"single quote and bar", "ps | grep 'x'", "\"ps | grep 'x'\""},
        {"chinese", "获取失败", "\"获取失败\""},
        {"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
        {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"replacement char itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
        {"C1 control", "\xc2\x85", "\"\\u0085\""},
        {"zero width space", "\xe2\x80\x8b", "\"\\u200b\""},
        {"byte order mark", "\xef\xbb\xbf", "\"\\ufeff\""},
        {"ideographic space", "\xe3\x80\x80", "\"\\u3000\""},
        {"private use", "\xee\x80\x80", "\"\\ue000\""},
        {"unassigned", "\xcd\xb8", "\"\\u0378\""},
        {"tag character", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
        {"last code point", "\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
        {"bad byte", "a\xff", "\"a\\xff\""},
        {"overlong slash", "\xc0\xaf", "\"\\xc0\\xaf\""},
        {"overlong three bytes", "\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},
        {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
        {"truncated sequence", "\xe4\xb8", "\"\\xe4\\xb8\""},
        {"truncated then ascii", "\xe4\xb8x", "\"\\xe4\\xb8x\""},
        {"lone continuation", "\x80", "\"\\x80\""},
    };
    for (const auto &c : cases) {
        // Starting from a non-empty string shows that AppendValue adds to the end and leaves what
        // is already there alone.
        std::string out = "k=";
        AppendValue(out, c.in);
        EXPECT_EQ(out, "k=" + c.out) << c.name;
    }
}

// The escaped bytes a text takes inside a quoted value.
std::size_t EscapedSize(const std::string &text) {
    std::string out;
    AppendValue(out, text + " ");  // quoted whatever it holds
    // Three bytes are not the text's own: the two quotes and the added space. For a single DEL the
    // output is a quote, four bytes of \x7f, the space and a quote, 7 in all, which leaves 4.
    return out.size() - 3;
}

TEST(Excerpt, BoundsTheBytesWrittenAndCutsBetweenCharacters) {
    struct Case {
        const char *name;
        std::string in;
        std::size_t kept;  // bytes of `in` before the "… (N bytes)"; all of it: whole
    };
    std::string chinese;
    // 400 characters make 1200 bytes, past the budget of 1024. 341 of them take 1023 bytes and one
    // more would need 1026, so the cut has to fall one byte short of the budget.
    for (int i = 0; i < 400; ++i) chinese += "获";  // 3 bytes each, printable
    const std::vector<Case> cases = {
        {"short text whole", R"({"messageId":"1"})", 17},
        {"exactly the budget whole", std::string(1024, 'a'), 1024},
        {"one byte over", std::string(1025, 'a'), 1024},
        // Under 1 KiB of text, but four bytes each once escaped.
        {"delete characters", std::string(1000, '\x7f'), 256},
        {"invalid bytes", std::string(600, '\xff'), 256},
        {"quotes", std::string(600, '"'), 512},
        {"never half a character", chinese, 341 * 3},
        {"a C1 control after plain text", std::string(1020, 'a') + "\xc2\x85", 1020},
    };
    for (const auto &c : cases) {
        const std::string out = Excerpt(c.in);
        // When everything is kept the text must come back unchanged, with no tail. The cases with
        // 17 and 1024 bytes end here.
        if (c.kept == c.in.size()) {
            EXPECT_EQ(out, c.in) << c.name;
            continue;
        }
        // The count in the tail is the size of the whole input, not of the part that was kept or
        // cut.
        const std::string tail = "… (" + std::to_string(c.in.size()) + " bytes)";
        EXPECT_EQ(out, c.in.substr(0, c.kept) + tail) << c.name;
        // The kept part is escaped again to check the limit as it will be in the log line; the
        // tail itself is not counted against the budget.
        EXPECT_LE(EscapedSize(out.substr(0, c.kept)), kExcerptBytes) << c.name;
    }
    // A 60 kB command of DEL characters: the line stays near its budget.
    const std::string del(60000, '\x7f');
    std::string line = FormatLine(Level::Info, "rec topic->t content->" + Excerpt(del), Utc(2025, 4, 3),
                                  "main.onRecMqttMessage", "src/VantorServer.cpp", 1);
    // The 200 extra bytes cover the time, level, func and file fields, the text before the excerpt
    // and its tail. The DELs themselves shrink to 256 at 4 bytes each.
    EXPECT_LT(line.size(), kExcerptBytes + 200) << line.size();
}

TEST(IsPrint, FollowsUnicodeCategories) {
    struct Case {
        char32_t c;
        bool printable;
    };
    // Several values are the two ends of a range, such as 0x3400 with 0x4DBF and 0xAC00 with
    // 0xD7A3, or lie on both sides of an end, such as 0x2A6DF and 0x2A6E0. U+0020 is the only
    // space that counts as printable; 0xA0, 0x2028 and 0x3000 do not. Surrogates and values above
    // 0x10FFFF must give false too.
    const std::vector<Case> cases = {
        {U' ', true},      {U'~', true},      {U'\t', false},   {0x7F, false},    {0x85, false},
        {0xA0, false},     {0xA1, true},      {0xAD, false},    {0x301, true},    {0x378, false},
        {0x2028, false},   {0x3000, false},   {0x3400, true},   {0x4DBF, true},   {0x4E2D, true},
        {0x9FFF, true},    {0xAC00, true},    {0xD7A3, true},   {0xD800, false},  {0xE000, false},
        {0xFEFF, false},   {0xFFFD, true},    {0xFFFF, false},  {0x10000, true},  {0x1F600, true},
        {0x20000, true},   {0x2A6DF, true},   {0x2A6E0, false}, {0xE0001, false}, {0xF0000, false},
        {0x10FFFF, false}, {0x110000, false},
    };
    for (const auto &c : cases) {
        // The cast is needed because C++20 deletes the stream operator that would print a char32_t
        // on a char stream.
        EXPECT_EQ(IsPrint(c.c), c.printable) << std::hex << static_cast<std::uint32_t>(c.c);
    }
}

// --- time ---

TEST(FormatTime, WritesRfc3339WithTheOffset) {
    struct Case {
        TimePoint at;
        std::chrono::seconds offset;
        const char *text;
    };
    // The offset moves the clock fields and may move the date: 02:20:30 less 5:30 is 20:50:30 on
    // the day before. Fractions of a second round down, also before 1970, so half a second before
    // the epoch reads 23:59:59 and not 00:00:00. Seconds in an offset shift the clock but are not
    // printed: 8h 5min 43s turns midnight into 08:05:43+08:05.
    const std::vector<Case> cases = {
        {Utc(2025, 4, 3, 2, 20, 30), 0s, "2025-04-03T02:20:30Z"},
        {Utc(2025, 4, 3, 2, 20, 30), 8h, "2025-04-03T10:20:30+08:00"},
        {Utc(2025, 4, 3, 2, 20, 30), -5h - 30min, "2025-04-02T20:50:30-05:30"},
        {Utc(2025, 4, 3, 2, 20, 30), 5h + 45min, "2025-04-03T08:05:30+05:45"},
        {Utc(2025, 4, 3, 2, 20, 30), -10h, "2025-04-02T16:20:30-10:00"},
        {Utc(2025, 4, 3, 2, 20, 30) + 999ms, 0s, "2025-04-03T02:20:30Z"},
        {Utc(2024, 2, 28, 20, 0, 0), 8h, "2024-02-29T04:00:00+08:00"},
        {Utc(1970, 1, 1) - 500ms, 0s, "1969-12-31T23:59:59Z"},
        {Utc(2025, 4, 3), 8h + 5min + 43s, "2025-04-03T08:05:43+08:05"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FormatTime(c.at, c.offset), c.text);
    }
}

TEST(FormatTime, UsesTheLocalZone) {
    // Without an offset argument the zone of the process applies, here the one set at the top. In
    // the second check 16:00 UTC plus 8 hours reaches midnight and carries into the next year.
    EXPECT_EQ(FormatTime(Utc(2025, 4, 3, 2, 20, 30)), "2025-04-03T10:20:30+08:00");
    EXPECT_EQ(FormatTime(Utc(2025, 12, 31, 16, 0, 0)), "2026-01-01T00:00:00+08:00");
}

// --- caller fields ---

TEST(PackagePath, NamesTheSourceFolder) {
    // The folder is taken from below the last path component that is exactly "src", so a checkout
    // that itself lies under a src directory still gives Vantor/utils. "mysrc" is no such
    // component and stays in the result. Files directly in src, or with no folder at all, belong
    // to main.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"src/main.cpp", "main"},
        {"src/VantorServer.cpp", "main"},
        {"src/server/cmd/linuxProcess.cpp", "Vantor/server/cmd"},
        {"src/server/mqtt/client.cpp", "Vantor/server/mqtt"},
        {"src/utils/commonUtils.cpp", "Vantor/utils"},
        {"src/global/common.hpp", "Vantor/global"},
        {"/home/dev/src/vantor/src/utils/unzip.cpp", "Vantor/utils"},
        {"/build/src/main.cpp", "main"},
        {"./src/model/base.cpp", "Vantor/model"},
        {"mysrc/x/y.cpp", "Vantor/mysrc/x"},
        {"main.cpp", "main"},
    };
    for (const auto &[file, package] : cases) {
        EXPECT_EQ(PackagePath(file), package) << file;
    }
}

TEST(RoutineName, KeepsClassAndRoutineOnly) {
    // Each signature is reduced to its class and routine: return type, parameters, qualifiers,
    // template arguments and the namespaces vantor, log and the unnamed one go. Each nested lambda
    // adds ".func", a destructor ends in "_dtor" and every operator becomes plain "operator".
    // "log" goes only as a namespace: log::helper gives "helper", but a routine named log keeps
    // its name. Classes may begin with a small letter, as softwareManage does, so case cannot tell
    // them from namespaces.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vantor::Expected<std::__cxx11::basic_string<char> > vantor::runInLinux(const std::string&)",
         "runInLinux"},
        {"void vantor::Client::ClientOnConnect()", "Client.ClientOnConnect"},
        {"int main()", "main"},
        {"void vantor::log::helper()", "helper"},
        {"void vantor::{anonymous}::anon()", "anon"},
        {"void vantor::(anonymous namespace)::anon()", "anon"},
        {"vantor::{anonymous}::anon()::<lambda(int)>", "anon.func"},
        {"vantor::Client::Start() const::<lambda()>", "Client.Start.func"},
        {"vantor::Client::Start() const::<lambda()>::<lambda(auto:11)> [with auto:11 = int]",
         "Client.Start.func.func"},
        {"vantor::Client::Client(std::string)", "Client.Client"},
        {"vantor::Client::~Client()", "Client.Client_dtor"},
        {"static int vantor::Client::S()", "Client.S"},
        {"virtual void vantor::Client::V() &&", "Client.V"},
        {"bool vantor::Client::operator==(const vantor::Client&) const", "Client.operator"},
        {"bool vantor::Client::operator<(const vantor::Client&) const", "Client.operator"},
        {"void vantor::Client::operator()()", "Client.operator"},
        {"vantor::Client::operator bool() const", "Client.operator"},
        {"T vantor::Client::tm(T) [with T = int]", "Client.tm"},
        {"std::vector<T> vantor::Box<T>::get() [with T = int]", "Box.get"},
        {"void vantor::Client::Inner::f()", "Client.Inner.f"},
        {"void (* vantor::fp())(int)", "fp"},
        {"void main()::L::g()", "main.L.g"},
        {"const char* vantor::softwareManage::Name() const", "softwareManage.Name"},
        {"std::map<std::__cxx11::basic_string<char>, int> vantor::ReadJson2Map(const std::string&)",
         "ReadJson2Map"},
        {"void vantor::log(int)", "log"},
        {"", "unknown"},
    };
    for (const auto &[signature, name] : cases) {
        EXPECT_EQ(RoutineName(signature), name) << signature;
    }
}

// --- the line ---

TEST(FormatLine, MatchesTheWorkedExample) {
    std::string line = FormatLine(
        Level::Info, "Running Linux cmd:ps | grep hvac | grep -v grep | awk '{print $1}'",
        Utc(2025, 4, 3, 2, 20, 30), "Vantor/server/cmd.runInLinux", "src/server/cmd/linuxProcess.cpp", 57);
    // The whole line is compared, so field order, single spaces and the final line feed are fixed
    // too. Time and file are quoted because of their colons and msg because of its spaces, while
    // func holds only characters that may stand bare.
    EXPECT_EQ(line,
              "time=\"2025-04-03T10:20:30+08:00\" level=info "
              "msg=\"Running Linux cmd:ps | grep hvac | grep -v grep | awk '{print $1}'\" "
              "func=Vantor/server/cmd.runInLinux file=\"src/server/cmd/linuxProcess.cpp:57\"\n");
}

TEST(FormatLine, FieldsPerLevelAndMessage) {
    struct Case {
        Level level;
        std::string msg;
        std::string expected;
    };
    // Head and tail are the same for every case, so an expected line spells out only the level
    // name and the msg field.
    const std::string tail = " func=main.main file=\"src/main.cpp:9\"\n";
    const std::string head = "time=\"2025-04-03T10:20:30+08:00\" level=";
    const std::vector<Case> cases = {
        {Level::Info, "MQTT-ready", head + "info msg=MQTT-ready" + tail},
        {Level::Error, "get mqtt config failured, exception->超时",
         head + "error msg=\"get mqtt config failured, exception->超时\"" + tail},
        {Level::Info, "", head + "info" + tail},
        {Level::Error, "", head + "error" + tail},
        {Level::Panic, "x", head + "panic msg=x" + tail},
        {Level::Fatal, "x", head + "fatal msg=x" + tail},
        {Level::Warning, "x", head + "warning msg=x" + tail},
        {Level::Debug, "x", head + "debug msg=x" + tail},
        {Level::Trace, "x", head + "trace msg=x" + tail},
        {Level::Info, "a\nb", head + "info msg=\"a\\nb\"" + tail},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FormatLine(c.level, c.msg, Utc(2025, 4, 3, 2, 20, 30), "main.main", "src/main.cpp", 9),
                  c.expected);
    }
}

TEST(FormatLine, FileNamedFromTheProjectRoot) {
    // As a compile through ccache with a base_dir records them.
    for (const char *file : {"src/main.cpp", "../src/main.cpp", "../../src/main.cpp", "./src/main.cpp"}) {
        // Everything ahead of "src/" is dropped, so all four spellings must give the same line.
        EXPECT_EQ(FormatLine(Level::Info, "", Utc(2025, 4, 3, 2, 20, 30), "main.main", file, 9),
                  "time=\"2025-04-03T10:20:30+08:00\" level=info func=main.main file=\"src/main.cpp:9\"\n")
            << file;
    }
}

TEST_F(LoggerTest, CallSitesGiveFuncAndFile) {
    auto sink = std::make_shared<MemorySink>();
    // A fixed clock makes the time field a constant, so the lines can be compared as text.
    SetSink(sink, [] { return Utc(2025, 4, 3, 2, 20, 30); });

    LogFromProcessLookup("ps | grep hvac");
    LogFromSessionConnect();
    LogFromSessionLambda();
    LogFromMain("");

    auto lines = sink->Lines();
    // ASSERT and not EXPECT, because the checks below index the four lines. Their order is that of
    // the four calls above.
    ASSERT_EQ(lines.size(), 4u);
    // Only this call has its line number checked exactly, through kProcessLookupLine; the checks
    // for client.cpp stop at the colon and the one for main.cpp accepts any digits.
    EXPECT_EQ(lines[0],
              "time=\"2025-04-03T10:20:30+08:00\" level=info msg=\"Running Linux cmd:ps | grep hvac\" "
              "func=Vantor/server/cmd.runInLinux file=\"src/server/cmd/linuxProcess.cpp:" +
                  std::to_string(kProcessLookupLine) + "\"\n");
    EXPECT_NE(
        lines[1].find(" func=Vantor/server/mqtt.Client.ClientOnConnect file=\"src/server/mqtt/client.cpp:"),
        std::string::npos)
        << lines[1];
    // The message is logged inside a lambda within Start, hence the extra ".func" after the method
    // name.
    EXPECT_NE(lines[2].find(" func=Vantor/server/mqtt.Client.Start.func file=\"src/server/mqtt/client.cpp:"),
              std::string::npos)
        << lines[2];
    // An empty message leaves the msg field out altogether.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("time=\"[^\"]+\" level=info func=main\\.LogFromMain "
                                                      "file=\"src/main\\.cpp:[0-9]+\"\n")))
        << lines[3];
}

TEST_F(LoggerTest, OperandsAreJoinedWithNothingBetween) {
    // Stands for a type of the program that the logger prints through its String() method.
    struct Named {
        std::string String() const { return "<named>"; }
    };
    auto sink = std::make_shared<MemorySink>();
    SetSink(sink, [] { return Utc(2025, 4, 3); });
    // No separator is added, so the blanks in the result are the ones passed in. A bool is written
    // as a word and a char as a character, not as numbers: the pieces join to "n=42 ok=true c
    // s|<named>-7".
    log::Info("n=", 42, " ok=", true, ' ', 'c', std::string(" s"), std::string_view("|"), Named{}, -7);
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_NE(sink->Lines()[0].find(" msg=\"n=42 ok=true c s|<named>-7\" "), std::string::npos)
        << sink->Lines()[0];
}

TEST_F(LoggerTest, LevelDecidesWhatIsWritten) {
    struct Case {
        Level setting;
        bool info, error, debug;
    };
    // The setting is a threshold: entries at that level and graver ones pass. Error therefore
    // drops info, and Panic drops even errors.
    const std::vector<Case> cases = {
        {Level::Info, true, true, false},
        {Level::Error, false, true, false},
        {Level::Debug, true, true, true},
        {Level::Panic, false, false, false},
    };
    for (const auto &c : cases) {
        // A new sink for each case, so lines from the case before cannot be counted again.
        auto sink = std::make_shared<MemorySink>();
        SetSink(sink, [] { return Utc(2025, 4, 3); });
        SetLevel(c.setting);
        LogFromMain("i");
        ErrorFromMain("e");
        DebugFromMain("d");
        std::string levels;
        for (const auto &line : sink->Lines()) {
            // 7 is the length of " level=", so this takes the first letter of the level name. With
            // the calls above in the order info, error, debug, the Debug setting gives "ied".
            levels += line.substr(line.find(" level=") + 7, 1);
        }
        std::string expected = std::string(c.info ? "i" : "") + (c.error ? "e" : "") + (c.debug ? "d" : "");
        EXPECT_EQ(levels, expected) << LevelName(c.setting);
    }
}

TEST_F(LoggerTest, NoSinkDropsEverything) {
    SetSink(nullptr);
    LogFromMain("dropped");  // must neither crash nor write anywhere
    // A sink set afterwards must still be empty, which shows that the earlier entry was dropped
    // and not held back for it.
    auto sink = std::make_shared<MemorySink>();
    SetSink(sink);
    EXPECT_TRUE(sink->Lines().empty());
}

// --- the daily files ---

std::string LinkTarget(const std::string &link) {
    std::error_code ec;
    // Reads the text stored in the link without following it, so relative and dangling links are
    // reported as they are.
    auto target = fs::read_symlink(link, ec);
    // The placeholder can equal none of the expected file names, so a missing link shows up as a
    // readable mismatch.
    return ec ? std::string("<no link>") : target.string();
}

// Returns void because ASSERT_FALSE needs that. A failure ends only this helper; the calling test
// goes on, marked as failed.
void SetMtime(const std::string &path, TimePoint t) {
    std::error_code ec;
    fs::last_write_time(path, std::chrono::file_clock::from_sys(t), ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
}

// How many of this process's descriptors are open on `path`.
int OpenDescriptors(const std::string &path) {
    int count = 0;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        // The kernel gives the resolved absolute path, so `path` has to be spelled the same way to
        // match. A descriptor closed since the listing yields an empty path through linkEc and is
        // not counted.
        if (fs::read_symlink(entry.path(), linkEc).string() == path) {
            ++count;
        }
    }
    return count;
}

std::vector<std::string> Names(const std::string &dir) {
    // Directory order is unspecified; the set sorts the names so tests can compare against a fixed
    // list. A missing directory gives an empty list, not an exception.
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        names.insert(entry.path().filename().string());
    }
    return {names.begin(), names.end()};
}

// Only the path is set, so tests run with the default rotation and maximum age unless they change
// them. The logs directory is not created here; that is left to the writer.
FileOptions Options(const TempDir &dir) {
    FileOptions options;
    options.logPath = dir / "logs/vantor.log";
    return options;
}

TEST(RotatingFileWriter, NamesFilesAfterTheLocalPeriod) {
    TempDir dir("vantor-log");
    struct Case {
        std::chrono::seconds rotation;
        TimePoint at;
        const char *suffix;
    };
    // The start of the period is worked out in local time. 10:20:30 falls to 10:00 with one hour
    // and to 10:15 with 15 minutes. 16:30 UTC is 00:30 here on the next day, so it names the file
    // of April 4. April 3, 2025 is a Thursday, and its week began on Monday, March 31.
    const std::vector<Case> cases = {
        {24h, Local(2025, 4, 3, 23, 59, 59), ".202504030000"},
        {24h, Local(2025, 4, 4, 0, 0, 0), ".202504040000"},
        {24h, Utc(2025, 4, 3, 16, 30), ".202504040000"},  // next day here, same day in UTC
        {24h, Local(2024, 12, 31, 12), ".202412310000"},
        {1h, Local(2025, 4, 3, 10, 20, 30), ".202504031000"},
        {15min, Local(2025, 4, 3, 10, 20, 30), ".202504031015"},
        {7 * 24h, Local(2025, 4, 3, 10), ".202503310000"},  // weeks counted from year 1 start on Mondays
    };
    for (const auto &c : cases) {
        FileOptions options = Options(dir);
        options.rotation = c.rotation;
        RotatingFileWriter writer(options);
        EXPECT_EQ(writer.FileNameFor(c.at), options.logPath + c.suffix) << c.suffix;
    }
}

TEST(RotatingFileWriter, NoEntryNoFile) {
    TempDir dir("vantor-log");
    {
        // The inner scope also runs the destructor before the check, so creating a writer, asking
        // it for a name and destroying it must all leave the disk alone.
        RotatingFileWriter writer(Options(dir));
        (void)writer.FileNameFor(Local(2025, 4, 3));
    }
    EXPECT_FALSE(Exists(dir / "logs"));
}

TEST(RotatingFileWriter, FirstEntryCreatesDirectoryFileAndLink) {
    TempDir dir("vantor-log");
    // The mask is shared by the whole process and cuts the modes of new files and directories. It
    // is fixed at 022 so that 0644 and 0755 can be expected below, and put back after the writes.
    mode_t previous = ::umask(022);
    FileOptions options;
    options.logPath = dir / "deep/er/logs/vantor.log";
    RotatingFileWriter writer(options);
    writer.Write("first\n", Local(2025, 4, 3, 10));
    // The purge may outlast the write that started it, so it is waited for before the directory is
    // listed.
    writer.WaitForPurges();
    ::umask(previous);

    std::string file = dir / "deep/er/logs/vantor.log.202504030000";
    EXPECT_EQ(ReadFile(file), "first\n");
    // The link holds a bare file name, not a path, so it stays valid when the directory is moved.
    EXPECT_EQ(LinkTarget(options.logPath), "vantor.log.202504030000");
    EXPECT_EQ(ReadFile(options.logPath), "first\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // 07777 keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (const char *sub : {"deep", "deep/er", "deep/er/logs"}) {
        ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << sub;
    }
    // Neither the lock nor the temporary link stays behind.
    EXPECT_EQ(Names(dir / "deep/er/logs"),
              (std::vector<std::string>{"vantor.log", "vantor.log.202504030000"}));
}

TEST(RotatingFileWriter, MidnightBeginsANewFile) {
    TempDir dir("vantor-log");
    FileOptions options = Options(dir);
    RotatingFileWriter writer(options);
    writer.Write("before\n", Local(2025, 4, 3, 23, 59, 59));
    std::string first = dir / "logs/vantor.log.202504030000";
    EXPECT_EQ(OpenDescriptors(first), 1);

    // Two seconds after the first entry, but past local midnight: the date decides, not the age of
    // the open file. The third entry belongs to the same day and goes to the file already open.
    writer.Write("after\n", Local(2025, 4, 4, 0, 0, 1));
    writer.Write("later\n", Local(2025, 4, 4, 9));
    writer.WaitForPurges();

    std::string second = dir / "logs/vantor.log.202504040000";
    EXPECT_EQ(ReadFile(first), "before\n");
    EXPECT_EQ(ReadFile(second), "after\nlater\n");
    EXPECT_EQ(LinkTarget(options.logPath), "vantor.log.202504040000");
    EXPECT_EQ(OpenDescriptors(first), 0);  // the previous file is closed
    EXPECT_EQ(OpenDescriptors(second), 1);
}

TEST(RotatingFileWriter, RestartOnTheSameDayContinuesTheFile) {
    TempDir dir("vantor-log");
    FileOptions options = Options(dir);
    {
        // The scope destroys this writer and closes its file, as a stop of the program would. The
        // second writer starts with no knowledge of it and must append, not truncate.
        RotatingFileWriter writer(options);
        writer.Write("one\n", Local(2025, 4, 3, 8));
    }
    {
        RotatingFileWriter writer(options);
        writer.Write("two\n", Local(2025, 4, 3, 17));
    }
    EXPECT_EQ(ReadFile(dir / "logs/vantor.log.202504030000"), "one\ntwo\n");
    EXPECT_EQ(LinkTarget(options.logPath), "vantor.log.202504030000");
}

TEST(RotatingFileWriter, DaysWithoutEntriesHaveNoFiles) {
    TempDir dir("vantor-log");
    RotatingFileWriter writer(Options(dir));
    writer.Write("a\n", Local(2025, 4, 1, 12));
    // Four days later: no files appear for the days between, and the first one is still too young
    // to be purged.
    writer.Write("b\n", Local(2025, 4, 5, 12));
    writer.WaitForPurges();
    EXPECT_EQ(Names(dir / "logs"),
              (std::vector<std::string>{"vantor.log", "vantor.log.202504010000", "vantor.log.202504050000"}));
}

TEST(RotatingFileWriter, NewFileRemovesExpiredOnes) {
    TempDir dir("vantor-log");
    FileOptions options = Options(dir);
    TimePoint now = Local(2025, 4, 3, 10);
    fs::create_directories(dir / "logs");

    struct Old {
        std::string name;
        TimePoint mtime;
        bool kept;
    };
    // Age comes from the modification time, not from the name, which is why vantor.log.old goes as
    // well. Only names beginning with "vantor.log." are candidates, which spares vantor.logx and
    // other.log, and the _lock and _symlink endings are spared whatever their age. At exactly ten
    // days a file goes; one second younger it stays.
    const std::vector<Old> files = {
        {"vantor.log.202503230000", now - 11 * 24h, false},
        {"vantor.log.202503240000", now - 10 * 24h, false},  // exactly the maximum age
        {"vantor.log.202503250000", now - 10 * 24h + 1s, true},
        {"vantor.log.202503260000", now - 9 * 24h, true},
        {"vantor.log.old", now - 100 * 24h, false},
        {"vantor.log.202503200000_lock", now - 14 * 24h, true},
        {"vantor.log.202503200000_symlink", now - 14 * 24h, true},
        {"vantor.logx", now - 100 * 24h, true},
        {"other.log", now - 100 * 24h, true},
    };
    for (const auto &f : files) {
        vantor::testing::WriteFile(dir / ("logs/" + f.name), "old\n");
        // Must follow the write, which would set the modification time to the present again.
        SetMtime(dir / ("logs/" + f.name), f.mtime);
    }
    // The old link points at an expired file; a dangling one cannot be dated.
    fs::create_symlink("vantor.log.202503230000", options.logPath);
    fs::create_symlink("gone", dir / "logs/vantor.log.dangling");

    RotatingFileWriter writer(options);
    writer.Write("new\n", now);
    writer.WaitForPurges();

    for (const auto &f : files) {
        EXPECT_EQ(Exists(dir / ("logs/" + f.name)), f.kept) << f.name;
    }
    EXPECT_TRUE(Exists(dir / "logs/vantor.log.dangling"));
    EXPECT_EQ(LinkTarget(options.logPath), "vantor.log.202504030000");
    EXPECT_EQ(ReadFile(options.logPath), "new\n");

    // A later entry of the same day starts no purge: a file that expires meanwhile stays.
    vantor::testing::WriteFile(dir / "logs/vantor.log.202503010000", "old\n");
    SetMtime(dir / "logs/vantor.log.202503010000", now - 30 * 24h);
    writer.Write("again\n", now + 1h);
    writer.WaitForPurges();
    EXPECT_TRUE(Exists(dir / "logs/vantor.log.202503010000"));
}

// A lock file (another writer's) or a temporary link left behind: the entry is
// written, the link and the expired file stay, and stderr says why.
TEST(RotatingFileWriter, LockFileOrLeftoverLinkSkipsLinkAndPurge) {
    struct Case {
        std::string name;
        bool lockFile;  // else a leftover temporary link
        std::string reported;
    };
    const std::vector<Case> cases = {
        {"lock file", true, "vantor.log.202504030000_lock"},
        {"leftover link", false, "vantor.log.202504030000_symlink"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("vantor-log");
        FileOptions options = Options(dir);
        TimePoint now = Local(2025, 4, 3, 10);
        std::string expired = dir / "logs/vantor.log.202503010000";
        vantor::testing::WriteFile(expired, "old\n");
        SetMtime(expired, now - 30 * 24h);
        fs::create_symlink("vantor.log.202503010000", options.logPath);
        // The lock is named after the file being opened, so it concerns that one period only.
        std::string lock = dir / "logs/vantor.log.202504030000_lock";
        if (c.lockFile) {
            vantor::testing::WriteFile(lock, "");
        } else {
            fs::create_symlink("vantor.log.202504030000", dir / "logs/vantor.log.202504030000_symlink");
        }

        RotatingFileWriter writer(options);
        ::testing::internal::CaptureStderr();
        // Only this write is captured, so the newline count below proves that one problem gives
        // one message.
        writer.Write("entry\n", now);
        std::string err = ::testing::internal::GetCapturedStderr();
        writer.WaitForPurges();

        EXPECT_EQ(ReadFile(dir / "logs/vantor.log.202504030000"), "entry\n");
        // The link still names the old file although today's has been written: link and purge are
        // skipped together, the entry is not.
        EXPECT_EQ(LinkTarget(options.logPath), "vantor.log.202503010000");
        EXPECT_TRUE(Exists(expired));
        // Another writer's lock is not ours to remove; our own goes.
        EXPECT_EQ(Exists(lock), c.lockFile);
        EXPECT_NE(err.find(c.reported), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// Lines of `n` bytes, the line feed included.
std::string Line(char c, std::size_t n = 100) {
    // The line feed is part of n, so a line costs exactly n bytes of the budget. n must be at
    // least 1, because n - 1 would wrap around at 0.
    return std::string(n - 1, c) + "\n";
}

std::uint64_t LogBytes(const std::string &dir) {
    std::uint64_t sum = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        // Links are skipped because file_size follows them and would count the target a second
        // time, or throw when the target is gone.
        if (!e.is_symlink() && e.path().filename().string().starts_with("vantor.log.")) {
            sum += fs::file_size(e.path());
        }
    }
    return sum;
}

TEST(RotatingFileWriter, PastTheBudgetTheOldestOtherFilesGoFirst) {
    TempDir dir("vantor-log");
    FileOptions options = Options(dir);
    options.maxBytes = 1600;  // 1400 for lines, the rest kept for the drop count
    TimePoint now = Local(2025, 4, 3, 10);
    fs::create_directories(dir / "logs");
    // Within the ten days: only the budget removes them. Named against their age.
    const std::vector<std::pair<std::string, TimePoint>> old = {
        {"vantor.log.202504020000", now - 72h},  // the oldest
        {"vantor.log.202504010000", now - 48h},
        {"vantor.log.old", now - 24h},
    };
    for (const auto &[name, mtime] : old) {
        vantor::testing::WriteFile(dir / ("logs/" + name), Line('o', 400));
        SetMtime(dir / ("logs/" + name), mtime);
    }
    RotatingFileWriter writer(options);
    // The three old files hold 1200 bytes and these two lines bring the total to 1400, exactly the
    // limit for lines. The five names are those files, today's file and the link.
    for (int i = 0; i < 2; ++i) writer.Write(Line('n'), now);
    EXPECT_EQ(Names(dir / "logs").size(), 5u) << "1400 bytes: no file goes yet";
    // This line would make 1500 bytes, so the oldest file by modification time goes first: 1500 -
    // 400 = 1100.
    writer.Write(Line('n'), now);
    EXPECT_FALSE(Exists(dir / "logs/vantor.log.202504020000"));
    EXPECT_TRUE(Exists(dir / "logs/vantor.log.202504010000"));
    // From 1100 bytes three more lines reach 1400 and the fourth would pass it, so one more file
    // goes, and only one.
    for (int i = 0; i < 4; ++i) writer.Write(Line('n'), now);
    EXPECT_FALSE(Exists(dir / "logs/vantor.log.202504010000"));
    EXPECT_TRUE(Exists(dir / "logs/vantor.log.old"));
    std::string written;
    for (int i = 0; i < 7; ++i) written += Line('n');
    // All seven lines are there: while older files can make room, the budget costs no entries.
    EXPECT_EQ(ReadFile(dir / "logs/vantor.log.202504030000"), written) << "nothing dropped";
    EXPECT_LE(LogBytes(dir / "logs"), options.maxBytes);
    writer.WaitForPurges();
}

std::vector<std::string> DropLines(const std::string &file) {
    std::vector<std::string> out;
    // Reports of dropped lines are written into the log file itself, so they are picked out by
    // their text.
    for (auto &l : ReadLines(file)) {
        if (l.find("log budget of") != std::string::npos) out.push_back(l);
    }
    return out;
}

TEST(RotatingFileWriter, TodayAloneAtTheBudgetDropsLinesAndSaysSoOnceAMinute) {
    TempDir dir("vantor-log");
    FileOptions options = Options(dir);
    options.maxBytes = 8000;  // 7000 for lines
    TimePoint now = Local(2025, 4, 3, 10);
    const std::string today = dir / "logs/vantor.log.202504030000";
    {
        RotatingFileWriter writer(options);
        // 70 lines of 100 bytes fill the 7000. The 71st is dropped and reported at once, hence "1
        // lines dropped"; the other nine are only counted, since a report was just written.
        for (int i = 0; i < 80; ++i) writer.Write(Line('a'), now);  // 70 fit
        auto drops = DropLines(today);
        ASSERT_EQ(drops.size(), 1u);
        EXPECT_NE(drops[0].find("level=error msg=\"log budget of 8000 bytes reached: 1 lines dropped\" "
                                "func=Vantor/logger.RotatingFileWriter.State.NoteDropped"),
                  std::string::npos)
            << drops[0];
        writer.Write(Line('b'), now + 59s);
        EXPECT_EQ(DropLines(today).size(), 1u) << "not within the minute";
        // The minute has passed, so this drop is reported along with the earlier ones: nine left
        // from the loop, line b and this line make 11. The count starts afresh after each report.
        writer.Write(Line('c'), now + 60s);
        drops = DropLines(today);
        ASSERT_EQ(drops.size(), 2u);
        EXPECT_NE(drops[1].find("reached: 11 lines dropped\""), std::string::npos) << drops[1];
        EXPECT_EQ(ReadFile(today).find(Line('b')), std::string::npos);
        // The reports themselves count too: they have to fit in the 1000 bytes that lines may not
        // use.
        EXPECT_LE(LogBytes(dir / "logs"), options.maxBytes);
        writer.WaitForPurges();
    }
    {
        // After a restart the day's file is counted from what it holds.
        RotatingFileWriter writer(options);
        // The new writer finds the file already full and drops its very first line. It has not
        // reported anything yet, so it does so at once, which makes the third report.
        writer.Write(Line('d'), now + 120s);
        EXPECT_EQ(ReadFile(today).find(Line('d')), std::string::npos);
        EXPECT_EQ(DropLines(today).size(), 3u);
        // The next day makes its room from yesterday's file.
        writer.Write(Line('e'), now + 24h);
        writer.WaitForPurges();
        EXPECT_FALSE(Exists(today));
        EXPECT_EQ(ReadFile(dir / "logs/vantor.log.202504040000"), Line('e'));
    }
}

TEST(RotatingFileWriter, UnopenableFileLosesTheEntryAndRetries) {
    TempDir dir("vantor-log");
    FileOptions options = Options(dir);
    // A plain file in the place of the logs directory makes creating that directory fail.
    vantor::testing::WriteFile(dir / "logs", "a file where the directory should be\n");

    RotatingFileWriter writer(options);
    ::testing::internal::CaptureStderr();
    writer.Write("lost\n", Local(2025, 4, 3, 10));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(dir / "logs"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    fs::remove(dir / "logs");
    // The failure is not remembered: the next entry tries again from the start, even within the
    // same day. The lost entry is not written later.
    writer.Write("kept\n", Local(2025, 4, 3, 11));
    writer.WaitForPurges();
    EXPECT_EQ(ReadFile(dir / "logs/vantor.log.202504030000"), "kept\n");
    EXPECT_EQ(LinkTarget(options.logPath), "vantor.log.202504030000");
}

TEST(RotatingFileWriter, FailedNewDayKeepsWritingNothingUntilItOpens) {
    TempDir dir("vantor-log");
    FileOptions options = Options(dir);
    RotatingFileWriter writer(options);
    writer.Write("day one\n", Local(2025, 4, 3, 10));
    // Next day's name is taken by a directory, so that file cannot be opened.
    fs::create_directories(dir / "logs/vantor.log.202504040000");
    ::testing::internal::CaptureStderr();
    writer.Write("lost\n", Local(2025, 4, 4, 10));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vantor.log.202504040000"), std::string::npos) << err;
    // The entry of the new day must not end up in yesterday's file, although that one could be
    // opened, and the link must not move to a file that never opened.
    EXPECT_EQ(ReadFile(dir / "logs/vantor.log.202504030000"), "day one\n");
    EXPECT_EQ(LinkTarget(options.logPath), "vantor.log.202504030000");

    fs::remove(dir / "logs/vantor.log.202504040000");
    writer.Write("day two\n", Local(2025, 4, 4, 11));
    writer.WaitForPurges();
    EXPECT_EQ(ReadFile(dir / "logs/vantor.log.202504040000"), "day two\n");
}

TEST_F(LoggerTest, ThreadsNeverMixLinesAcrossMidnight) {
    TempDir dir("vantor-log");
    FileOptions options = Options(dir);
    auto writer = std::make_shared<RotatingFileWriter>(options);
    std::atomic<int> tick{0};
    TimePoint start = Local(2025, 4, 3, 23, 59, 0);
    // Each reading moves the clock on by 50 ms. One reading for each of the 2000 entries spans 100
    // seconds from 23:59:00, so midnight falls after about 1200 of them. The counter is atomic
    // because the logging threads may read the clock at the same time.
    SetSink(writer, [&] { return start + std::chrono::milliseconds(50) * tick.fetch_add(1); });

    constexpr int kThreads = 8;
    constexpr int kPerThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The quotes and the line feed in the message must arrive escaped; a raw line feed
                // would split the entry into two lines, and neither would match the pattern below.
                LogFromMain("thread " + std::to_string(t) + " entry " + std::to_string(i) + " \"quoted\"\n");
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    // The clock refers to `tick` and `start` on this stack. It is detached once all threads have
    // joined and before those go away; TearDown would run too late for that.
    SetSink(nullptr);
    writer->WaitForPurges();

    const std::regex line(
        "time=\"2025-04-0([34])T[0-9:]+\\+08:00\" level=info "
        "msg=\"thread ([0-9]+) entry ([0-9]+) \\\\\"quoted\\\\\"\\\\n\" "
        "func=main\\.LogFromMain file=\"src/main\\.cpp:[0-9]+\"");
    std::set<std::string> seen;
    for (const char *day : {"3", "4"}) {
        auto lines = ReadLines(dir / (std::string("logs/vantor.log.2025040") + day + "0000"));
        // An empty file would mean that the clock did not cross midnight and the test proved
        // nothing.
        EXPECT_FALSE(lines.empty()) << day;
        for (const auto &text : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, line)) << text;
            EXPECT_EQ(m[1].str(), day) << text;  // every line is in the file of its own date
            // Thread and entry number form a unique key, so a failed insert means a line written
            // twice. The size check at the end then shows that none was lost.
            EXPECT_TRUE(seen.insert(m[2].str() + "/" + m[3].str()).second) << text;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(LinkTarget(options.logPath), "vantor.log.202504040000");
}

TEST_F(LoggerTest, SetupWritesDailyFilesUnderTheWorkDirectory) {
    TempDir dir("vantor-log");
    log::Setup(dir.Path());
    EXPECT_FALSE(Exists(dir / "logs"));  // nothing is opened before the first entry

    // Used only to work out names; as it never writes, it opens nothing.
    RotatingFileWriter namer(Options(dir));
    std::string before = namer.FileNameFor(std::chrono::system_clock::now());
    LogFromMain("MQTT connect success");
    // The real clock runs here, so the day may change during the test. The entry lies between the
    // two readings and its file must carry one of the two names.
    std::string after = namer.FileNameFor(std::chrono::system_clock::now());
    SetSink(nullptr);

    std::string link = dir / "logs/vantor.log";
    std::string target = LinkTarget(link);
    EXPECT_TRUE(target == fs::path(before).filename() || target == fs::path(after).filename()) << target;
    auto lines = ReadLines(link);
    ASSERT_EQ(lines.size(), 1u);
    // The time is unknown and only its shape is checked, but the offset must be the one set at the
    // top.
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex("time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\+08:00\" "
                                              "level=info msg=\"MQTT connect success\" "
                                              "func=main\\.LogFromMain file=\"src/main\\.cpp:[0-9]+\"")))
        << lines[0];
}

}  // namespace
}  // namespace vantor::log

// Call sites that stand for the daemon's own sources: the logger takes the func and
// file fields from where a call is written, so these are written "there".
#line 1 "src/server/cmd/linuxProcess.cpp"
namespace vantor {
namespace {
void runInLinux(const std::string &cmd) {
    log::Info("Running Linux cmd:", cmd);
}
}  // namespace
namespace log {
namespace {
// Counted from the #line directive above: the two namespace lines are 1 and 2, the head of
// runInLinux is 3 and its log::Info call is 4. A line added before that call, even a comment,
// shifts the recorded number, and this constant has to follow.
const unsigned kProcessLookupLine = 4;
void LogFromProcessLookup(const std::string &cmd) {
    runInLinux(cmd);
}
}  // namespace
}  // namespace log
}  // namespace vantor

#line 1 "src/server/mqtt/client.cpp"
namespace vantor {
namespace {
// Declared in vantor and not in vantor::log, as a class of the daemon would be, so that its
// recorded signatures have the usual form.
class Client {
public:
    void ClientOnConnect() { log::Info("MQTT connect success"); }
    void Start() {
        // The log call has to stand inside the lambda: the field names the innermost routine
        // around the call, not the method that runs it.
        auto run = [] { log::Info("init mqtt client"); };
        run();
    }
};
}  // namespace
namespace log {
namespace {
void LogFromSessionConnect() {
    Client().ClientOnConnect();
}
void LogFromSessionLambda() {
    Client().Start();
}
}  // namespace
}  // namespace log
}  // namespace vantor

#line 1 "src/main.cpp"
namespace vantor::log {
namespace {
// Braces, because "Info(msg);" would declare a variable named msg.
void LogFromMain(const std::string &msg) {
    // Func and file come from this very line, so the entry names LogFromMain and not the test that
    // called it. The file lies directly in src, which makes the package "main".
    Info{msg};
}
void ErrorFromMain(const std::string &msg) {
    Error{msg};
}
void DebugFromMain(const std::string &msg) {
    Debug{msg};
}
}  // namespace
}  // namespace vantor::log
