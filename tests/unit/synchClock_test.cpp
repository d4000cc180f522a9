// test-links: vantor_core
// Setting the clock from the platform, against a real HTTP server on loopback.
// date and hwclock are stubs: PATH starts at the stub directory and leaves out
// /sbin and /usr/sbin for the whole test. What the real date would set is read
// with `date -d` (GNU coreutils, and busybox where installed), which sets nothing.
#include "utils/synchClock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "VantorServer.hpp"
#include "server/cmd/linuxProcess.hpp"
#include "support/httpServer.hpp"
#include "support/testing.hpp"

namespace vantor {
namespace {

class SynchServerTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldPath_ = std::getenv("PATH");
        ::setenv("PATH", stubs.SearchPath().c_str(), 1);
        // The date stub also notes the zone it was given.
        stubs.AddStub("date", "printf 'TZ=%s\\n' \"$TZ\" >> '" + stubs.Path() + "/zones'");
        ASSERT_TRUE(http.Start());
    }
    void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
    Result Synch(const std::string &body, const std::string &zone = "Asia/Shanghai") {
        http.SetRoute("/platform/auth/getCurrentTs", {.body = body});
        return SynchServerTime(PlatformClient(http.BaseUrl()), zone, SystemShell());
    }
    std::vector<std::string> Zones() const { return testing::ReadLines(stubs.Path() + "/zones"); }
    testing::StubDir stubs;
    testing::HttpServer http;
    std::string oldPath_;
};

// First in the file: the flag is process-wide and only ever goes from unset to set.
TEST_F(SynchServerTimeTest, TheClockCountsAsSetOnlyOnceDateHasSetIt) {
    if (ClockSetFromPlatform()) {
        GTEST_SKIP() << "an earlier test in this process has set the clock";
    }
    EXPECT_FALSE(Synch(R"({"code":3,"msg":"busy"})"));
    stubs.AddStub("date", "exit 1");
    EXPECT_FALSE(Synch(R"({"code":0,"data":"202612161015"})"));
    EXPECT_FALSE(ClockSetFromPlatform());
    stubs.AddStub("date", "exit 0");
    ASSERT_TRUE(Synch(R"({"code":0,"data":"202612161015"})"));
    EXPECT_TRUE(ClockSetFromPlatform());
}

TEST_F(SynchServerTimeTest, SetsSystemThenHardwareClockFromTheFirst12Bytes) {
    auto r = Synch(R"({"code":0,"msg":"","data":"20261216101530123"} and then some text)");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(stubs.Calls(), (std::vector<std::string>{"date [-s] [2026-12-16 10:15]", "hwclock [-u] [-w]"}));
    EXPECT_EQ(Zones(), std::vector<std::string>{"TZ=Asia/Shanghai"});
    EXPECT_EQ(http.Requests(), std::vector<std::string>{"GET /platform/auth/getCurrentTs HTTP/1.1"});
}

TEST_F(SynchServerTimeTest, ConfiguredZoneReachesDate) {
    ASSERT_TRUE(Synch(R"({"code":0,"data":"202607011200"})", "Europe/Berlin").has_value());
    EXPECT_EQ(Zones(), std::vector<std::string>{"TZ=Europe/Berlin"});
}

