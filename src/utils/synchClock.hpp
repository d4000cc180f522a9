// Setting the device's clock from the time the platform's time service gave.
#pragma once

#include <cstdint>
#include <optional>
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

// When this release was built, in seconds since 1970-01-01 00:00 UTC: a clock
// before it is certainly wrong.
std::int64_t BuildTimeSeconds();

// Whether the platform's `stamp` (YYYYMMDDhhmm, in the platform's zone) is a
// time the clock may be set to: from the build time to 30 years after it, with
// 14 hours either way for the zone, whose offset is never more. Fails with a
// text naming the time otherwise; a stamp that is no time passes here (the
// command refuses it).
Result CheckPlatformTime(const std::string &stamp, std::int64_t buildSeconds);

// Sets the system clock to `stamp` in `zone` (ClockCommand) and then the
// hardware clock ("hwclock -u -w", its result ignored), through `shell`. Fails
// when the stamp, its time (CheckPlatformTime against `buildSeconds`) or the
// zone is refused (nothing is run then) or date fails.
Result SetClockFromPlatform(const std::string &stamp, const std::string &zone, Shell &shell,
                            std::int64_t buildSeconds = BuildTimeSeconds());

// The line for a platform request that failed on a certificate's dates (not yet
// valid, expired) while the device's clock (`nowSeconds`) is before the build
// time: the clock, not the certificate, is what is wrong. None otherwise.
std::optional<std::string> ClockBeforeBuildNote(const std::string &requestError, std::int64_t nowSeconds,
                                                std::int64_t buildSeconds = BuildTimeSeconds());

// Whether SetClockFromPlatform has set the system clock since the process started;
// until then the clock may be anywhere, and dates are not judged by it.
bool ClockSetFromPlatform();

}  // namespace vantor
