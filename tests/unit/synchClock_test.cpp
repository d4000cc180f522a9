// test-links: vantor_core
// Setting the clock from the platform, against a real HTTP server on loopback.
// date and hwclock are stubs: PATH starts at the stub directory and leaves out
// /sbin and /usr/sbin for the whole test.
#include "utils/synchClock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/httpServer.hpp"
#include "support/testing.hpp"

namespace vantor {
namespace {

class SynchServerTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldPath_ = std::getenv("PATH");
        ::setenv("PATH", stubs.SearchPath().c_str(), 1);
        ASSERT_TRUE(http.Start());
    }
    void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
    Result Synch(const std::string &body) {
        http.SetRoute("/platform/auth/getCurrentTs", {.body = body});
        return SynchServerTime(PlatformClient(http.BaseUrl()));
    }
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
    EXPECT_EQ(stubs.Calls(), (std::vector<std::string>{"date [--set=202612161015]", "hwclock [-u] [-w]"}));
    EXPECT_EQ(http.Requests(), std::vector<std::string>{"GET /platform/auth/getCurrentTs HTTP/1.1"});
}

TEST_F(SynchServerTimeTest, HostileDataReachesDateAsOneArgument) {
    // 12 bytes of shell syntax: quotes, a separator and a command substitution.
    auto r = Synch(R"({"code":0,"data":"';$(reboot)\"x;zzzz"})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto calls = stubs.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "date [--set=';$(reboot)\"]");
    EXPECT_EQ(calls[1], "hwclock [-u] [-w]");
}

TEST_F(SynchServerTimeTest, FailuresRunNothingOrStopAtDate) {
    struct Case {
        const char *name;
        const char *body;
        std::vector<std::string> calls;
    };
    for (const auto &c : std::vector<Case>{
             {"eleven_bytes", R"({"code":0,"data":"20261216101"})", {}},
             {"code_not_zero", R"({"code":3,"msg":"busy","data":"202612161015"})", {}},
             {"not_json", "<html></html>", {}},
             {"data_number", R"({"code":0,"data":202612161015})", {}},
         }) {
        auto r = Synch(c.body);
        EXPECT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(stubs.Calls(), c.calls) << c.name;
    }
    EXPECT_EQ(Synch(R"({"code":3,"msg":"busy"})").error().message, "busy");
}

TEST_F(SynchServerTimeTest, FailingDateSkipsHwclock) {
    stubs.AddStub("date", "exit 1");
    auto r = Synch(R"({"code":0,"data":"202612161015"})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "exit status 1");
    EXPECT_EQ(stubs.Calls(), std::vector<std::string>{"date [--set=202612161015]"});
}

TEST_F(SynchServerTimeTest, EmptyAddressSendsNothing) {
    auto r = SynchServerTime(PlatformClient());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no platform address configured");
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_TRUE(stubs.Calls().empty());
}

}  // namespace
}  // namespace vantor
