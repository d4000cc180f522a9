// The wall clock, for every reading of the date and time of day (log lines,
// message timestamps, the clock check). Header-only, so the logger can use it.
//
// std::chrono::system_clock::now() is compiled into libstdc++, and Debian's armhf
// libstdc++ is built with a 32-bit time_t: from 19 January 2038 on it reads a time
// in 1901. This asks the kernel through glibc with our own build's 64-bit time_t.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

static_assert(sizeof(time_t) == 8,
              "time_t must be 64-bit: build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64");

namespace vantor {

// Now on the system clock (CLOCK_REALTIME), as a system_clock time point, whose
// 64-bit nanosecond count reaches to the year 2262.
inline std::chrono::system_clock::time_point WallClockNow() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// Whole milliseconds and seconds since 1970-01-01 00:00 UTC, rounded down.
inline std::int64_t WallClockUnixMs() {
    return std::chrono::floor<std::chrono::milliseconds>(WallClockNow().time_since_epoch()).count();
}
inline std::int64_t WallClockUnixSeconds() {
    return std::chrono::floor<std::chrono::seconds>(WallClockNow().time_since_epoch()).count();
}

}  // namespace vantor
