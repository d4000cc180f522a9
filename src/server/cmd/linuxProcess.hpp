// Shell commands and process lookup. Every action on the device outside our own
// files is one command line for /bin/sh -c, run in the working directory.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace vantor {

// Runs `cmd` through /bin/sh -c and gives its trimmed standard output. Fails with
// "exit status N", "signal: <name>" (plus " (core dumped)") or a start failure;
// what the command printed is then dropped. Standard error is read and discarded.
Expected<std::string> RunCommand(const std::string &cmd);
Expected<std::string> runInLinux(const std::string &cmd);

// Process ids (one per line) of the processes whose `ps` line contains `kw`.
// `kw` is always a keyword of the software catalogue, never outside input.
Expected<std::string> GetPidWithKeywords(const std::string &kw);

// `text` as one word for /bin/sh, never interpreted by it: single-quoted, with
// each ' written as '\''.
std::string QuoteForShell(const std::string &text);

// The seam through which the software manager reaches the shell, so tests can
// hand it a fake.
class Shell {
public:
    virtual ~Shell() = default;
    virtual Expected<std::string> Run(const std::string &cmd) = 0;
    virtual Expected<std::string> FindPids(const std::string &kw) = 0;
};

// The real shell: RunCommand and GetPidWithKeywords.
Shell &SystemShell();

}  // namespace vantor
