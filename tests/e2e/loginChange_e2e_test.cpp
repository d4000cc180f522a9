// The platform changes a device's secret while the device is connected: the
// broker then knows only the new login, refuses the old one when the device
// reconnects, and the device fetches its configuration again and comes back with
// the new credentials, without a restart. Real daemon, real mosquitto holding the
// device's login (user name with colons) in its dynamic security plugin.
#include <gtest/gtest.h>

#include "support/broker.hpp"
#include "support/daemon.hpp"
#include "support/httpServer.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;

constexpr const char *kTs = "1765000000";
constexpr const char *kOperator = "operator";
constexpr const char *kOperatorPassword = "op-pw";

class LoginChange : public PlatformDaemonFixture {
protected:
    void SetUp() override {
        PlatformDaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The fixture's broker takes anyone; this one only the logins it is given.
        broker = std::make_unique<Broker>(Broker::Options{
            .tls = false, .websockets = false, .users = Logins(password), .dynamicSecurity = true});
        std::string why;
        ASSERT_TRUE(broker->Start(&why)) << why;
        PlatformHandsOut("s3cret");
        install.WriteConfig(R"({"domain":")" + http.BaseUrl() + R"(","softwareType":"vantor","mqttSalt":")" +
                            kE2eSalt + R"("})");
    }

    static std::map<std::string, std::string> Logins(const std::string &devicePassword) {
        return {{std::string("vantor_") + kE2eMacUpper, devicePassword}, {kOperator, kOperatorPassword}};
    }

    void PlatformHandsOut(const std::string &secret) {
        http.SetRoute(std::string("/platform/auth/getMqttConfig?edgeNo=vantor_") + kE2eMacUpper,
                      {.body = R"({"code":0,"msg":"","data":{"ts":")" + std::string(kTs) + R"(","secret":")" +
                               secret + R"(","serverUrl":"127.0.0.1","port":")" +
                               std::to_string(broker->Port()) + R"(","expands":{}}})"});
    }

    int ConfigRequests() const {
        int n = 0;
        for (const auto &r : http.Requests()) n += r.find("getMqttConfig") != std::string::npos;
        return n;
    }
};

TEST_F(LoginChange, DeviceComesBackWithTheNewLoginThroughThePlatform) {
    {
        BrokerSubscriber sub(*broker, Topic("/software/reply"), 0, kOperator, kOperatorPassword);
        ASSERT_TRUE(sub.WaitReady()) << sub.Output();
        ASSERT_TRUE(StartDaemon());
        ASSERT_TRUE(sub.WaitForMessages(1, 25s)) << "no announcement with the first login";
    }
    EXPECT_EQ(ConfigRequests(), 1);

    // The platform hands out a new secret; the broker knows only the login derived
    // from it, and the device's connection drops.
    const std::string newPassword = DerivePasswordWithOpenssl("n3w-secret", kTs, kE2eSalt);
    ASSERT_NE(newPassword, password);
    PlatformHandsOut("n3w-secret");
    broker->Stop();
    ASSERT_TRUE(WaitForLog("client lost, exception->", 1, 20s)) << LogTail();
    std::string why;
    ASSERT_TRUE(broker->SetUsers(Logins(newPassword), &why)) << why;
    ASSERT_TRUE(broker->Start(&why)) << why;

    BrokerSubscriber again(*broker, Topic("/software/reply"), 0, kOperator, kOperatorPassword);
    ASSERT_TRUE(again.WaitReady()) << again.Output();
    // The repair's attempts (within 10 s of the loss, then backing off while the
    // broker is still starting), a refusal, 10–12 s to the next configuration
    // request, and a little for the connection itself.
    ASSERT_TRUE(again.WaitForMessages(1, 75s)) << "the device did not come back with the new login";

    EXPECT_EQ(CountLog("msg=\"mqtt login refused, fetching the configuration again in 1"), 1) << LogTail();
    // One CONNECT per refused login: the broker's refusal is the only one it
    // sent, no MQTT 3.1 retry was refused for its client id.
    EXPECT_EQ(CountLog("MQTT connnect failured[connection refused: not authorised]"), 1) << LogTail();
    EXPECT_EQ(CountLog("identifier rejected"), 0) << LogTail();
    const std::string brokerLog = broker->Log();
    EXPECT_EQ(Occurrences(brokerLog, "Sending CONNACK to 127.0.0.1 (0, 5)"), 1) << brokerLog;
    EXPECT_EQ(Occurrences(brokerLog, "Sending CONNACK to 127.0.0.1 (0, 2)"), 0) << brokerLog;
    EXPECT_EQ(ConfigRequests(), 2);
    EXPECT_EQ(CountLog("MQTT connect success"), 2);
    EXPECT_EQ(CountLog(newPassword), 0) << "secrets never reach the log";
    EXPECT_TRUE(daemon.Running());
}

}  // namespace
}  // namespace vantor