TEST_F(SynchServerTimeTest, FailuresRunNothingOrStopAtDate) {
    struct Case {
        const char *name;
        const char *body;
        const char *zone;
    };
    for (const auto &c : std::vector<Case>{
             {"eleven_bytes", R"({"code":0,"data":"20261216101"})", "Asia/Shanghai"},
             {"code_not_zero", R"({"code":3,"msg":"busy","data":"202612161015"})", "Asia/Shanghai"},
             {"not_json", "<html></html>", "Asia/Shanghai"},
             {"data_number", R"({"code":0,"data":202612161015})", "Asia/Shanghai"},
             // Twelve characters that are no time: shell syntax, a letter, impossible fields.
             {"shell_syntax", R"({"code":0,"data":"';$(reboot)\"x;zzzz"})", "Asia/Shanghai"},
             {"letter", R"({"code":0,"data":"2026121610a5"})", "Asia/Shanghai"},
             {"month_13", R"({"code":0,"data":"202613011015"})", "Asia/Shanghai"},
             {"february_30", R"({"code":0,"data":"202602301015"})", "Asia/Shanghai"},
             {"february_29_common_year", R"({"code":0,"data":"202702291015"})", "Asia/Shanghai"},
             {"hour_24", R"({"code":0,"data":"202612162400"})", "Asia/Shanghai"},
             {"minute_60", R"({"code":0,"data":"202612161060"})", "Asia/Shanghai"},
             {"unknown_zone", R"({"code":0,"data":"202612161015"})", "Mars/Olympus_Mons"},
             {"zone_climbing_out", R"({"code":0,"data":"202612161015"})", "../../etc/passwd"},
         }) {
        auto r = Synch(c.body, c.zone);
        EXPECT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(stubs.Calls().empty()) << c.name;
    }
    EXPECT_EQ(Synch(R"({"code":3,"msg":"busy"})").error().message, "busy");
    EXPECT_EQ(Synch(R"({"code":0,"data":"202613011015"})").error().message,
              "time data is not YYYYMMDDhhmm: \"202613011015\"");
}

TEST_F(SynchServerTimeTest, FailingDateSkipsHwclock) {
    stubs.AddStub("date", "exit 1");
    auto r = Synch(R"({"code":0,"data":"202612161015"})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "exit status 1");
    EXPECT_EQ(stubs.Calls(), std::vector<std::string>{"date [-s] [2026-12-16 10:15]"});
}

TEST_F(SynchServerTimeTest, EmptyAddressSendsNothing) {
    auto r = SynchServerTime(PlatformClient(), "Asia/Shanghai", SystemShell());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no platform address configured");
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_TRUE(stubs.Calls().empty());
}

// The command that would set the clock, read back by the real tools: GNU and
// busybox date take it as the platform's instant, whatever zone the device is
// kept in. `date -s` becomes `date -d ... +%s`, which sets nothing.
TEST(ClockCommand, GnuAndBusyboxDateReadThePlatformsInstant) {
    struct Case {
        const char *stamp;
        const char *zone;
        long long epoch;
    };
    std::vector<std::string> readers = {"/usr/bin/date"};
    for (const char *busybox : {"/usr/bin/busybox", "/bin/busybox"}) {
        if (::access(busybox, X_OK) == 0) {
            readers.push_back(std::string(busybox) + " date");
            break;
        }
    }
    for (const auto &c : std::vector<Case>{
             {"202501020304", "Asia/Shanghai", 1735758240},     // 2025-01-01T19:04Z
             {"202412312359", "Asia/Shanghai", 1735660740},     // across the year, UTC still 2024
             {"202402290000", "Asia/Shanghai", 1709136000},     // leap day
             {"203801190314", "Asia/Shanghai", 2147454840},     // near the 32-bit limit
             {"202607011200", "Europe/Berlin", 1782900000},     // summer time, +02:00
             {"202601011200", "America/New_York", 1767286800},  // -05:00
             {"202501020304", "CST-8", 1735758240},             // a POSIX TZ string needs no database
             {"202501020304", "UTC", 1735787040},
         }) {
        auto cmd = ClockCommand(c.stamp, c.zone);
        ASSERT_TRUE(cmd.has_value()) << c.stamp << " " << c.zone << ": " << cmd.error().message;
        const std::string set = " date -s ";
        auto at = cmd->find(set);
        ASSERT_NE(at, std::string::npos) << *cmd;
        ASSERT_EQ(cmd->rfind(set), at) << *cmd;
        for (const auto &reader : readers) {
            for (const char *deviceZone : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
                std::string read = "TZ=" + std::string(deviceZone) + "; export TZ; " + cmd->substr(0, at) +
                                   " " + reader + " -d " + cmd->substr(at + set.size()) + " +%s";
                auto r = testing::Shell("PATH=/usr/bin:/bin; " + read + " 2>&1");
                EXPECT_EQ(r.status, 0) << read << ": " << r.output;
                EXPECT_EQ(r.output, std::to_string(c.epoch) + "\n")
                    << *cmd << " read by " << reader << " on a device in " << deviceZone;
            }
        }
    }
}

}  // namespace
}  // namespace vantor
