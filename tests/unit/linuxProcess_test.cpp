// test-links: vantor_cmd
#include "server/cmd/linuxProcess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.hpp"

namespace vantor {
namespace {

// Runs real shell commands and processes to pin down how RunCommand trims output, words its
// errors, drains pipes, shields the child from the caller's state and enforces time limits, and
// how the process lookup turns a keyword into pids. The lookup tests start probe processes that
// carry a keyword of their own and then search for them with different kinds of ps. The time-limit
// tests let the commands write their pids to a file and check those pids from outside through
// /proc. Working directory and PATH belong to the whole test process, so the tests that change
// them also put them back.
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
    // A null error text marks a case that must succeed, and only then is the output column
    // compared. In the failing cases the result carries the error alone.
    if (c.error == nullptr) {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.output);
    } else {
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_EQ(r.error().message, c.error);
    }
}

// The doubled backslashes leave the octal escapes to the shell's printf. E2 80 80 is U+2000 and C2
// A0 is the no-break space, both trimmed like ASCII blanks, while a lone FF byte inside the text
// must come through unchanged.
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
    // The form with "-" prints "unset" only if the variable does not exist at all. A value left
    // over from the first command would print x.
    auto r = RunCommand("printf '%s' \"${VANTOR_LEAK_TEST-unset}\"");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "unset");
}

TEST(RunCommand, CoreDumpIsNamed) {
    // Only when the kernel writes cores to a file here; otherwise the plain signal text.
    // The shell dumps in a directory of its own, never in the checkout.
    char dir[] = "/tmp/vantor-core-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    auto r = RunCommand(std::string("cd ") + dir + " && ulimit -c unlimited 2>/dev/null; kill -SEGV $$");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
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
    // The shell ends right after "early", but the subshell has inherited its standard output. The
    // result is complete only when that last holder closes it, so "late" must be included.
    auto r = RunCommand("(sleep 1; echo late) & echo early");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "early\nlate");
    // Slightly below the one second of sleep, to leave room for timer differences.
    EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST(RunCommand, NoDescriptorOfOursReachesTheChild) {
    // A descriptor opened without close-on-exec, as some libraries do.
    int fd = ::open("/dev/null", O_RDONLY);
    // 3 or more means that 0, 1 and 2 were taken already, so this one is an extra. If it leaked,
    // the list below would have a further number, such as "0 1 2 3 4".
    ASSERT_GE(fd, 3);
    auto r = RunCommand("ls /proc/self/fd | sort -n | tr '\\n' ' '");
    ::close(fd);
    ASSERT_TRUE(r.has_value());
    // 0, 1, 2 and the directory ls itself opened (3).
    EXPECT_EQ(*r, "0 1 2 3");
}

TEST(RunCommand, NoSignalBlockedByTheDaemonStaysBlockedInTheChild) {
    // The daemon's threads block its stop signals; what a command starts (the
    // application, by start.sh) must still be stoppable by stop.sh's SIGTERM.
    // Debian's dash clears the mask itself; other shells keep what they get.
    sigset_t stop, old;
    ::sigemptyset(&stop);
    ::sigaddset(&stop, SIGTERM);
    ::sigaddset(&stop, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
    auto r = RunCommand("awk '/^SigBlk:/ { print $2 }' /proc/self/status");
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, "0000000000000000");
}

TEST(RunCommand, RunsInTheWorkingDirectory) {
    testing::TempDir dir;
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    auto r = RunCommand("pwd");
    // Goes back before the result is checked, because a failing ASSERT returns at once and would
    // leave later tests in the temporary directory.
    ASSERT_EQ(::chdir(old), 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, dir.Path());
}

// A process as the keeper must find it: its keyword only in its arguments,
// possibly run by another user. Each test's keyword is its own, so processes of
// other jobs on this machine never match.
std::string OwnKeyword(const std::string &what) {
    // The pid separates runs of this program at the same time, and the suffix separates the tests
    // within one run.
    return "VantorProbe" + std::to_string(::getpid()) + what;
}

