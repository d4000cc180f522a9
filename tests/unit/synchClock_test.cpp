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
    EXPECT_FALSE(Synch(R"({"code":0,"data":"203903011015"})"));
    EXPECT_FALSE(ClockSetFromPlatform());
    stubs.AddStub("date", "exit 0");
    ASSERT_TRUE(Synch(R"({"code":0,"data":"203903011015"})"));
    EXPECT_TRUE(ClockSetFromPlatform());
}

TEST_F(SynchServerTimeTest, SetsSystemThenHardwareClockFromTheFirst12Bytes) {
    auto r = Synch(R"({"code":0,"msg":"","data":"20390301101530123"} and then some text)");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(stubs.Calls(), (std::vector<std::string>{"date [-s] [2039-03-01 10:15]", "hwclock [-u] [-w]"}));
    EXPECT_EQ(Zones(), std::vector<std::string>{"TZ=Asia/Shanghai"});
    EXPECT_EQ(http.Requests(), std::vector<std::string>{"GET /platform/auth/getCurrentTs HTTP/1.1"});
}

TEST_F(SynchServerTimeTest, ConfiguredZoneReachesDate) {
    ASSERT_TRUE(Synch(R"({"code":0,"data":"203907011200"})", "Europe/Berlin").has_value());
    EXPECT_EQ(Zones(), std::vector<std::string>{"TZ=Europe/Berlin"});
}

