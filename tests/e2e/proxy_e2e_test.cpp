// test-links: vantor_test_support nlohmann_json::nlohmann_json
// Proxies, end to end with the real binary: the broker connection never goes
// through the environment's HTTP proxy, while the platform's requests go
// through it, or through the one baseconfig.json names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/forwardProxy.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;

class Proxies : public PlatformDaemonFixture {
protected:
    void SetUp() override {
        PlatformDaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(proxy.Start());
    }
    std::string ConfigRequest() const {
        return "GET " + http.Url(std::string("/platform/auth/getMqttConfig?edgeNo=vantor_") + kE2eMacUpper) +
               " HTTP/1.1";
    }
    int Count(const std::string &prefix) const {
        int n = 0;
        for (const auto &r : proxy.Requests()) n += r.rfind(prefix, 0) == 0;
        return n;
    }
    ForwardProxy proxy;
};

TEST_F(Proxies, TheEnvironmentsProxyCarriesPlatformRequestsButNotTheBroker) {
    extraEnv["http_proxy"] = proxy.Url();
    extraEnv["https_proxy"] = proxy.Url();
    ASSERT_TRUE(StartConnected("vantor")) << LogTail();
    EXPECT_GE(Count(ConfigRequest()), 1) << "the platform request went around the proxy";
    EXPECT_EQ(Count("CONNECT"), 0) << "the broker connection went to the proxy";
    EXPECT_EQ(CountLog("MQTT connect success"), 1);
}

TEST_F(Proxies, TheConfiguredProxyWinsAndItsPasswordStaysOutOfTheLog) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(FreeTcpPort());
    extraEnv["http_proxy"] = dead;
    extraEnv["all_proxy"] = dead;
    const std::string configured = "http://fleet:Pr0xyPa55@127.0.0.1:" + std::to_string(proxy.Port());
    ASSERT_TRUE(StartConnected("vantor", R"(,"proxy":")" + configured + "\"")) << LogTail();
    EXPECT_GE(Count(ConfigRequest()), 1);
    EXPECT_EQ(proxy.Authorizations().front(), "Basic ZmxlZXQ6UHIweHlQYTU1");
    EXPECT_EQ(CountLog("Pr0xyPa55"), 0);
    EXPECT_EQ(CountLog("go through the proxy http://***@127.0.0.1:" + std::to_string(proxy.Port())), 1);
    EXPECT_EQ(Count("CONNECT"), 0);
}

}  // namespace
}  // namespace vantor
