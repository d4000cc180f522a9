// The service manager's notification protocol, spoken directly: one datagram
// of "KEY=value" lines to the unix socket named by $NOTIFY_SOCKET (a name
// starting with '@' is in the abstract namespace). Without that variable, as
// in a run by hand or a test, nothing is sent and nothing fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantor {

// Where notifications go and how often the manager wants WATCHDOG=1, read
// from the environment once.
struct NotifyTarget {
    std::string socket;  // "" when there is none
    // WATCHDOG_USEC, when set and meant for this process (WATCHDOG_PID absent
    // or equal to our pid).
    std::optional<std::chrono::microseconds> watchdog;
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and takes them out of
// the environment, so that the application and the scripts the daemon starts
// do not speak for it. Call before any other thread exists.
NotifyTarget TakeNotifyTarget();

// Sends `state` (e.g. "READY=1\nSTATUS=connected") as one datagram, without
// waiting: a manager that does not read is not waited for.
Result Notify(const std::string &socket, std::string_view state);

// A STATUS= line holds one line: line breaks become spaces.
std::string StatusLine(std::string_view text);

}  // namespace vantor
