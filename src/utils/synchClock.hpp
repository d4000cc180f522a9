// Setting the device's clock from the platform's time service.
#pragma once

#include <string>

#include "utils/error.hpp"
#include "utils/platformClient.hpp"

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

// Asks the platform for the time and sets the system clock (ClockCommand with
// the first 12 characters of data), then the hardware clock ("hwclock -u -w").
// Fails when the request, the body, "code" or the date command fails, or data is
// not such a time (nothing is run then).
Result SynchServerTime(const PlatformClient &platform, const std::string &zone = "Asia/Shanghai");

// Whether SynchServerTime has set the system clock since the process started;
// until then the clock may be anywhere, and dates are not judged by it.
bool ClockSetFromPlatform();

}  // namespace vantor
