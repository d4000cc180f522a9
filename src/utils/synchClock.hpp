// Setting the device's clock from the time the platform's time service gave.
#pragma once

#include <string>

#include "utils/error.hpp"
#include "utils/shell.hpp"

namespace vantor {

// The shell command that sets the system clock to `stamp`, the platform's time
// as YYYYMMDDhhmm (its first 12 characters) in the zone `zone`. The time goes to
// `date -s` as "YYYY-MM-DD hh:mm" with TZ set for that command alone: GNU
// coreutils and busybox read that form alike, and both as the same instant
// whatever zone the device itself is kept in. A zone name missing from the
// device's zone database would silently be read as UTC; the default zone then
// falls back to its POSIX form ("CST-8"), any other fails. Fails, with nothing
// to run, when `stamp` is not such a time.
Expected<std::string> ClockCommand(const std::string &stamp, const std::string &zone);

// Sets the system clock to `stamp` in `zone` (ClockCommand) and then the
// hardware clock ("hwclock -u -w", its result ignored), through `shell`. Fails
// when the stamp or the zone is refused (nothing is run then) or date fails.
Result SetClockFromPlatform(const std::string &stamp, const std::string &zone, Shell &shell);

// Whether SetClockFromPlatform has set the system clock since the process started;
// until then the clock may be anywhere, and dates are not judged by it.
bool ClockSetFromPlatform();

}  // namespace vantor
