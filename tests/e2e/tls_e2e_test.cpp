// A fleet on a private CA: the real daemon reaches a platform served over HTTPS
// and a mosquitto that asks every client for a certificate, both certified by a
// CA the system does not know. The device trusts it through "caFile" and
// presents "certFile"/"keyFile".
#include <gtest/gtest.h>

#include "support/broker.hpp"
#include "support/daemon.hpp"
#include "support/httpServer.hpp"
#include "support/testPki.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;

class PrivatePki : public DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped()) return;
        std::string why;
        ASSERT_TRUE(pki.Make(&why)) << why;
        broker = std::make_unique<Broker>(
            Broker::Options{.tls = true, .websockets = Broker::WebSocketsSupported(), .users = {}});
        broker->UseTls(pki.ServerCert(), pki.ServerKey(), pki.CaFile());
        ASSERT_TRUE(broker->Start(&why)) << why;
        http.UseTls(pki.ServerCert(), pki.ServerKey());
        ASSERT_TRUE(http.Start());
        HandOut("ssl://127.0.0.1", broker->TlsPort());
        http.SetRoute("/platform/auth/getCurrentTs",
                      {.body = R"({"code":0,"msg":"","data":"203903011015309"})"});
        // The plain listener: the test's own view of what the device publishes.
        announcements = std::make_unique<BrokerSubscriber>(
            *broker, std::string("ostrellaiot/edge/") + kE2eMacUpper + "/software/reply");
        ASSERT_TRUE(announcements->WaitReady());
    }

    // The broker address the platform hands out.
    void HandOut(const std::string &serverUrl, int port) {
        http.SetRoute(std::string("/platform/auth/getMqttConfig?edgeNo=vantor_") + kE2eMacUpper,
                      {.body = R"({"code":0,"msg":"","data":{"ts":"1765000000","secret":"s3cret",)"
                               R"("serverUrl":")" +
                               serverUrl + R"(","port":")" + std::to_string(port) + R"(","expands":{}}})"});
    }

    // Starts the daemon with these members added to its baseconfig.json.
    bool Start(const std::string &tlsJson) {
        install.WriteConfig(R"({"domain":")" + http.BaseUrl() + R"(","softwareType":"vantor","mqttSalt":")" +
                            kE2eSalt + "\"," + tlsJson + "}");
        return StartDaemon();
    }

    TestPki pki;
    std::unique_ptr<Broker> broker;
    HttpServer http;
    std::unique_ptr<BrokerSubscriber> announcements;
};

TEST_F(PrivatePki, ConnectsAndAnnouncesWithItsCertificate) {
    ASSERT_TRUE(Start(R"("caFile":")" + pki.CaFile() + R"(","certFile":")" + pki.ClientCert() +
                      R"(","keyFile":")" + pki.ClientKey() + "\""));
    ASSERT_TRUE(announcements->WaitForMessages(1, 25s)) << "no announcement\n" << broker->Log();
    EXPECT_EQ(CountLog("MQTT connect success"), 1);
    EXPECT_EQ(CountLog("read tls file failured"), 0);
    // The broker saw the device's certificate.
    EXPECT_NE(broker->Log().find("mqttedge_vantor_"), std::string::npos);
}

TEST_F(PrivatePki, ConnectsOverWssWithItsCertificate) {
    if (!Broker::WebSocketsSupported()) GTEST_SKIP() << "this mosquitto has no WebSocket listeners";
    HandOut("wss://127.0.0.1", broker->WssPort());
    ASSERT_TRUE(Start(R"("caFile":")" + pki.CaFile() + R"(","certFile":")" + pki.ClientCert() +
                      R"(","keyFile":")" + pki.ClientKey() + "\""));
    ASSERT_TRUE(announcements->WaitForMessages(1, 25s)) << "no announcement\n" << broker->Log();
}

TEST_F(PrivatePki, TheSystemRootsStayTrustedBesideTheCaFile) {
    // The test CA stands in the "system" directory of roots; caFile names another
    // CA altogether, and one file holds the device's certificate and key.
    TempDir roots("vantor-system-roots");
    auto r = Shell("cp " + ShellQuote(pki.CaFile()) + " " + ShellQuote(roots / "ca.pem") +
                   " && openssl rehash " + ShellQuote(roots.Path()) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    extraEnv["SSL_CERT_DIR"] = roots.Path();
    ASSERT_TRUE(
        Start(R"("caFile":")" + pki.Dir() + R"(/stranger-ca.crt","certFile":")" + pki.ClientPem() + "\""));
    ASSERT_TRUE(announcements->WaitForMessages(1, 25s)) << "no announcement\n" << broker->Log();
}

TEST_F(PrivatePki, WithoutACertificateTheBrokerRefuses) {
    ASSERT_TRUE(Start(R"("caFile":")" + pki.CaFile() + "\""));
    // The platform answered (its server asks for no certificate); the broker did not let it in.
    // The library reports the broker's alert only as a failed connection: with TLS
    // 1.3 it may come after the handshake, and which of the library's two texts
    // it gets depends on whether the CONNECT went out first.
    ASSERT_TRUE(WaitForLog("MQTT connnect failured[TCP", 1, 40s)) << LogTail();
    EXPECT_EQ(CountLog("MQTT connnect failured[TCP/TLS connect failure]") +
                  CountLog("MQTT connnect failured[TCP connect completion failure]"),
              CountLog("MQTT connnect failured["))
        << LogTail();
    EXPECT_FALSE(http.Requests().empty());
    EXPECT_EQ(CountLog("MQTT connect success"), 0);
    EXPECT_TRUE(announcements->Messages().empty());
    EXPECT_NE(broker->Log().find("peer did not return a certificate"), std::string::npos) << broker->Log();
}

TEST_F(PrivatePki, AnUnreadableCaFileIsOneLineAndNoConnection) {
    const std::string missing = install.WorkDir() + "/pki/ca.pem";
    ASSERT_TRUE(Start(R"("caFile":"pki/ca.pem","certFile":")" + pki.ClientCert() + R"(","keyFile":")" +
                      pki.ClientKey() + "\""));
    ASSERT_TRUE(WaitForLog("get mqtt config failured, exception->", 2, 25s)) << LogTail();
    EXPECT_EQ(
        CountLog("read tls file failured, exception->caFile " + missing + ": No such file or directory"), 1)
        << LogTail();
    EXPECT_EQ(CountLog("read tls file failured"), 1);
    // Nothing reached the platform, nothing the broker.
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_EQ(CountLog("MQTT connect"), 0);
    EXPECT_TRUE(announcements->Messages().empty());
}

}  // namespace
}  // namespace vantor
