// Local time for log lines and log file names. The zone is the one the system
// configures, read once per process, so nothing run later can move it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vantor::log::detail {

// How far the local zone is east of UTC at that instant (daylight saving included).
std::chrono::seconds LocalOffset(std::int64_t unixSeconds);

// Calendar fields of a count of seconds since 1970-01-01 00:00, without any zone.
struct CivilTime {
    int year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
};
CivilTime ToCivil(std::int64_t seconds);

// Appends `value` in decimal, zero-padded on the left to `width` digits.
void AppendPadded(std::string &out, std::int64_t value, int width);

inline std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace vantor::log::detail
