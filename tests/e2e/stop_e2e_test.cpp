// test-links: vantor_test_support nlohmann_json::nlohmann_json
// The daemon stops cleanly on SIGTERM and SIGINT: the real binary says so in
// one line, disconnects from a real mosquitto (DISCONNECT on the wire), ends
// with status 0 within 5 s, and leaves the HVAC application running; an
// upgrade under way is abandoned with the configuration intact.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

class Stop : public PlatformDaemonFixture {
protected:
    void SetUp() override {
        PlatformDaemonFixture::SetUp();
        if (IsSkipped()) return;
        // Its namespace outlives the daemon, so the application it started can be seen after it.
        lastingNamespace = true;
        install.WriteHvacScript("start.sh", "sh -c 'while :; do sleep 1; done' Brevane '" + install.Root() +
                                                "' </dev/null >/dev/null 2>&1 &");
        install.WriteHvacScript("stop.sh", "echo stop >> '" + install.Root() + "/stopped'");
    }
    void TearDown() override {
        PlatformDaemonFixture::TearDown();
        Shell("pkill -f 'Brevane " + install.Root() + "'");
    }
    bool AppRunning() const {
        return Shell("ps -eo args | grep -F 'Brevane " + install.Root() + "' | grep -v grep").status == 0;
    }
    // Signals the daemon and gives the time until it ended, or none within 10 s.
    std::optional<std::chrono::milliseconds> Signal(int sig) {
        const pid_t pid = daemon.ProgramPid();
        EXPECT_GT(pid, 1);
        if (pid <= 1) return std::nullopt;
        const auto sent = std::chrono::steady_clock::now();
        ::kill(pid, sig);
        if (!WaitFor([&] { return DaemonStatus().has_value(); }, 10s, 20ms)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    }
    std::string ClientId() const { return std::string("mqttedge_vantor_") + kE2eMacUpper; }
};

TEST_F(Stop, TheStopSignalsDisconnectEndWithZeroAndLeaveTheApplication) {
    for (const auto &[sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(StartConnected("hvac")) << LogTail();
        ASSERT_TRUE(WaitFor([&] { return AppRunning(); }, 20s)) << LogTail();

        auto took = Signal(sig);
        ASSERT_TRUE(took.has_value()) << "still running 10 s after " << name << "\n" << LogTail();
        EXPECT_EQ(DaemonStatus(), 0);
        EXPECT_LT(*took, 5s);
        EXPECT_EQ(CountLog(std::string("msg=\"Vantor stopping on ") + name + "\""), 1) << LogTail();
        EXPECT_NE(broker->Log().find("Received DISCONNECT from " + ClientId()), std::string::npos)
            << broker->Log();
        EXPECT_TRUE(AppRunning()) << "the application goes on without the daemon";
        EXPECT_FALSE(Exists(install.Root() + "/stopped")) << "stop.sh was not run";

        daemon.Stop();  // the namespace, and the application with it
        ASSERT_TRUE(WaitFor([&] { return !AppRunning(); }, 10s));
        broker->Restart();
    }
}

// An upgrade inside its ready.sh when the signal comes: not waited for, and
// nothing of it switched; the next start takes the next upgrade as usual.
TEST_F(Stop, AnUpgradeUnderWayIsAbandonedWithTheConfigurationIntact) {
    ASSERT_TRUE(StartConnected("vantor")) << LogTail();
    const std::string config = ReadFile(install.WorkDir() + "/baseconfig.json");
    const std::string started = install.Root() + "/ready-started";
    ASSERT_TRUE(MakeZipPackage(http.Root() + "/slow.zip",
                               {{"ready.sh", "#!/bin/sh\ntouch '" + started + "'\nsleep 60\n", 0755}}));
    ASSERT_TRUE(MakeZipPackage(http.Root() + "/quick.zip", {{"ready.sh", "#!/bin/sh\nexit 0\n", 0755}}));
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"u1","softwareType":"hvac","software":")" +
                                     http.Url("/slow.zip") + "\"}"));
    ASSERT_TRUE(WaitFor([&] { return Exists(started); }, 20s)) << LogTail();

    auto took = Signal(SIGTERM);
    ASSERT_TRUE(took.has_value()) << LogTail();
    EXPECT_EQ(DaemonStatus(), 0);
    EXPECT_LT(*took, 5s);
    EXPECT_EQ(ReadFile(install.WorkDir() + "/baseconfig.json"), config) << "nothing was switched";
    EXPECT_EQ(json::parse(ReadFile(install.WorkDir() + "/upgrade.json"))["state"], "ready")
        << "saved before ready.sh ran";
    Shell("pkill -f '" + started + "'");

    daemon.Stop();
    announcements = std::make_unique<BrokerSubscriber>(*broker, Topic("/software/reply"));
    ASSERT_TRUE(announcements->WaitReady());
    ASSERT_TRUE(StartDaemon());
    ASSERT_TRUE(announcements->WaitForMessages(1, 25s)) << LogTail();
    auto progress = RunUpgrade(
        R"({"messageId":"u2","softwareType":"hvac","software":")" + http.Url("/quick.zip") + "\"}", 60s);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["detail"], "success") << progress.back().dump();
    EXPECT_FALSE(Exists(install.WorkDir() + "/download/rejected")) << "the area was emptied";
}

}  // namespace
}  // namespace vantor
