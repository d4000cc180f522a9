/*
 * Turns a 12-digit platform time and its zone into a shell command, checks the time against the
 * build's, and runs the command. DateArgument is the one parser of stamps: ClockCommand fails on
 * what it refuses, while CheckPlatformTime lets that pass, so SetClockFromPlatform builds the
 * command first and checks plausibility second. The process-wide flag that ClockSetFromPlatform
 * reads is set only after date succeeds. ClockBeforeBuildNote changes nothing and merely explains
 * a failed request.
 */
#include "utils/synchClock.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <optional>

#include "logger/localTime.hpp"
#include "utils/shell.hpp"

#ifndef VANTOR_BUILD_EPOCH
#define VANTOR_BUILD_EPOCH 0
#endif

namespace vantor {

namespace {

// The zone of the platform's time is at most this far from UTC either way.
constexpr std::int64_t kZoneSlack = 14 * 3600;
// Thirty years of 365.25 days.
constexpr std::int64_t kLatestAfterBuild = 30 * 36525 * 864;

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last, so month lengths need no leap case.
    // January and February belong to the year before: 1970-01-01 becomes year 1969, month 10.
    y -= m <= 2 ? 1 : 0;
    // Division rounds towards zero, so negative years are shifted by 399 to floor them and keep
    // yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day zero to 1970-01-01: 4 * 146097 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DD hh:mm:ss" (UTC) of a count of seconds, `fields` characters of it.
std::string CivilText(std::int64_t seconds, std::size_t fields = 19) {
    const log::detail::CivilTime t = log::detail::ToCivil(seconds);
    std::string out;
    log::detail::AppendPadded(out, t.year, 4);
    out += '-';
    log::detail::AppendPadded(out, t.month, 2);
    out += '-';
    log::detail::AppendPadded(out, t.day, 2);
    out += ' ';
    log::detail::AppendPadded(out, t.hour, 2);
    out += ':';
    log::detail::AppendPadded(out, t.minute, 2);
    out += ':';
    log::detail::AppendPadded(out, t.second, 2);
    return out.substr(0, fields);
}

bool LeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "YYYY-MM-DD hh:mm" for 12 digits that name a real minute, or none.
std::optional<std::string> DateArgument(const std::string &stamp) {
    // Length and digits are checked first, so the std::stoi calls below can neither throw nor read
    // a sign or a space.
    if (stamp.size() != 12) return std::nullopt;
    for (char c : stamp) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    }
    auto num = [&](size_t at, size_t len) { return std::stoi(stamp.substr(at, len)); };
    const int year = num(0, 4), month = num(4, 2), day = num(6, 2), hour = num(8, 2), minute = num(10, 2);
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || month < 1 || month > 12 || hour > 23 || minute > 59) return std::nullopt;
    // The month is already within 1 to 12 here, so the index holds; February gets 29 days in 2024
    // but 28 in 2100.
    const int monthDays = kDays[static_cast<size_t>(month - 1)] + (month == 2 && LeapYear(year) ? 1 : 0);
    if (day < 1 || day > monthDays) return std::nullopt;
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " +
           stamp.substr(8, 2) + ":" + stamp.substr(10, 2);
}

// The TZ value for the command: a zone the device knows, or a POSIX TZ string,
// which needs no database ("CST-8", "UTC0", "EST5EDT,M3.2.0,M11.1.0").
Expected<std::string> ZoneForTz(const std::string &zone) {
    // A digit without a slash marks the POSIX form; "Etc/GMT+8" has both and is looked up as a
    // name.
    const bool posixForm = !zone.empty() && zone.find('/') == std::string::npos &&
                           zone.find_first_of("0123456789") != std::string::npos;
    if (posixForm) return zone;
    const bool safeName = !zone.empty() && zone.front() != '/' && zone.find("..") == std::string::npos;
    if (safeName && ::access(("/usr/share/zoneinfo/" + zone).c_str(), R_OK) == 0) return zone;
    // POSIX offsets count westwards, hence the minus for a zone east of UTC.
    if (zone == "Asia/Shanghai") return std::string("CST-8");  // UTC+8 all year since 1991
    return MakeError(ErrorCode::Generic, "time zone " + zone + " is not in the device's zone database");
}

