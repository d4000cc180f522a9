// Shell commands and process lookup. Every action on the device outside our own
// files is one command line for /bin/sh -c, run in the working directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "utils/error.hpp"

namespace vantor {

// No command may hold a thread for ever: each gets this long unless its caller
// gives another limit.
inline constexpr std::chrono::seconds kCommandLimit{60};
// A transcript keeps the end of what a command printed: its last 64 KiB.
inline constexpr std::size_t kTranscriptBytes = 64 * 1024;

struct CommandLimits {
    // How long the call waits for the shell to exit and for its output to end
    // (a background process that keeps the output open counts).
    std::chrono::milliseconds limit{kCommandLimit};
    // At the limit the command's process group (the shell and whatever it
    // started that stayed in its group) is killed with SIGKILL, and the call
    // fails with TimedOutText(limit). With `leaveRunning` nothing is killed: the
    // call stops waiting and fails with the same text, and the command runs on.
    // Such a command's output goes to the null device from the start (nothing
    // is left to drain, no pipe can fill up) and the call gives empty text. A
    // command line left running is not started again while it lives: such a
    // call fails at once with kStillRunning.
    bool leaveRunning{false};
    // When set, standard error joins standard output in one pipe, so the two
    // keep the order they were written in, and this receives the last
    // kTranscriptBytes of that stream (whatever the outcome). The call's text is
    // then that stream too.
    std::string *transcript{nullptr};
};

// "timed out after 60 s" (fractions of a second as decimals: "0.3 s").
std::string TimedOutText(std::chrono::milliseconds limit);
inline constexpr const char *kStillRunning = "not run again: still running after its time limit";

// Runs `cmd` through /bin/sh -c, in a process group of its own, and gives its
// trimmed standard output. Fails with "exit status N", "signal: <name>" (plus
// " (core dumped)"), a time-out (TimedOutText) or a start failure; what the
// command printed is then dropped. Standard error is read and discarded. The
// one-argument form has kCommandLimit.
Expected<std::string> RunCommand(const std::string &cmd);
Expected<std::string> RunCommand(const std::string &cmd, const CommandLimits &limits);
Expected<std::string> runInLinux(const std::string &cmd, const CommandLimits &limits = {});

// How the lookup lists processes, pid first: "ps -eo pid,args" where ps takes
// it (procps lists only the caller's user and terminal, by program name,
// without options), else "ps" (busybox builds that refuse -e list every
// process with its command line anyway). Probes through the shell each call.
std::string ProbeProcessList();
// The listing the lookup uses: probed once, by the first call, which logs one
// info line naming it; the same answer afterwards.
std::string ProcessListCommand();

// Process ids (one per line) of the processes whose line in the process list
// contains `kw` (anywhere in the full command line, any user). `kw` is always a
// keyword of the software catalogue, never outside input. The second form
// lists processes with `listCommand` instead of ProcessListCommand().
Expected<std::string> GetPidWithKeywords(const std::string &kw);
Expected<std::string> GetPidWithKeywords(const std::string &kw, const std::string &listCommand);

// `text` as one word for /bin/sh, never interpreted by it: single-quoted, with
// each ' written as '\''.
std::string QuoteForShell(const std::string &text);

// The seam through which the software manager reaches the shell, so tests can
// hand it a fake.
class Shell {
public:
    virtual ~Shell() = default;
    // A command with the default limit.
    virtual Expected<std::string> Run(const std::string &cmd) = 0;
    virtual Expected<std::string> FindPids(const std::string &kw) = 0;
    // A command with limits of its own; a fake that does not model them runs it
    // as Run does.
    virtual Expected<std::string> RunWithLimits(const std::string &cmd, const CommandLimits &limits) {
        (void)limits;
        return Run(cmd);
    }
    // Settles how processes are listed; called once at start-up.
    virtual void ChooseProcessList() {}
};

// The real shell: RunCommand and GetPidWithKeywords, Run with `limit`.
class SystemShellWithLimit : public Shell {
public:
    explicit SystemShellWithLimit(std::chrono::milliseconds limit = kCommandLimit) : limit_(limit) {}
    Expected<std::string> Run(const std::string &cmd) override;
    Expected<std::string> FindPids(const std::string &kw) override;
    Expected<std::string> RunWithLimits(const std::string &cmd, const CommandLimits &limits) override;
    void ChooseProcessList() override;

private:
    std::chrono::milliseconds limit_;
};

// The daemon's shell: kCommandLimit for every command.
Shell &SystemShell();

}  // namespace vantor
