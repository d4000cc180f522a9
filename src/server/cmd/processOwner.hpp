// Which processes of the process list may be the application. The lookup
// matches a keyword anywhere in any process's command line, so any user can
// show one; a user's process started from a login session or a cron job must
// not stand in for the application the keeper has to keep running.
//
// The rule: a match counts when its real uid is the daemon's (root on a
// device), or its login uid (/proc/PID/loginuid) is the daemon's own. A login
// session's processes carry the login uid that pam_loginuid set (sshd, login,
// cron); the daemon's descendants inherit the daemon's (unset under systemd,
// or whatever the daemon was started with), whichever user start.sh switches
// to, and an unprivileged process cannot change a login uid once set. On a
// kernel that keeps no login uids every match counts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantor {

struct ProcessOwner {
    std::optional<std::uint32_t> realUid;   // none: the process is gone
    std::optional<std::uint32_t> loginUid;  // none: the kernel keeps none
};

// Reads /proc/PID/status and /proc/PID/loginuid; no command is run.
ProcessOwner OwnerOf(pid_t pid);
// The daemon's own, read once.
const ProcessOwner &DaemonOwner();

// The rule above, for one process.
bool InOurCare(const ProcessOwner &candidate, const ProcessOwner &daemon);

// The lines of `pids` (one process id per line) that count, still one per
// line; a line that is not a process id is kept as it stands.
std::string KeepPidsInOurCare(const std::string &pids, const std::function<ProcessOwner(pid_t)> &ownerOf,
                              const ProcessOwner &daemon);

}  // namespace vantor
