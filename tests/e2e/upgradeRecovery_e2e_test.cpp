// test-links: vantor_test_support nlohmann_json::nlohmann_json
// What an upgrade of the HVAC application must not get wrong besides a power
// cut: resets during its probation are no crashes, a version record that
// cannot be written switches nothing, and a type the device does not install
// is refused before anything is touched.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "upgradeCut.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;

class UpgradeRecovery : public UpgradeCut {
protected:
    void TearDown() override {
        if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
        UpgradeCut::TearDown();
    }
    std::string mounted;
};

// Two resets of a healthy release during its window: the platform's stops, not
// crashes; the release stays and is judged healthy.
TEST_F(UpgradeRecovery, ResetsDuringProbationRollNothingBack) {
    StartOnV1(R"(,"probationSeconds":40)");
    ASSERT_TRUE(Send("/upgrade", Command(Package(App::Up))));
    ASSERT_TRUE(WaitFor([&] { return RecordState() == "probation" && Running("v2"); }, 60s)) << LogTail(30);
    BrokerSubscriber resets(*broker, Topic("/reset/reply"));
    ASSERT_TRUE(resets.WaitReady());
    for (std::size_t i = 1; i <= 2; ++i) {
        ASSERT_TRUE(Send("/reset", R"({"messageId":"r)" + std::to_string(i) + R"(","softwareType":"hvac"})"));
        ASSERT_TRUE(resets.WaitForMessages(i, 20s)) << LogTail();
        EXPECT_EQ(json::parse(resets.Messages()[i - 1].payload)["retCode"], 0);
        ASSERT_TRUE(WaitFor([&] { return !Running("v2"); }, 10s));
        ASSERT_TRUE(WaitFor([&] { return Running("v2"); }, 25s)) << "the keeper starts it again\n"
                                                                 << LogTail();
    }
    json verdict = OnlyVerdict(120s);
    EXPECT_EQ(verdict.value("state", ""), "healthy") << verdict.dump();
    EXPECT_EQ(Version(), "v2\n");
    EXPECT_TRUE(Running("v2"));
}

// The version record cannot be replaced (a file mounted over it: its rename
// fails as on a full disk): the upgrade fails before the switch is reported,
// and v1 is what runs, files and all.
TEST_F(UpgradeRecovery, AVersionRecordThatCannotBeWrittenSwitchesNothing) {
    TempDir keys("vantor-keys");
    ASSERT_TRUE(MakeUpgradeKey(keys.Path(), install.WorkDir() + "/upgrade.pub"));
    const std::string versions = install.WorkDir() + "/installedVersions.json";
    WriteFile(versions, R"({"hvac":"1.0"})");
    WriteFile(keys / "versions", R"({"hvac":"1.0"})");
    ASSERT_EQ(::mount((keys / "versions").c_str(), versions.c_str(), nullptr, MS_BIND, nullptr), 0)
        << "mount: " << std::strerror(errno);
    mounted = versions;
    StartOnV1(R"(,"upgradePublicKey":"upgrade.pub")");
    const std::string config = ReadFile(install.WorkDir() + "/baseconfig.json");
    const std::string url = Package(App::Up);
    const std::string sha =
        Shell("sha256sum '" + http.Root() + "/v2.zip' | cut -d' ' -f1 | tr -d '\\n'").output;
    const std::string manifest = json{{"sha256", sha}, {"softwareType", "hvac"}, {"version", "2.0"}}.dump();
    WriteFile(keys / "manifest", manifest);
    const std::string sig = Shell("openssl dgst -sha256 -sign " + (keys / "key.pem") + " " +
                                  (keys / "manifest") + " | base64 -w0")
                                .output;
    json cmd = {{"messageId", "u1"},
                {"softwareType", "hvac"},
                {"software", url},
                {"manifest", manifest},
                {"signature", sig}};
    auto reports = RunUpgrade(cmd.dump(), 60s);
    ASSERT_FALSE(reports.empty());
    const json last = reports.back();
    EXPECT_EQ(last["retCode"], -9) << last.dump();
    EXPECT_EQ(last["stage"], "reset");
    EXPECT_TRUE(last["retMsg"].get<std::string>().starts_with("record installed version: ")) << last.dump();
    EXPECT_NE(last["retMsg"].get<std::string>().find("the application was put back"), std::string::npos);
    for (const auto &r : reports) {
        EXPECT_FALSE(r["stage"] == "reset" && r["detail"] == "success") << "the switch was reported";
    }
    EXPECT_TRUE(WaitFor([&] { return Running("v1"); }, 25s)) << LogTail(30);
    EXPECT_EQ(Version(), "v1\n");
    EXPECT_EQ(ReadFile(install.HvacDir() + "/start.sh").find("v2"), std::string::npos);
    EXPECT_EQ(ReadFile(install.WorkDir() + "/baseconfig.json"), config);
    EXPECT_EQ(ReadFile(versions), R"({"hvac":"1.0"})");
    EXPECT_EQ(RecordState(), "failed");
    std::this_thread::sleep_for(11s);
    EXPECT_TRUE(Of(*health).empty()) << "its failure report is its verdict";
}

TEST_F(UpgradeRecovery, ATypeTheDeviceDoesNotInstallIsRefusedBeforeAnythingIsTouched) {
    ASSERT_TRUE(StartConnected("vantor"));
    const std::string url = Package(App::Up);
    auto reports = RunUpgrade(R"({"messageId":"t1","softwareType":"hcav","software":")" + url + "\"}", 30s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["retCode"], -7);
    EXPECT_EQ(reports[0]["stage"], "download");
    EXPECT_EQ(reports[0]["retMsg"], R"(unknown softwareType "hcav": only "hvac" and "vantor" are installed)");
    EXPECT_EQ(reports[0]["detail"], reports[0]["retMsg"]);
    for (const auto &r : http.Requests()) EXPECT_EQ(r.find("/v2.zip"), std::string::npos) << r;
    EXPECT_FALSE(Exists(install.WorkDir() + "/download"));
    EXPECT_FALSE(Exists(install.WorkDir() + "/upgrade.json"));
    EXPECT_EQ(CountLog("ready.sh"), 0);
}

}  // namespace
}  // namespace vantor
