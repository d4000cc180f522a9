#include "logger/localTime.hpp"

#include <time.h>

#include <mutex>

namespace vantor::log::detail {

std::chrono::seconds LocalOffset(std::int64_t unixSeconds) {
    // localtime_r keeps the zone it loaded first; tzset here makes that "first"
    // happen at a known point instead of whenever some other call triggers it.
    static std::once_flag zoneLoaded;
    std::call_once(zoneLoaded, [] { ::tzset(); });

    // A 32-bit time_t would wrap after January 2038 and give the zone's offset
    // for a day in 1901.
    static_assert(sizeof(time_t) == 8, "time_t must be 64-bit: build with -D_TIME_BITS=64");
    time_t t = unixSeconds;
    struct tm local {};
    if (::localtime_r(&t, &local) == nullptr) {
        return std::chrono::seconds{0};
    }
    return std::chrono::seconds{local.tm_gmtoff};
}

CivilTime ToCivil(std::int64_t seconds) {
    using namespace std::chrono;
    sys_seconds at{std::chrono::seconds{seconds}};
    auto day = floor<days>(at);
    year_month_day date{day};
    auto inDay = (at - day).count();
    return CivilTime{
        .year = static_cast<int>(date.year()),
        .month = static_cast<unsigned>(date.month()),
        .day = static_cast<unsigned>(date.day()),
        .hour = static_cast<unsigned>(inDay / 3600),
        .minute = static_cast<unsigned>(inDay / 60 % 60),
        .second = static_cast<unsigned>(inDay % 60),
    };
}

void AppendPadded(std::string &out, std::int64_t value, int width) {
    if (value < 0) {
        out += '-';
        value = -value;
    }
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) {
        out += '0';
    }
    while (n > 0) {
        out += digits[--n];
    }
}

}  // namespace vantor::log::detail
