// test-links: vantor_logger
// Times after January 2038 through the wall clock, the local zone, log lines, log
// file names and the purge: on 32-bit ARM every one of them needs a 64-bit time_t.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "support/testing.hpp"
#include "utils/wallClock.hpp"

using namespace std::chrono_literals;

namespace vantor::log {
namespace {

// Central European time with summer time: a 32-bit time_t wraps a date in 2039 to
// one about 37 days earlier in the year 1903, which falls in the other season, so
// the offset tells a wrapped time from a right one. The logger reads the zone
// once, on first use, so it is set before any test runs.
const bool kZoneSet = [] {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    return true;
}();

TimePoint Utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(Time64, LogTimesAfter2038) {
    struct Case {
        TimePoint at;
        const char *text;
    };
    const std::vector<Case> cases = {
        {Utc(2038, 1, 19, 3, 14, 7), "2038-01-19T04:14:07+01:00"},  // the last 32-bit second
        {Utc(2038, 1, 19, 3, 14, 8), "2038-01-19T04:14:08+01:00"},
        {Utc(2039, 3, 1, 12, 0, 0), "2039-03-01T13:00:00+01:00"},
        {Utc(2039, 4, 15, 10, 0, 0), "2039-04-15T12:00:00+02:00"},  // summer time
        {Utc(2106, 2, 7, 6, 28, 16), "2106-02-07T07:28:16+01:00"},  // past the unsigned 32-bit range
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FormatTime(c.at), c.text);
    }
}

TEST(Time64, LogFileNamesAfter2038) {
    vantor::testing::TempDir dir("vantor-log");
    FileOptions options;
    options.logPath = dir / "logs/vantor.log";
    RotatingFileWriter writer(options);
    // 22:30 UTC is already the next local day in summer.
    EXPECT_EQ(writer.FileNameFor(Utc(2039, 4, 15, 22, 30)), options.logPath + ".203904160000");
    EXPECT_EQ(writer.FileNameFor(Utc(2039, 3, 1, 22, 30)), options.logPath + ".203903010000");
    EXPECT_EQ(writer.FileNameFor(Utc(2106, 2, 7, 23, 30)), options.logPath + ".210602080000");
}

TEST(Time64, PurgeDatesFilesAfter2038) {
    vantor::testing::TempDir dir("vantor-log");
    FileOptions options;
    options.logPath = dir / "logs/vantor.log";
    const TimePoint now = Utc(2039, 4, 15, 10);
    struct Old {
        std::string name;
        TimePoint mtime;
        bool kept;
    };
    const std::vector<Old> files = {
        {"vantor.log.203904040000", now - 11 * 24h, false},
        {"vantor.log.203904060000", now - 9 * 24h, true},
        {"vantor.log.203710010000", Utc(2037, 10, 1), false},  // written before the 32-bit limit
    };
    for (const auto &f : files) {
        std::string path = dir / ("logs/" + f.name);
        vantor::testing::WriteFile(path, "old\n");
        // utimensat of our own build: std::filesystem's is compiled with a 32-bit
        // time_t on armhf and cannot set a time after 2038.
        struct timespec at {};
        at.tv_sec = std::chrono::floor<std::chrono::seconds>(f.mtime).time_since_epoch().count();
        const struct timespec times[2] = {at, at};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    // The new file itself is dated by the real clock, years before `now`, and so
    // goes in the same purge: only the old files are looked at.
    RotatingFileWriter writer(options);
    writer.Write("new\n", now);
    writer.WaitForPurges();
    for (const auto &f : files) {
        EXPECT_EQ(vantor::testing::Exists(dir / ("logs/" + f.name)), f.kept) << f.name;
    }
}

TEST(Time64, WallClockAgreesWithTheSystemClockToday) {
    // Before 2038 the library's clock is right, so the two readings agree.
    const auto before = std::chrono::system_clock::now();
    const auto wall = WallClockNow();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before - 1ms, wall);
    EXPECT_LE(wall, after + 1ms);
}

}  // namespace
}  // namespace vantor::log
