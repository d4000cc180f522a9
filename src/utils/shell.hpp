// The seam through which the daemon reaches the device's shell: one command line
// for /bin/sh -c, run in the working directory, and the process lookup. The
// real one is server/cmd's SystemShellWithLimit; tests hand a fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "utils/error.hpp"

namespace vantor {

// No command may hold a thread for ever: each gets this long unless its caller
// gives another limit.
inline constexpr std::chrono::seconds kCommandLimit{60};
// What the daemon keeps of a command's output, however much it prints (the
// rest is read and dropped, so the command never blocks on a full pipe):
// - its text, the call's result: the start of standard output, its first
//   kOutputBytes, before trimming. Callers read the first lines (process ids,
//   a version); a command that prints more has no meaning for them past that.
// - a transcript: the end of the stream, its last kTranscriptBytes, where a
//   failing script says why.
inline constexpr std::size_t kOutputBytes = 64 * 1024;
inline constexpr std::size_t kTranscriptBytes = 64 * 1024;

struct CommandLimits {
    // How long the call waits for the shell to exit and for its output to end
    // (a background process that keeps the output open counts).
    std::chrono::milliseconds limit{kCommandLimit};
    // At the limit the command's process group (the shell and whatever it
    // started that stayed in its group) is killed with SIGKILL, and the call
    // fails with TimedOutText(limit) (ErrorCode::TimedOut). With `leaveRunning`
    // nothing is killed: the call stops waiting and fails with the same text,
    // and the command runs on. Such a command's output goes to the null device
    // from the start (nothing is left to drain, no pipe can fill up) and the
    // call gives empty text. A command line left running is not started again
    // while it lives (unless EndLeftRunning ends it first): such a call fails
    // at once with kStillRunning.
    bool leaveRunning{false};
    // When set, standard error joins standard output in one pipe, so the two
    // keep the order they were written in, and this receives the last
    // kTranscriptBytes of that stream (whatever the outcome). The call's text is
    // then the start of that stream.
    std::string *transcript{nullptr};
};

// "timed out after 60 s" (fractions of a second as decimals: "0.3 s").
std::string TimedOutText(std::chrono::milliseconds limit);
inline constexpr const char *kStillRunning = "not run again: still running after its time limit";

class Shell {
public:
    virtual ~Shell() = default;
    // A command with the default limit: its trimmed standard output, or why it
    // failed ("exit status N", "signal: <name>", a time-out).
    virtual Expected<std::string> Run(const std::string &cmd) = 0;
    // Process ids (one per line) of the processes whose command line contains
    // `kw`, less those of another user's login session or cron job (the real
    // one's rule is in server/cmd/processOwner.hpp); `kw` is a keyword of the
    // software catalogue, never outside input.
    virtual Expected<std::string> FindPids(const std::string &kw) = 0;
    // A command with limits of its own; a fake that does not model them runs it
    // as Run does.
    virtual Expected<std::string> RunWithLimits(const std::string &cmd, const CommandLimits &limits) {
        (void)limits;
        return Run(cmd);
    }
    // Settles how processes are listed; called once at start-up.
    virtual void ChooseProcessList() {}
    // Ends a run of `cmd` left running at its limit that still lives (its process
    // group is killed), so that the next run of `cmd` is not refused; true when
    // there was one. A fake that leaves nothing running has none.
    virtual bool EndLeftRunning(const std::string &cmd) {
        (void)cmd;
        return false;
    }
};

// `text` as one word for /bin/sh, never interpreted by it: single-quoted, with
// each ' written as '\''.
std::string QuoteForShell(const std::string &text);

}  // namespace vantor
