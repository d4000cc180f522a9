// Shell commands and process lookup: the real Shell (utils/shell.hpp). Every
// action on the device outside our own files is one command line for /bin/sh
// -c, run in the working directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "utils/error.hpp"
#include "utils/shell.hpp"

namespace vantor {

// Runs `cmd` through /bin/sh -c, in a process group of its own, and gives the
// first kOutputBytes of its standard output, trimmed (the rest is read and
// dropped: memory does not grow with what a command prints). Fails with "exit status N", "signal: <name>"
// (plus " (core dumped)"), a time-out (TimedOutText) or a start failure; what the command printed is then
// dropped. Standard error is read and discarded. The one-argument form has kCommandLimit.
Expected<std::string> RunCommand(const std::string &cmd);
Expected<std::string> RunCommand(const std::string &cmd, const CommandLimits &limits);
Expected<std::string> runInLinux(const std::string &cmd, const CommandLimits &limits = {});

// Ends every run of `cmd` that was left running at its limit (leaveRunning) and
// still lives: its process group is killed with SIGKILL, one error line names
// the group, and the shell is reaped (given 5 s), so that `cmd` may run again.
// For the keeper: a start script still running while the application it
// should have started is missing is hung. True when there was one.
bool KillLeftRunning(const std::string &cmd);

// How the lookup lists processes, pid first: "ps -eo pid,args" where ps takes
// it (procps lists only the caller's user and terminal, by program name,
// without options), else "ps" (busybox builds that refuse -e list every
// process with its command line anyway). Probes through the shell each call.
std::string ProbeProcessList();
// The listing the lookup uses: probed once, by the first call, which logs one
// info line naming it; the same answer afterwards.
std::string ProcessListCommand();

// Process ids (one per line) of the processes whose line in the process list
// contains `kw` (anywhere in the full command line) and that are in the
// daemon's care (server/cmd/processOwner.hpp: not another user's login session
// or cron job). `kw` is always a keyword of the software catalogue, never
// outside input. The second form lists processes with `listCommand` instead of
// ProcessListCommand().
Expected<std::string> GetPidWithKeywords(const std::string &kw);
Expected<std::string> GetPidWithKeywords(const std::string &kw, const std::string &listCommand);

// The real shell: RunCommand and GetPidWithKeywords, Run with `limit`.
class SystemShellWithLimit : public Shell {
public:
    explicit SystemShellWithLimit(std::chrono::milliseconds limit = kCommandLimit) : limit_(limit) {}
    Expected<std::string> Run(const std::string &cmd) override;
    Expected<std::string> FindPids(const std::string &kw) override;
    Expected<std::string> RunWithLimits(const std::string &cmd, const CommandLimits &limits) override;
    void ChooseProcessList() override;
    bool EndLeftRunning(const std::string &cmd) override;

private:
    std::chrono::milliseconds limit_;
};

// The daemon's shell: kCommandLimit for every command.
Shell &SystemShell();

}  // namespace vantor
