// test-links: vantor_test_support nlohmann_json::nlohmann_json
// The retained status end to end: the real daemon, a real mosquitto, a real
// signed upgrade. The status follows the announcement after a connection,
// a subscriber that joins later finds it, it moves with the upgrade and only
// then, and the will (or a clean stop) leaves "online": false in its place.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/daemon.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

const std::set<std::string> kStatusKeys = {"daemonVersion", "diskFree",  "installedVersion", "ip",
                                           "lastVerdict",   "mac",       "online",           "probationLeft",
                                           "softwareType",  "timestamp", "upgradeMessageId", "upgradeState",
                                           "uptime"};

class DeviceStatus : public PlatformDaemonFixture {
protected:
    void SetUp() override {
        PlatformDaemonFixture::SetUp();
        if (IsSkipped()) return;
        // Everything the device publishes, from before it connects.
        all = std::make_unique<BrokerSubscriber>(*broker, Topic("/#"), 1);
        ASSERT_TRUE(all->WaitReady());
    }

    std::vector<BrokerSubscriber::Message> Statuses() const {
        std::vector<BrokerSubscriber::Message> out;
        for (const auto &m : all->Messages()) {
            if (m.topic == Topic("/status")) out.push_back(m);
        }
        return out;
    }
    // What a subscriber that joins now is given (the retained status), or "".
    std::string Retained() const {
        BrokerSubscriber late(*broker, Topic("/status"), 1);
        EXPECT_TRUE(late.WaitReady());
        if (!late.WaitForMessages(1, 5s)) return "";
        const auto m = late.Messages().front();
        EXPECT_TRUE(m.retained);
        return m.payload;
    }
    // Waits for a status for which `want` holds, on the subscriber that saw them all.
    std::optional<json> WaitStatus(const std::function<bool(const json &)> &want,
                                   std::chrono::seconds within) {
        std::optional<json> found;
        WaitFor(
            [&] {
                for (const auto &m : Statuses()) {
                    json j = json::parse(m.payload);
                    if (want(j)) {
                        found = j;
                        return true;
                    }
                }
                return false;
            },
            within, 100ms);
        return found;
    }

    std::unique_ptr<BrokerSubscriber> all;
};

TEST_F(DeviceStatus, FollowsTheAnnouncementIsRetainedAndMovesWithAnUpgrade) {
    TempDir keys("vantor-keys");
    ASSERT_TRUE(MakeUpgradeKey(keys.Path(), install.WorkDir() + "/upgrade.pub"));
    ASSERT_TRUE(StartConnected("vantor", R"(,"upgradePublicKey":"upgrade.pub","probationSeconds":0)"))
        << LogTail();

    // The device's first two publications: the announcement, then the status.
    ASSERT_TRUE(all->WaitForMessages(2, 10s)) << LogTail();
    const auto first = all->Messages();
    EXPECT_EQ(first[0].topic, Topic("/software/reply"));
    ASSERT_EQ(first[1].topic, Topic("/status"));
    // (Live subscribers get it without the retain flag; a late one, below, with it.)
    EXPECT_EQ(first[1].qos, 1);
    std::cout << "status as published: " << first[1].payload << "\n";
    json status = json::parse(first[1].payload);
    std::set<std::string> keys_;
    for (const auto &[k, v] : status.items()) keys_.insert(k);
    EXPECT_EQ(keys_, kStatusKeys);
    const std::string version = Shell(TargetCommandLine(install.Binary()) + " --version").output;
    EXPECT_EQ("Vantor " + status["daemonVersion"].get<std::string>() + "\n", version);
    EXPECT_EQ(status["mac"], kE2eMacUpper);
    EXPECT_EQ(status["ip"], kE2eIp);
    EXPECT_EQ(status["online"], true);
    EXPECT_EQ(status["softwareType"], "vantor");
    EXPECT_EQ(status["installedVersion"], "");
    EXPECT_EQ(status["upgradeState"], "");
    EXPECT_EQ(status["upgradeMessageId"], "");
    EXPECT_EQ(status["lastVerdict"], "");
    EXPECT_EQ(status["probationLeft"], 0);
    EXPECT_GT(status["diskFree"].get<std::int64_t>(), 0);
    EXPECT_GE(status["uptime"].get<std::int64_t>(), 0);
    EXPECT_EQ(Retained(), first[1].payload) << "a subscriber that joins later is given it";

    // A signed upgrade to hvac 1.0: the type, its installed version and the record move.
    const std::string pkg = http.Root() + "/p.zip";
    ASSERT_TRUE(MakeZipPackage(pkg, {{"ready.sh", "#!/bin/sh\nexit 0\n", 0755}}));
    const std::string sha = Shell("sha256sum '" + pkg + "' | cut -d' ' -f1 | tr -d '\\n'").output;
    const std::string manifest = json{{"sha256", sha}, {"softwareType", "hvac"}, {"version", "1.0"}}.dump();
    WriteFile(keys / "manifest", manifest);
    const std::string sig = Shell("openssl dgst -sha256 -sign " + (keys / "key.pem") + " " +
                                  (keys / "manifest") + " | base64 -w0")
                                .output;
    const json cmd = {{"messageId", "u1"},
                      {"softwareType", "hvac"},
                      {"software", http.Url("/p.zip")},
                      {"manifest", manifest},
                      {"signature", sig}};
    auto progress = RunUpgrade(cmd.dump(), 60s);
    ASSERT_FALSE(progress.empty());
    ASSERT_EQ(progress.back()["detail"], "success") << progress.back().dump();

    auto healthy = WaitStatus([](const json &j) { return j["lastVerdict"] == "healthy"; }, 30s);
    ASSERT_TRUE(healthy) << LogTail(40);
    EXPECT_EQ((*healthy)["upgradeState"], "healthy");
    EXPECT_EQ((*healthy)["upgradeMessageId"], "u1");
    EXPECT_EQ((*healthy)["softwareType"], "hvac");
    EXPECT_EQ((*healthy)["installedVersion"], "1.0");
    EXPECT_EQ((*healthy)["probationLeft"], 0);

    // Then nothing more while nothing changes: not once per keeper pass (10 s).
    const size_t settled = Statuses().size();
    std::this_thread::sleep_for(12s);
    const auto statuses = Statuses();
    EXPECT_EQ(statuses.size(), settled);
    // Every status published differs from the one before it in what it says.
    for (size_t i = 1; i < statuses.size(); ++i) {
        json a = json::parse(statuses[i - 1].payload), b = json::parse(statuses[i].payload);
        for (auto *j : {&a, &b}) {
            for (const char *moving : {"timestamp", "uptime", "diskFree", "probationLeft"}) j->erase(moving);
        }
        EXPECT_NE(a, b) << "status " << i << " repeats " << statuses[i].payload;
    }
    EXPECT_EQ(json::parse(Retained()), *healthy);
}