// Set once the clock has been set from the platform in this run.
std::atomic<bool> clockSet{false};

}  // namespace

bool ClockSetFromPlatform() {
    return clockSet.load();
}

std::int64_t BuildTimeSeconds() {
    return VANTOR_BUILD_EPOCH;
}

Result CheckPlatformTime(const std::string &stamp, std::int64_t buildSeconds) {
    auto when = DateArgument(stamp);
    if (!when) {
        return Ok();
    }
    auto num = [&](size_t at, size_t len) { return std::stoi(stamp.substr(at, len)); };
    // The platform's wall clock read as if it were UTC.
    const std::int64_t seconds =
        DaysFromCivil(num(0, 4), static_cast<unsigned>(num(4, 2)), static_cast<unsigned>(num(6, 2))) * 86400 +
        num(8, 2) * 3600 + num(10, 2) * 60;
    const std::string built = CivilText(buildSeconds, 16) + " UTC";
    // With a build at 2025-01-01 00:00 UTC, 202412311000 plus 14 hours just reaches it and passes,
    // while 202412310959 is refused.
    if (seconds + kZoneSlack < buildSeconds) {
        return MakeError(ErrorCode::Generic, "platform time " + *when +
                                                 " is before this release was built (" + built +
                                                 "): the clock is not set");
    }
    // Here the slack is taken off, since a zone east of UTC shows a later wall clock than UTC at
    // the same instant.
    if (seconds - kZoneSlack > buildSeconds + kLatestAfterBuild) {
        return MakeError(ErrorCode::Generic, "platform time " + *when +
                                                 " is more than 30 years after this release was built (" +
                                                 built + "): the clock is not set");
    }
    return Ok();
}

std::optional<std::string> ClockBeforeBuildNote(const std::string &requestError, std::int64_t nowSeconds,
                                                std::int64_t buildSeconds) {
    // OpenSSL's words for a certificate judged by its dates, as libcurl passes them on.
    const bool dates = requestError.find("certificate is not yet valid") != std::string::npos ||
                       requestError.find("certificate has expired") != std::string::npos;
    // From the build time on, the clock may be right and the certificate at fault, so no note is
    // given.
    if (!dates || nowSeconds >= buildSeconds) {
        return std::nullopt;
    }
    return "the device's clock (" + CivilText(nowSeconds) + ") is before this release was built (" +
           CivilText(buildSeconds, 10) + "): TLS certificates cannot be checked until the clock is set";
}

Expected<std::string> ClockCommand(const std::string &stamp, const std::string &zone) {
    auto when = DateArgument(stamp);
    if (!when) {
        return MakeError(ErrorCode::Generic, "time data is not YYYYMMDDhhmm: \"" + stamp + "\"");
    }
    auto tz = ZoneForTz(zone);
    if (!tz) {
        return std::unexpected(tz.error());
    }
    // 202405170830 in Asia/Shanghai gives TZ='Asia/Shanghai' date -s '2024-05-17 08:30', or
    // TZ='CST-8' when the zone file cannot be read.
    return "TZ=" + QuoteForShell(*tz) + " date -s " + QuoteForShell(*when);
}

Result SetClockFromPlatform(const std::string &stamp, const std::string &zone, Shell &shell,
                            std::int64_t buildSeconds) {
    auto command = ClockCommand(stamp, zone);
    if (!command) {
        return std::unexpected(command.error());
    }
    if (auto plausible = CheckPlatformTime(stamp, buildSeconds); !plausible) {
        return plausible;
    }
    if (auto set = shell.Run(*command); !set) {
        return std::unexpected(set.error());
    }
    // Set before hwclock runs, since the flag speaks for the system clock alone; a later call that
    // fails does not clear it.
    clockSet.store(true);
    (void)shell.Run("hwclock -u -w");
    return Ok();
}

}  // namespace vantor
