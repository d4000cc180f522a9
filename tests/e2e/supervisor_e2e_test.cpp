// The daemon comes up on its own: the real binary in its network namespace finds
// its MAC, fetches its broker configuration from a platform stub, connects to a
// real mosquitto with derived credentials, announces itself, sets the clock
// (stubs) and repairs its session when the broker restarts.
#include <gtest/gtest.h>

#include "support/broker.hpp"
#include "support/daemon.hpp"
#include "support/httpServer.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;

class Supervisor : public PlatformDaemonFixture {
protected:
    void SetUp() override {
        PlatformDaemonFixture::SetUp();
        if (IsSkipped()) return;
        install.WriteConfig(R"({"domain":")" + http.BaseUrl() + R"(","softwareType":"vantor","mqttSalt":")" +
                            kE2eSalt + R"("})");
    }
};

// A platform that answers a time the clock can never be at (before this
// release was built, or decades after it): one error line naming the time,
// and neither date nor hwclock runs. The session comes up all the same.
TEST_F(Supervisor, ImpossiblePlatformTimeSetsNoClock) {
    struct Case {
        const char *data;
        const char *line;
    };
    for (const auto &c : std::vector<Case>{
             {"200001010000",
              "msg=\"synch server time failured, exception->platform time 2000-01-01 00:00 is "
              "before this release was built ("},
             {"209901010000",
              "msg=\"synch server time failured, exception->platform time 2099-01-01 00:00 is "
              "more than 30 years after this release was built ("},
         }) {
        SCOPED_TRACE(c.data);
        http.SetRoute("/platform/auth/getCurrentTs",
                      {.body = std::string(R"({"code":0,"msg":"","data":")") + c.data + "\"}"});
        BrokerSubscriber sub(*broker, Topic("/software/reply"));
        ASSERT_TRUE(sub.WaitReady());
        ASSERT_TRUE(StartDaemon());
        ASSERT_TRUE(sub.WaitForMessages(1, 25s)) << "no announcement";
        EXPECT_TRUE(WaitForLog(c.line, 1, 5s)) << LogTail();
        EXPECT_EQ(CountLog("synch server time failured"), 1) << LogTail();
        EXPECT_TRUE(stubs.Calls().empty()) << stubs.Calls().front();
        EXPECT_EQ(CountLog("Running Linux cmd:TZ="), 0);
        daemon.Stop();
        ASSERT_EQ(Shell("rm -rf '" + install.WorkDir() + "/logs'").status, 0);
    }
}

TEST_F(Supervisor, BringsUpAnnouncesSetsClockAndRepairs) {
    BrokerSubscriber sub(*broker, Topic("/software/reply"));
    ASSERT_TRUE(sub.WaitReady());
    ASSERT_TRUE(StartDaemon());

    ASSERT_TRUE(sub.WaitForMessages(1, 25s)) << "no announcement";
    auto first = sub.Messages()[0];
    EXPECT_NE(first.payload.find(R"("retCode":0,"retMsg":"","messageId":"",)"), std::string::npos)
        << first.payload;
    EXPECT_NE(first.payload.find(R"("softwareType":"vantor","ip":"192.0.2.10"})"), std::string::npos)
        << first.payload;
    EXPECT_FALSE(first.retained);

    auto reqs = http.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0],
              std::string("GET /platform/auth/getMqttConfig?edgeNo=vantor_") + kE2eMacUpper + " HTTP/1.1");
    // The clock: date with the first 12 characters as a time of the platform's
    // zone (named in the log line), then hwclock.
    EXPECT_TRUE(WaitFor([&] { return stubs.Calls().size() >= 2; }, 5s));
    EXPECT_EQ(stubs.Calls(), (std::vector<std::string>{"date [-s] [2039-03-01 10:15]", "hwclock [-u] [-w]"}));
    EXPECT_EQ(CountLog(R"(msg="Running Linux cmd:TZ='Asia/Shanghai' date -s '2039-03-01 10:15'")"), 1);
    EXPECT_EQ(CountLog("MQTT connect success"), 1);
    // Secrets never reach the log.
    EXPECT_EQ(CountLog(password), 0);
    EXPECT_EQ(CountLog("s3cret"), 0);
    EXPECT_EQ(CountLog(kE2eSalt), 0);

    // The broker goes away and comes back on the same port.
    broker->Stop();
    ASSERT_TRUE(WaitForLog("client lost, exception->", 1, 20s));
    std::string why;
    ASSERT_TRUE(broker->Start(&why)) << why;
    BrokerSubscriber again(*broker, Topic("/software/reply"));
    ASSERT_TRUE(again.WaitReady());
    // The first attempt within 10 s of the loss; should it find the broker still
    // starting, the next within 20 s of that.
    ASSERT_TRUE(again.WaitForMessages(1, 45s)) << "no announcement after the broker came back";
    EXPECT_GE(CountLog("msg=\"re init mqtt client\""), 1);
    // Bring-up happened once: the configuration was fetched once.
    int configRequests = 0;
    for (const auto &r : http.Requests()) configRequests += r.find("getMqttConfig") != std::string::npos;
    EXPECT_EQ(configRequests, 1);
    EXPECT_TRUE(daemon.Running());
}

// The broker drops the device while it stays up (another client takes over the
// device's client id): the device is back on its first attempt, on its own
// timer. The session was younger than a minute, so the wait is drawn within
// 20 s rather than 10 (the windows themselves: the unit tests of the schedule).
TEST_F(Supervisor, ALossIsRepairedOnItsFirstAttempt) {
    BrokerSubscriber sub(*broker, Topic("/software/reply"));
    ASSERT_TRUE(sub.WaitReady());
    ASSERT_TRUE(StartDaemon());
    ASSERT_TRUE(sub.WaitForMessages(1, 25s)) << "no announcement";

    const std::string clientId = std::string("mqttedge_vantor_") + kE2eMacUpper;
    auto takeover = Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker->Port()) + " -i " +
                          ShellQuote(clientId) + " -t vantor/takeover -m x 2>&1");
    ASSERT_EQ(takeover.status, 0) << takeover.output;
    ASSERT_TRUE(WaitForLog("client lost, exception->", 1, 10s)) << LogTail();
    ASSERT_TRUE(sub.WaitForMessages(2, 25s)) << "not back within the window\n" << LogTail();
    EXPECT_EQ(CountLog("msg=\"next mqtt connection attempt in "), 1) << LogTail();
    EXPECT_EQ(CountLog("msg=\"re init mqtt client\""), 1) << LogTail();
    EXPECT_EQ(CountLog("MQTT connnect failured["), 0) << LogTail();
    EXPECT_EQ(CountLog("MQTT connect success"), 2);
}

TEST_F(Supervisor, PlatformDownBacksOffAndNeverTouchesTheClock) {
    http.Stop();
    ASSERT_TRUE(StartDaemon());
    // The second request within 20 s of the first (half of that on average).
    ASSERT_TRUE(WaitForLog("msg=\"init mqtt client\"", 2, 30s)) << LogTail();
    EXPECT_TRUE(WaitForLog("level=error msg=\"get mqtt config failured, exception->", 2, 5s)) << LogTail();
    EXPECT_GE(CountLog("msg=\"next mqtt configuration request in "), 1) << LogTail();
    EXPECT_TRUE(stubs.Calls().empty());
    EXPECT_TRUE(daemon.Running());
}

}  // namespace
}  // namespace vantor