std::vector<std::string> ProbeArgv(const std::string &kw, bool otherUser) {
    // With sh -c, the argument after the script becomes $0, so the keyword shows in the argument
    // list but not in the program name. The trailing "true" keeps the shell from replacing itself
    // with sleep, which would drop the keyword from the list.
    std::vector<std::string> argv = {"/bin/sh", "-c", "sleep 30; true", kw};
    if (otherUser) {
        // setpriv replaces itself with the given program, so the pid stays that of the process
        // first started. Changing the user needs the rights to do so.
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    return argv;
}

enum class PsKind { System, Busybox, BusyboxWithoutE };

struct LookupCase {
    const char *name;
    PsKind ps;
    bool otherUser;
    const char *listing;   // what the probe must choose
    const char *missedBy;  // a listing that cannot see the process, or none
};

// The lookup's ps is swapped through PATH, which child processes inherit. SetUp saves the value
// and TearDown restores it, which googletest also runs after a failed assertion in the test body.
class ProcessLookup : public ::testing::TestWithParam<LookupCase> {
protected:
    void SetUp() override { oldPath_ = ::getenv("PATH"); }
    void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
    void UsePs(PsKind kind) {
        if (kind == PsKind::System) return;
        ASSERT_EQ(::access("/usr/bin/busybox", X_OK), 0)
            << "busybox is missing (scripts/install-deps installs it)";
        if (kind == PsKind::Busybox) {
            // Busybox picks its applet by the name it is called with, so the link must be named
            // ps.
            ASSERT_EQ(::symlink("/usr/bin/busybox", (stubs_ / "ps").c_str()), 0);
        } else {
            // A busybox built without the full ps options: -e is refused with its
            // usage text, and the plain listing holds every process anyway.
            testing::WriteFile(stubs_ / "ps",
                               "#!/bin/sh\n[ $# -eq 0 ] || { echo 'ps: invalid option -- e' >&2; "
                               "echo 'Usage: ps' >&2; exit 1; }\nexec /usr/bin/busybox ps\n",
                               0755);
        }
        ::setenv("PATH", (stubs_.Path() + ":" + oldPath_).c_str(), 1);
    }
    // A new directory for each test, since googletest builds a new fixture each time. With the
    // system's ps it stays empty and out of PATH.
    testing::TempDir stubs_{"vantor-ps"};
    std::string oldPath_;
};

TEST_P(ProcessLookup, ProbeChoosesAListingThatFindsTheProcess) {
    const auto &c = GetParam();
    // Must come before the probe, whose choice depends on which ps PATH finds.
    UsePs(c.ps);
    const std::string kw = OwnKeyword(c.name);
    testing::Process app;
    ASSERT_TRUE(app.Start(ProbeArgv(kw, c.otherUser)));
    EXPECT_EQ(ProbeProcessList(), c.listing);
    std::string got;
    // Polls, as a process just started may not show its arguments yet. The answer must equal the
    // one pid exactly, so any additional match fails too, and got keeps the last answer or error
    // for the message.
    bool found = testing::WaitFor(
        [&] {
            auto r = GetPidWithKeywords(kw, c.listing);
            got = r ? *r : r.error().message;
            return got == std::to_string(app.Pid());
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(found) << got;
    if (c.missedBy != nullptr) {
        // Comes after the successful search, so the process is known to be running. An empty
        // answer then means that this listing cannot see it, not that it was too early.
        auto r = GetPidWithKeywords(kw, c.missedBy);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, "") << c.missedBy;
    }
}

INSTANTIATE_TEST_SUITE_P(Ps, ProcessLookup,
                         ::testing::Values(
                             // procps: plain ps lists only the caller's terminal, by program name.
                             LookupCase{"procps_keyword_in_args", PsKind::System, false, "ps -eo pid,args",
                                        "ps"},
                             LookupCase{"procps_other_user", PsKind::System, true, "ps -eo pid,args", "ps"},
                             LookupCase{"busybox_full", PsKind::Busybox, true, "ps -eo pid,args", nullptr},
                             LookupCase{"busybox_without_e", PsKind::BusyboxWithoutE, true, "ps", nullptr}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(PidLookup, FindsEveryMatchingProcessAndNoGrep) {
    const std::string kw = OwnKeyword("Two");
    testing::Process a, b;
    ASSERT_TRUE(a.Start(ProbeArgv(kw, false)));
    ASSERT_TRUE(b.Start(ProbeArgv(kw, true)));
    // Ordered by number, not as text: 999 comes before 1000, although a text sort would reverse
    // them.
    std::string want =
        std::to_string(std::min(a.Pid(), b.Pid())) + "\n" + std::to_string(std::max(a.Pid(), b.Pid()));
    std::string got;
    bool found = testing::WaitFor(
        [&] {
            auto r = GetPidWithKeywords(kw);
            got = r ? *r : r.error().message;
            // Whole-text equality also rules out a third line, such as the pid of a search command
            // that has the keyword in its own arguments.
            return got == want;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(found) << got;
    EXPECT_EQ(ProcessListCommand(), ProcessListCommand());
}

TEST(PidLookup, NoMatchAndEmptyKeywordGiveEmptyTextWithoutError) {
    // Any text contains the empty keyword, yet it must give no pids rather than all of them.
    // Finding nothing is a success with empty text, which keeps it apart from a failed lookup.
    for (std::string kw : {OwnKeyword("None"), std::string()}) {
        auto r = GetPidWithKeywords(kw);
        ASSERT_TRUE(r.has_value()) << kw << ": " << r.error().message;
        EXPECT_EQ(*r, "") << kw;
    }
}

// --- time limits ---

// Whether `pid` is a live process (a zombie is not).
bool Alive(pid_t pid) {
    std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The line reads "pid (name) state ...", and the name may itself contain a ")", so the last
    // one counts. In "4711 (sh) S 1" it is at index 8 and the state at 10. Empty text has no ")"
    // and counts as not alive.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<pid_t> PidsIn(const std::string &file) {
    std::vector<pid_t> pids;
    // std::stol throws on a line that does not start with a number, so commands must write only
    // pids to the file.
    for (const auto &l : testing::ReadLines(file)) pids.push_back(static_cast<pid_t>(std::stol(l)));
    return pids;
}

TEST(CommandLimit, TextNamesTheLimit) {
    // Whole seconds appear without a decimal part, and this also pins the default limit to 60 s.
    EXPECT_EQ(TimedOutText(kCommandLimit), "timed out after 60 s");
    EXPECT_EQ(TimedOutText(std::chrono::milliseconds(1500)), "timed out after 1.5 s");
    EXPECT_EQ(TimedOutText(std::chrono::milliseconds(300)), "timed out after 0.3 s");
}

TEST(CommandLimit, CommandPastItsLimitIsKilledWithItsGroup) {
    struct Case {
        const char *name;
        const char *cmd;  // writes the pids that must be gone to $F
    };
    // In the first case the shell itself hangs in wait, and both it and its child must go. A
    // non-interactive shell keeps background jobs in its own process group, so a signal to the
    // group reaches them as well.
    for (auto c : {Case{"hanging", "echo $$ > \"$F\"; sleep 30 & echo $! >> \"$F\"; wait"},
                   // The shell is done, but what it left behind holds the output open.
                   Case{"background_holds_output", "sleep 30 & echo $! > \"$F\""}}) {
        testing::TempDir dir;
        const std::string f = dir / "pids";
        // F is set in the same shell that runs the case, so "$F" expands there.
        auto r = RunCommand("F=" + QuoteForShell(f) + "; " + c.cmd,
                            CommandLimits{.limit = std::chrono::milliseconds(300)});
        ASSERT_FALSE(r.has_value()) << c.name << ": " << *r;
        EXPECT_EQ(r.error().message, "timed out after 0.3 s") << c.name;
        auto pids = PidsIn(f);
        // Without this, an empty file would let the loop below pass with nothing checked.
        ASSERT_FALSE(pids.empty()) << c.name;
        for (pid_t pid : pids) {
            // A killed process may take a moment to disappear. One that is dead but not yet reaped
            // already counts as gone.
            EXPECT_TRUE(testing::WaitFor([&] { return !Alive(pid); }, std::chrono::seconds(5)))
                << c.name << ": " << pid << " still runs";
        }
    }
}

TEST(CommandLimit, LeftRunningCommandRunsOnAndIsNotStartedTwice) {
    testing::TempDir dir;
    const std::string f = dir / "pids";
    // Created only after the command is through with its 1 MiB of output, so its presence shows
    // that the command did not get stuck there.
    const std::string wrote = dir / "wrote";
    // In the foreground for good, and printing plenty once nobody waits any more.
    const std::string cmd = "echo $$ >> " + QuoteForShell(f) +
                            "; sleep 0.5; head -c 1048576 /dev/zero; echo >> " + QuoteForShell(wrote) +
                            "; exec sleep 30";
    // The limit of 300 ms falls within the command's first sleep of 0.5 s, so all of the output
    // comes after the caller has stopped waiting.
    const CommandLimits limits{.limit = std::chrono::milliseconds(300), .leaveRunning = true};
    auto first = RunCommand(cmd, limits);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "timed out after 0.3 s");
    auto pids = PidsIn(f);
    ASSERT_EQ(pids.size(), 1u);
    // The pid is negated for kill below. There -1 would address every process the test may signal,
    // and 0 the test's own group.
    ASSERT_GT(pids[0], 1);  // the shell, leader of the command's group
    // Its output never blocks it nor ends it.
    EXPECT_TRUE(testing::WaitFor([&] { return testing::Exists(wrote); }, std::chrono::seconds(10)));
    // exec puts the last sleep in the shell's place under the same pid, so the recorded number
    // still stands for the command.
    EXPECT_TRUE(Alive(pids[0]));

    auto again = RunCommand(cmd, limits);
    ASSERT_FALSE(again.has_value());
    // The second call reports the running command instead of a timeout, and the pid file keeps its
    // single line because nothing new was started.
    EXPECT_EQ(again.error().message, kStillRunning);
    EXPECT_EQ(PidsIn(f).size(), 1u);

    // Once it has ended it runs again.
    ::kill(-pids[0], SIGKILL);
    // The next call may start the command only once the old one has ended, so this wait has to
    // come first.
    ASSERT_TRUE(testing::WaitFor([&] { return !Alive(pids[0]); }, std::chrono::seconds(5)));
    auto third = RunCommand(cmd, limits);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().message, "timed out after 0.3 s");
    auto now = PidsIn(f);
    // The command appends its pid, so the second line belongs to the new start.
    ASSERT_EQ(now.size(), 2u);
    ASSERT_GT(now[1], 1);
    ::kill(-now[1], SIGKILL);
    ASSERT_TRUE(testing::WaitFor([&] { return !Alive(now[1]); }, std::chrono::seconds(5)));
    EXPECT_TRUE(RunCommand("true").has_value());  // reaps it
}

TEST(CommandLimit, TranscriptKeepsBothStreamsAndOnlyTheirEnd) {
    std::string small;
    auto r = RunCommand("echo out; echo err >&2; exit 2", CommandLimits{.transcript = &small});
    ASSERT_FALSE(r.has_value());
    // "out" and "err" with their newlines make 4 + 4 bytes. The order is left open because the two
    // streams are separate, and the transcript is filled even though the command fails.
    EXPECT_EQ(small.size(), 8u) << small;
    EXPECT_NE(small.find("out\n"), std::string::npos) << small;
    EXPECT_NE(small.find("err\n"), std::string::npos) << small;

    std::string big;
    // tr turns the zero bytes into 200000 visible characters on standard error. The two echo
    // commands add 11 bytes on standard output.
    r = RunCommand("head -c 200000 /dev/zero | tr '\\0' x >&2; echo; echo last line",
                   CommandLimits{.transcript = &big});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(big.size(), kTranscriptBytes);
    // The x comes from standard error and the rest from standard output, so this end shows both
    // streams in one transcript, with the oldest bytes dropped.
    EXPECT_TRUE(big.ends_with("x\nlast line\n")) << big.substr(big.size() - 20);
}

TEST(CommandOutput, TextIsTheStartOfALoudCommandWhichStillRunsToItsEnd) {
    std::string seq;
    for (int i = 1; i <= 100000; ++i) seq += std::to_string(i) + "\n";  // 588,895 bytes
    std::string want = seq.substr(0, kOutputBytes);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    testing::TempDir dir;
    const std::string done = dir / "done";
    auto r = RunCommand("seq 1 100000; echo ended > " + QuoteForShell(done));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, want);
    EXPECT_TRUE(testing::Exists(done));  // drained to its end, never blocked on a full pipe
}

}  // namespace
}  // namespace vantor

namespace vantor {
namespace {

TEST(QuoteForShell, HostileTextReachesTheCommandAsOneArgument) {
    for (std::string hostile : {std::string("2026'; touch /tmp/x; '"), std::string("$(reboot)`id`"),
                                std::string("a b\tc\n;|&<>"), std::string("''"), std::string("")}) {
        // The shell's printf repeats its format for each argument, so text split in two would
        // print two pairs of brackets. The brackets also shield blanks at the ends of the text
        // from trimming.
        auto r = RunCommand("printf '[%s]' " + QuoteForShell(hostile));
        ASSERT_TRUE(r.has_value()) << hostile;
        // The output is trimmed, so compare with the trimmed expectation.
        EXPECT_EQ(*r, "[" + hostile + "]") << hostile;
    }
}

}  // namespace
}  // namespace vantor
