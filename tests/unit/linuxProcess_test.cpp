// test-links: vantor_sys
#include "server/cmd/linuxProcess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "support/testing.hpp"

namespace vantor {
namespace {

struct RunCase {
    const char *name;
    const char *cmd;
    const char *output;  // expected trimmed output when it succeeds
    const char *error;   // expected error text, or nullptr
};

class RunCommandTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCommandTable, OutputAndErrorText) {
    const auto &c = GetParam();
    auto r = RunCommand(c.cmd);
    if (c.error == nullptr) {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.output);
    } else {
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_EQ(r.error().message, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shell, RunCommandTable,
    ::testing::Values(RunCase{"white_space_only", "printf ' \\t\\n\\r\\v\\f  '", "", nullptr},
                      RunCase{"unicode_spaces_trimmed", "printf '\\342\\200\\200x\\302\\240'", "x", nullptr},
                      // A broken sequence (E2 80 then an ASCII byte) is not a space.
                      RunCase{"broken_sequence_kept", "printf 'x\\342\\200A'", "x\342\200A", nullptr},
                      RunCase{"blank_lines_around", "printf '\\n\\na\\n\\nb\\n\\n'", "a\n\nb", nullptr},
                      RunCase{"exit_1_drops_output", "echo hello; exit 1", "", "exit status 1"},
                      RunCase{"exit_127_missing_command", "/nonexistent/ready.sh", "", "exit status 127"},
                      RunCase{"stderr_only", "echo oops >&2", "", nullptr},
                      RunCase{"stderr_not_in_error", "echo oops >&2; exit 3", "", "exit status 3"},
                      RunCase{"killed", "kill -KILL $$", "", "signal: killed"},
                      RunCase{"terminated", "kill -TERM $$", "", "signal: terminated"},
                      RunCase{"stdin_is_null", "cat", "", nullptr},
                      RunCase{"bytes_kept", "printf 'a\\377b'", "a\377b", nullptr}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(RunCommand, ExportDoesNotLeakToLaterCommands) {
    ASSERT_TRUE(RunCommand("export  VANTOR_LEAK_TEST='x'").has_value());
    auto r = RunCommand("printf '%s' \"${VANTOR_LEAK_TEST-unset}\"");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "unset");
}

TEST(RunCommand, CoreDumpIsNamed) {
    // Only when the kernel writes cores to a file here; otherwise the plain signal text.
    auto r = RunCommand("ulimit -c unlimited 2>/dev/null; kill -SEGV $$");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message == "signal: segmentation fault" ||
                r.error().message == "signal: segmentation fault (core dumped)")
        << r.error().message;
}

TEST(RunCommand, LargeStderrDoesNotDeadlock) {
    // 1 MiB on standard error fills any pipe buffer: both pipes must be drained.
    auto r = RunCommand("head -c 1048576 /dev/zero >&2; echo done");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, "done");
}

TEST(RunCommand, WaitsForBackgroundHolderOfStdout) {
    auto start = std::chrono::steady_clock::now();
    auto r = RunCommand("(sleep 1; echo late) & echo early");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "early\nlate");
    EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST(RunCommand, NoDescriptorOfOursReachesTheChild) {
    // A descriptor opened without close-on-exec, as some libraries do.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    auto r = RunCommand("ls /proc/self/fd | sort -n | tr '\\n' ' '");
    ::close(fd);
    ASSERT_TRUE(r.has_value());
    // 0, 1, 2 and the directory ls itself opened (3).
    EXPECT_EQ(*r, "0 1 2 3");
}

TEST(RunCommand, RunsInTheWorkingDirectory) {
    testing::TempDir dir;
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    auto r = RunCommand("pwd");
    ASSERT_EQ(::chdir(old), 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, dir.Path());
}

class PidLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // The device's ps prints every process with its pid first.
        oldPath_ = ::getenv("PATH");
        ::setenv("PATH", (stubs_.Path() + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
    testing::StubDir stubs_;
    std::string oldPath_;
};

TEST_F(PidLookup, FindsEveryMatchingProcessAndNoGrep) {
    testing::Process a, b;
    ASSERT_TRUE(a.Start({"/bin/sh", "-c", "sleep 30; true", "VantorPidProbe"}));
    ASSERT_TRUE(b.Start({"/bin/sh", "-c", "sleep 30; true", "VantorPidProbe"}));
    std::string want =
        std::to_string(std::min(a.Pid(), b.Pid())) + "\n" + std::to_string(std::max(a.Pid(), b.Pid()));
    std::string got;
    bool found = testing::WaitFor(
        [&] {
            auto r = GetPidWithKeywords("VantorPidProbe");
            got = r ? *r : r.error().message;
            return got == want;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(found) << got;
}

TEST_F(PidLookup, NoMatchAndEmptyKeywordGiveEmptyTextWithoutError) {
    for (const char *kw : {"NoSuchProcessVantor42", ""}) {
        auto r = GetPidWithKeywords(kw);
        ASSERT_TRUE(r.has_value()) << kw << ": " << r.error().message;
        EXPECT_EQ(*r, "") << kw;
    }
}

}  // namespace
}  // namespace vantor

namespace vantor {
namespace {

TEST(QuoteForShell, HostileTextReachesTheCommandAsOneArgument) {
    for (std::string hostile : {std::string("2026'; touch /tmp/x; '"), std::string("$(reboot)`id`"),
                                std::string("a b\tc\n;|&<>"), std::string("''"), std::string("")}) {
        auto r = RunCommand("printf '[%s]' " + QuoteForShell(hostile));
        ASSERT_TRUE(r.has_value()) << hostile;
        // The output is trimmed, so compare with the trimmed expectation.
        EXPECT_EQ(*r, "[" + hostile + "]") << hostile;
    }
}

}  // namespace
}  // namespace vantor