TEST_F(SynchServerTimeTest, FailuresRunNothingOrStopAtDate) {
    struct Case {
        const char *name;
        const char *body;
        const char *zone;
    };
    for (const auto &c : std::vector<Case>{
             {"eleven_bytes", R"({"code":0,"data":"20390301101"})", "Asia/Shanghai"},
             {"code_not_zero", R"({"code":3,"msg":"busy","data":"203903011015"})", "Asia/Shanghai"},
             {"not_json", "<html></html>", "Asia/Shanghai"},
             {"data_number", R"({"code":0,"data":203903011015})", "Asia/Shanghai"},
             // Twelve characters that are no time: shell syntax, a letter, impossible fields.
             {"shell_syntax", R"({"code":0,"data":"';$(reboot)\"x;zzzz"})", "Asia/Shanghai"},
             {"letter", R"({"code":0,"data":"2039030110a5"})", "Asia/Shanghai"},
             {"month_13", R"({"code":0,"data":"202613011015"})", "Asia/Shanghai"},
             {"february_30", R"({"code":0,"data":"202602301015"})", "Asia/Shanghai"},
             {"february_29_common_year", R"({"code":0,"data":"202702291015"})", "Asia/Shanghai"},
             {"hour_24", R"({"code":0,"data":"203903012400"})", "Asia/Shanghai"},
             {"minute_60", R"({"code":0,"data":"203903011060"})", "Asia/Shanghai"},
             {"unknown_zone", R"({"code":0,"data":"203903011015"})", "Mars/Olympus_Mons"},
             {"zone_climbing_out", R"({"code":0,"data":"203903011015"})", "../../etc/passwd"},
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
    auto r = Synch(R"({"code":0,"data":"203903011015"})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "exit status 1");
    EXPECT_EQ(stubs.Calls(), std::vector<std::string>{"date [-s] [2039-03-01 10:15]"});
}

TEST_F(SynchServerTimeTest, EmptyAddressSendsNothing) {
    auto r = SynchServerTime(PlatformClient(), "Asia/Shanghai", SystemShell());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no platform address configured");
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_TRUE(stubs.Calls().empty());
}

// Times the clock may never be set to, whatever the platform says: before the
// release was built, or more than 30 years after it. Nothing runs.
TEST_F(SynchServerTimeTest, ImpossibleTimesRunNeitherDateNorHwclock) {
    for (const char *data : {"200001010000", "209901010000"}) {
        auto r = Synch(std::string(R"({"code":0,"data":")") + data + "\"}");
        ASSERT_FALSE(r.has_value()) << data;
        EXPECT_NE(r.error().message.find(std::string(data).substr(0, 4) + "-01-01 00:00"), std::string::npos)
            << r.error().message;
        EXPECT_TRUE(stubs.Calls().empty()) << data;
    }
}

TEST(CheckPlatformTime, FromTheBuildToThirtyYearsAfterWithTheZonesSlack) {
    const std::int64_t build = 1798848000;  // 2027-01-02 00:00 UTC
    struct Case {
        const char *stamp;
        const char *refused;  // the error's text, "" when accepted
    };
    for (const auto &c : std::vector<Case>{
             {"202701020000", ""},
             {"202701011000", ""},  // 14 h behind: a zone far west may say so
             {"202701010959",
              "platform time 2027-01-01 09:59 is before this release was built (2027-01-02 00:00 UTC): "
              "the clock is not set"},
             {"200001010000",
              "platform time 2000-01-01 00:00 is before this release was built (2027-01-02 00:00 UTC): "
              "the clock is not set"},
             {"205612311200", ""},
             {"205701020200", ""},  // 30 years of 365.25 days and the slack
             {"205701020201",
              "platform time 2057-01-02 02:01 is more than 30 years after this release was built "
              "(2027-01-02 00:00 UTC): the clock is not set"},
             {"209901010000",
              "platform time 2099-01-01 00:00 is more than 30 years after this release was built "
              "(2027-01-02 00:00 UTC): the clock is not set"},
         }) {
        auto r = CheckPlatformTime(c.stamp, build);
        EXPECT_EQ(r ? std::string() : r.error().message, c.refused) << c.stamp;
    }
    EXPECT_GT(BuildTimeSeconds(), 1735689600) << "the build's own time, after 2025";
}

TEST(ClockBeforeBuildNote, OnlyForACertificatesDatesWhileTheClockIsBeforeTheBuild) {
    const std::int64_t build = 1798848000;  // 2027-01-02
    const std::int64_t y2000 = 946684800;
    const std::string line =
        "the device's clock (2000-01-01 00:00:00) is before this release was built (2027-01-02): "
        "TLS certificates cannot be checked until the clock is set";
    const std::string notYet =
        "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: "
        "certificate is not yet valid";
    EXPECT_EQ(ClockBeforeBuildNote(notYet, y2000, build), line);
    EXPECT_EQ(ClockBeforeBuildNote("SSL certificate problem: certificate has expired", y2000, build), line);
    EXPECT_EQ(ClockBeforeBuildNote(notYet, build, build), std::nullopt) << "the clock is plausible";
    EXPECT_EQ(ClockBeforeBuildNote("Couldn't connect to server", y2000, build), std::nullopt);
}

// What libcurl and OpenSSL really say for a certificate that is not yet valid
// is what the note is keyed on.
TEST(ClockBeforeBuildNote, KeyedOnWhatTheTlsStackSays) {
    testing::TempDir dir("vantor-future-pki");
    testing::WriteFile(dir / "ca.cnf",
                       "[ca]\ndefault_ca = c\n[c]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\n"
                       "serial = serial\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n"
                       "[p]\ncommonName = supplied\n");
    auto made = testing::Shell(
        "cd '" + dir.Path() +
        "' && touch index.txt && echo 01 > serial"
        " && openssl req -x509 -subj /CN=ca -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.crt -days 3 2>&1"
        " && openssl req -new -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -newkey ec"
        " -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout s.key -out s.csr 2>&1"
        " && openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in s.csr -out s.crt"
        " -startdate 20990101000000Z -enddate 21000101000000Z 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    testing::HttpServer server;
    server.UseTls(dir / "s.crt", dir / "s.key");
    ASSERT_TRUE(server.Start());
    server.SetRoute("/platform/auth/getCurrentTs", {.body = R"({"code":0,"data":"1"})"});
    SetHttpTls(HttpTls{dir / "ca.crt", "", ""});
    auto r = PlatformClient(server.BaseUrl()).FetchCurrentTs();
    SetHttpTls({});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(ClockBeforeBuildNote(r.error().message, 946684800, 1798848000), std::nullopt)
        << r.error().message;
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
