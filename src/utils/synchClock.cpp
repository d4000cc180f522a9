#include "utils/synchClock.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <optional>

#include "utils/shell.hpp"

namespace vantor {

namespace {

bool LeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "YYYY-MM-DD hh:mm" for 12 digits that name a real minute, or none.
std::optional<std::string> DateArgument(const std::string &stamp) {
    if (stamp.size() != 12) return std::nullopt;
    for (char c : stamp) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    }
    auto num = [&](size_t at, size_t len) { return std::stoi(stamp.substr(at, len)); };
    const int year = num(0, 4), month = num(4, 2), day = num(6, 2), hour = num(8, 2), minute = num(10, 2);
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || month < 1 || month > 12 || hour > 23 || minute > 59) return std::nullopt;
    const int monthDays = kDays[static_cast<size_t>(month - 1)] + (month == 2 && LeapYear(year) ? 1 : 0);
    if (day < 1 || day > monthDays) return std::nullopt;
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " +
           stamp.substr(8, 2) + ":" + stamp.substr(10, 2);
}

// The TZ value for the command: a zone the device knows, or a POSIX TZ string,
// which needs no database ("CST-8", "UTC0", "EST5EDT,M3.2.0,M11.1.0").
Expected<std::string> ZoneForTz(const std::string &zone) {
    const bool posixForm = !zone.empty() && zone.find('/') == std::string::npos &&
                           zone.find_first_of("0123456789") != std::string::npos;
    if (posixForm) return zone;
    const bool safeName = !zone.empty() && zone.front() != '/' && zone.find("..") == std::string::npos;
    if (safeName && ::access(("/usr/share/zoneinfo/" + zone).c_str(), R_OK) == 0) return zone;
    if (zone == "Asia/Shanghai") return std::string("CST-8");  // UTC+8 all year since 1991
    return MakeError(ErrorCode::Generic, "time zone " + zone + " is not in the device's zone database");
}

// Set once the clock has been set from the platform in this run.
std::atomic<bool> clockSet{false};

}  // namespace

bool ClockSetFromPlatform() {
    return clockSet.load();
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
    return "TZ=" + QuoteForShell(*tz) + " date -s " + QuoteForShell(*when);
}

Result SetClockFromPlatform(const std::string &stamp, const std::string &zone, Shell &shell) {
    auto command = ClockCommand(stamp, zone);
    if (!command) {
        return std::unexpected(command.error());
    }
    if (auto set = shell.Run(*command); !set) {
        return std::unexpected(set.error());
    }
    clockSet.store(true);
    (void)shell.Run("hwclock -u -w");
    return Ok();
}

}  // namespace vantor