// How the device goes silent: dead (its sockets closed with it), or hung with
// its connection left open, as behind a cut link.
class DeviceGone : public DeviceStatus, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceGone, TheWillSaysOffline) {
    const bool hung = GetParam();
    ASSERT_TRUE(StartConnected("vantor")) << LogTail();
    ASSERT_TRUE(WaitStatus([](const json &j) { return j["online"] == true; }, 10s)) << LogTail();
    if (hung) {
        const pid_t pid = daemon.ProgramPid();
        ASSERT_GT(pid, 1);
        ::kill(pid, SIGSTOP);
    } else {
        daemon.Kill();  // the daemon's PID namespace, all at once: a power cut
    }
    // The broker publishes the will once it notices: at once for a closed
    // socket, after one and a half keep-alives (45 s) for a silent one.
    auto offline = WaitStatus([](const json &j) { return j["online"] == false; }, 60s);
    ASSERT_TRUE(offline) << broker->Log();
    const std::string want = std::string(R"({"mac":")") + kE2eMacUpper + R"(","online":false})";
    EXPECT_EQ(offline->dump(), want);
    EXPECT_EQ(Retained(), want);
    daemon.Kill();
}

INSTANTIATE_TEST_SUITE_P(Ways, DeviceGone, ::testing::Values(false, true),
                         [](const auto &param) { return param.param ? "Hung" : "Killed"; });

TEST_F(DeviceStatus, ACleanStopSaysOfflineItself) {
    ASSERT_TRUE(StartConnected("vantor")) << LogTail();
    ASSERT_TRUE(WaitStatus([](const json &j) { return j["online"] == true; }, 10s)) << LogTail();
    const pid_t pid = daemon.ProgramPid();
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return DaemonStatus().has_value() || !daemon.Running(); }, 10s));
    EXPECT_EQ(Retained(), std::string(R"({"mac":")") + kE2eMacUpper + R"(","online":false})");
}

TEST_F(DeviceStatus, StatusTopicFalsePublishesNothingThereNotEvenAWill) {
    ASSERT_TRUE(StartConnected("vantor", R"(,"statusTopic":false)")) << LogTail();
    std::this_thread::sleep_for(3s);
    daemon.Kill();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(Statuses().empty()) << Statuses().front().payload;
    EXPECT_EQ(all->Messages().size(), 1u) << "the announcement alone";
    EXPECT_EQ(CountLog("[PUBLISH]" + Topic("/status")), 0);
}

}  // namespace
}  // namespace vantor
