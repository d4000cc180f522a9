// The real daemon against RabbitMQ's MQTT plugin instead of mosquitto: it logs in
// with its derived credentials (a user name with colons), announces itself,
// answers the software-info command, and announces itself again once the broker
// has restarted. One node serves the whole suite: RabbitMQ boots slowly.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "support/broker.hpp"
#include "support/daemon.hpp"
#include "support/httpServer.hpp"
#include "support/rabbitBroker.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;

constexpr const char *kSecret = "s3cret";
constexpr const char *kTs = "1765000000";

class RabbitMqE2E : public DaemonFixture {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // The node must live in the daemon's network namespace to share its loopback.
        if (!EnterE2eNamespace(&why)) {
            skip_ = "network namespace not available: " + why;
            return;
        }
        broker_ = std::make_unique<RabbitBroker>();
        if (!broker_->Start(&why)) {
            skip_ = "RabbitMQ cannot start, RabbitMQ end-to-end test skipped: " + why;
            broker_.reset();
            return;
        }
        password_ = DerivePasswordWithOpenssl(kSecret, kTs, kE2eSalt);
        if (!broker_->AddUser(std::string("vantor_") + kE2eMacUpper, password_, &why)) {
            setupFailure_ = why;
        }
    }

    static void TearDownTestSuite() { broker_.reset(); }

    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped()) return;
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(setupFailure_.empty()) << setupFailure_;
        ASSERT_TRUE(broker_->Start()) << "the node of an earlier test did not come back";
        ASSERT_TRUE(http.Start());
        http.SetRoute(std::string("/platform/auth/getMqttConfig?edgeNo=vantor_") + kE2eMacUpper,
                      {.body = std::string(R"({"code":0,"msg":"","data":{"ts":")") + kTs + R"(","secret":")" +
                               kSecret + R"(","serverUrl":"127.0.0.1","port":")" +
                               std::to_string(broker_->Port()) + R"(","expands":{}}})"});
        http.SetRoute("/platform/auth/getCurrentTs",
                      {.body = R"({"code":0,"msg":"","data":"203903011015309"})"});
        install.WriteConfig(R"({"domain":")" + http.BaseUrl() + R"(","softwareType":"vantor","mqttSalt":")" +
                            kE2eSalt + R"("})");
    }

    void TearDown() override {
        DaemonFixture::TearDown();
        if (HasFailure() && broker_) std::cerr << "--- RabbitMQ log ---\n" << broker_->Log() << "\n";
    }

    static std::string Topic(const std::string &suffix) {
        return std::string("ostrellaiot/edge/") + kE2eMacUpper + suffix;
    }

    static inline std::unique_ptr<RabbitBroker> broker_;
    static inline std::string password_;
    static inline std::string skip_;
    static inline std::string setupFailure_;
    HttpServer http;
};

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST_F(RabbitMqE2E, ConnectsAnnouncesAnswersAndComesBackAfterABrokerRestart) {
    // The broker checks logins: a wrong password for the device's user is refused.
    EXPECT_FALSE(BrokerPublish(broker_->Port(), Topic("/probe"), "x", 0, false,
                               std::string("vantor_") + kE2eMacUpper, "wrong"));

    BrokerSubscriber replies(broker_->Port(), Topic("/software/reply"));
    ASSERT_TRUE(replies.WaitReady()) << replies.Output();
    ASSERT_TRUE(StartDaemon());
    ASSERT_TRUE(replies.WaitForMessages(1, 40s)) << "no announcement through RabbitMQ\n" << replies.Output();
    auto announcement = replies.Messages()[0];
    EXPECT_TRUE(Contains(announcement.payload, R"("retCode":0,"retMsg":"","messageId":"",)"))
        << announcement.payload;
    EXPECT_TRUE(Contains(announcement.payload, R"("softwareType":"vantor","ip":"192.0.2.10"})"))
        << announcement.payload;

    // It logged in as itself: the user name keeps its colons.
    auto connections = broker_->Ctl("list_mqtt_connections client_id user --silent");
    EXPECT_TRUE(Contains(connections.output,
                         std::string("mqttedge_vantor_") + kE2eMacUpper + "\tvantor_" + kE2eMacUpper))
        << connections.output;

    ASSERT_TRUE(BrokerPublish(broker_->Port(), Topic("/software"), R"({"messageId":"via-rabbit-1"})"));
    ASSERT_TRUE(replies.WaitForMessages(2, 20s)) << "no answer to the info command";
    auto answer = replies.Messages()[1];
    EXPECT_TRUE(Contains(answer.payload, R"("retCode":0,"retMsg":"","messageId":"via-rabbit-1",)"))
        << answer.payload;
    EXPECT_TRUE(Contains(answer.payload, R"("softwareType":"vantor")")) << answer.payload;

    // The node stops and boots again on the same ports, with the login kept in its data.
    broker_->Stop();
    ASSERT_TRUE(WaitForLog("client lost, exception->", 1, 30s)) << LogTail();
    std::string why;
    ASSERT_TRUE(broker_->Start(&why)) << why;
    BrokerSubscriber again(broker_->Port(), Topic("/software/reply"));
    ASSERT_TRUE(again.WaitReady()) << again.Output();
    // The repair backs off while the node boots: 10, 20, 40 s windows after failures.
    ASSERT_TRUE(again.WaitForMessages(1, 120s)) << "no announcement after RabbitMQ came back\n" << LogTail();
    EXPECT_TRUE(Contains(again.Messages()[0].payload, R"("messageId":"",)")) << again.Messages()[0].payload;
    EXPECT_GE(CountLog("msg=\"re init mqtt client\""), 1);
    EXPECT_GE(CountLog("MQTT connect success"), 2);
    EXPECT_TRUE(daemon.Running());
}

}  // namespace
}  // namespace vantor
