// test-links: vantor_test_support nlohmann_json::nlohmann_json
// Probation end to end: the real daemon upgrades its HVAC application from a
// real package whose ready.sh installs the new one, the keeper watches it, and
// the verdict arrives on the health topic through a real mosquitto.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;
namespace fs = std::filesystem;

int CountLines(const std::string &file, const std::string &line) {
    int n = 0;
    for (const auto &l : ReadLines(file)) n += l == line;
    return n;
}

// How an application's start script behaves.
enum class App {
    Up,         // starts a process that stays up
    Crash,      // starts one that exits at once, every time
    CrashOnce,  // exits at its first start only
};

class Probation : public PlatformDaemonFixture {
protected:
    void SetUp() override {
        PlatformDaemonFixture::SetUp();
        if (IsSkipped()) return;
        WriteApp(install.HvacDir(), "v1", App::Up);
    }
    void TearDown() override {
        PlatformDaemonFixture::TearDown();
        Shell("pkill -f 'Brevane " + install.Root() + "'");
    }

    // The application's scripts and its version file in `dir`. Its process holds
    // "Brevane", the install root and the version, so a test finds only its own.
    void WriteApp(const std::string &dir, const std::string &version, App app) {
        const std::string process = "Brevane " + install.Root() + " " + version;
        const std::string up =
            "sh -c 'while :; do sleep 1; done' " + process + " </dev/null >/dev/null 2>&1 &";
        const std::string crash = "sh -c 'exit 1' " + process + " </dev/null >/dev/null 2>&1 &";
        const std::string once = install.Root() + "/crashed-once";
        std::string start;
        switch (app) {
            case App::Up:
                start = up;
                break;
            case App::Crash:
                start = crash;
                break;
            case App::CrashOnce:
                start =
                    "if [ -e '" + once + "' ]; then " + up + " else touch '" + once + "'; " + crash + " fi";
                break;
        }
        fs::create_directories(dir);
        WriteFile(dir + "/start.sh",
                  "#!/bin/sh\necho start " + version + " >> '" + Calls() + "'\n" + start + "\n", 0755);
        WriteFile(
            dir + "/stop.sh",
            "#!/bin/sh\necho stop >> '" + Calls() + "'\npkill -f 'Brevane " + install.Root() + "' || true\n",
            0755);
        WriteFile(dir + "/version", version + "\n");
    }
    // A package whose ready.sh puts application `version` in place of ../hvac's files.
    std::string Package(const std::string &version, App app) {
        TempDir src("vantor-app");
        WriteApp(src.Path(), version, app);
        const std::string name = version + ".zip";
        EXPECT_TRUE(
            MakeZipPackage(http.Root() + "/" + name,
                           {{"ready.sh", "#!/bin/sh\ncp \"$(dirname \"$0\")\"/app/* ../hvac/\n", 0755},
                            {"app/start.sh", ReadFile(src / "start.sh"), 0755},
                            {"app/stop.sh", ReadFile(src / "stop.sh"), 0755},
                            {"app/version", ReadFile(src / "version")}}));
        return http.Url("/" + name);
    }
    static std::string Upgrade(const std::string &url) {
        return R"({"messageId":"u1","softwareType":"hvac","software":")" + url + "\"}";
    }
    std::string Calls() const { return install.Root() + "/hvac-calls"; }
    bool Running(const std::string &version) const {
        return Shell("ps -eo args | grep -F 'Brevane " + install.Root() + " " + version + "' | grep -v grep")
                   .status == 0;
    }
    std::string Version() const { return ReadFile(install.HvacDir() + "/version"); }
    bool SnapshotLeft() const { return Exists(install.WorkDir() + "/download/rollback"); }
    // The saved record still holds the upgrade on probation (not a verdict).
    bool ProbationLeft() const {
        return ReadFile(install.WorkDir() + "/upgrade.json").find(R"("state":"probation")") !=
               std::string::npos;
    }

    // Starts the device on v1 with `probation` and waits until v1 runs.
    void StartOnV1(const std::string &probation = "") {
        ASSERT_TRUE(StartConnected("hvac", probation)) << LogTail();
        ASSERT_TRUE(WaitFor([&] { return Running("v1"); }, 20s)) << LogTail();
        health = std::make_unique<BrokerSubscriber>(*broker, Topic("/upgrade/health"));
        ASSERT_TRUE(health->WaitReady());
    }
    // Upgrades to `url` and waits for the verdict.
    json UpgradeAndJudge(const std::string &url, std::chrono::seconds verdictWithin) {
        auto progress = RunUpgrade(Upgrade(url), 60s);
        EXPECT_FALSE(progress.empty());
        if (progress.empty()) return json();
        EXPECT_EQ(progress.back()["detail"], "success") << progress.back().dump();
        if (!health->WaitForMessages(1, verdictWithin)) {
            ADD_FAILURE() << "no verdict\n" << LogTail(40);
            return json();
        }
        return json::parse(health->Messages()[0].payload);
    }
    static json Verdict(int code, const std::string &state, const json &got) {
        json want = {{"retCode", code},        {"retMsg", got.value("retMsg", "")},
                     {"messageId", "u1"},      {"timestamp", got.value("timestamp", "")},
                     {"softwareType", "hvac"}, {"state", state}};
        return want;
    }

    std::unique_ptr<BrokerSubscriber> health;
};

TEST_F(Probation, AnApplicationThatStaysUpIsHealthyAndNothingIsLeftBehind) {
    StartOnV1(R"(,"probationSeconds":1)");
    json verdict = UpgradeAndJudge(Package("v2", App::Up), 60s);
    EXPECT_EQ(verdict, Verdict(0, "healthy", verdict)) << verdict.dump();
    EXPECT_EQ(verdict["retMsg"], "");
    EXPECT_TRUE(Running("v2"));
    EXPECT_FALSE(Running("v1"));
    EXPECT_FALSE(SnapshotLeft());
    EXPECT_FALSE(ProbationLeft());
}

TEST_F(Probation, ACrashAtStartIsRolledBackToTheOldApplicationAndConfiguration) {
    StartOnV1();  // the default probation of 120 s
    const std::string before = ReadFile(install.WorkDir() + "/baseconfig.json");
    // Within the window and one pass; the crash loop is seen at the third pass.
    json verdict = UpgradeAndJudge(Package("v2", App::Crash), 130s);
    EXPECT_EQ(verdict, Verdict(-10, "rolled-back", verdict)) << verdict.dump();
    EXPECT_NE(verdict["retMsg"].get<std::string>().find("the application stopped again after 2 starts"),
              std::string::npos)
        << verdict.dump();
    EXPECT_TRUE(WaitFor([&] { return Running("v1"); }, 20s))
        << "the keeper did not start the old application";
    EXPECT_EQ(Version(), "v1\n");
    EXPECT_EQ(ReadFile(install.WorkDir() + "/baseconfig.json"), before) << "byte for byte";
    EXPECT_FALSE(SnapshotLeft());
    EXPECT_FALSE(ProbationLeft());
    EXPECT_EQ(CountLog("level=error msg=\"probation of upgrade u1 failured, exception->"), 1) << LogTail();
    // Nothing holds the next upgrade back any more.
    auto next = RunUpgrade(Upgrade(Package("v3", App::Up)), 60s);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back()["detail"], "success") << next.back().dump();
}

TEST_F(Probation, AnApplicationThatCrashesOnlyAtItsFirstStartIsHealthy) {
    StartOnV1(R"(,"probationSeconds":1)");
    json verdict = UpgradeAndJudge(Package("v2", App::CrashOnce), 60s);
    EXPECT_EQ(verdict, Verdict(0, "healthy", verdict)) << verdict.dump();
    EXPECT_TRUE(Running("v2"));
    EXPECT_EQ(CountLines(Calls(), "start v2"), 2);
}

// The device goes down with its application half-way through the window and
// comes back: the probation goes on and gives its verdict after the restart.
TEST_F(Probation, ARestartDuringProbationGivesTheVerdictAfterIt) {
    StartOnV1(R"(,"probationSeconds":30)");
    auto progress = RunUpgrade(Upgrade(Package("v2", App::Up)), 60s);
    ASSERT_FALSE(progress.empty());
    ASSERT_TRUE(WaitFor([&] { return Running("v2"); }, 20s)) << LogTail();
    daemon.Stop();  // its PID namespace, the application with it
    ASSERT_FALSE(Running("v2"));
    ASSERT_TRUE(ProbationLeft());
    EXPECT_TRUE(health->Messages().empty());
    ASSERT_TRUE(StartDaemon());
    ASSERT_TRUE(health->WaitForMessages(1, 60s)) << LogTail(40);
    json verdict = json::parse(health->Messages()[0].payload);
    EXPECT_EQ(verdict, Verdict(0, "healthy", verdict)) << verdict.dump();
    EXPECT_TRUE(Running("v2"));
    EXPECT_FALSE(ProbationLeft());
}

// No room for the copy: one error line, the upgrade goes on as it always did,
// and a crashing release then has no way back.
class ProbationWithoutRoom : public Probation {
protected:
    void SetUp() override {
        Probation::SetUp();
        if (IsSkipped()) return;
        // The install directory on a file system with room for the daemon and a
        // little more, and an application too large to copy beside it.
        const auto size = fs::file_size(install.Binary()) + 4 * 1024 * 1024;
        const std::string options = "size=" + std::to_string(size);
        ASSERT_EQ(::mount("tmpfs", install.WorkDir().c_str(), "tmpfs", 0, options.c_str()), 0)
            << "mount: " << std::strerror(errno);
        mounted = true;
        fs::copy_file(DaemonBinary(), install.Binary());
        fs::permissions(install.Binary(), fs::perms(0755));
        ASSERT_EQ(Shell("head -c 8000000 /dev/zero > '" + install.HvacDir() + "/data'").status, 0);
    }
    void TearDown() override {
        Probation::TearDown();
        if (mounted) ::umount2(install.WorkDir().c_str(), MNT_DETACH);
    }
    bool mounted = false;
};

TEST_F(ProbationWithoutRoom, TheUpgradeGoesOnWithoutAWayBack) {
    // No reserve: the package itself must fit, the copy of the application not.
    StartOnV1(R"(,"probationSeconds":1,"diskReserve":0)");
    json verdict = UpgradeAndJudge(Package("v2", App::Crash), 60s);
    EXPECT_EQ(CountLog("level=error msg=\"snapshot of the application failured, exception->"), 1)
        << LogTail();
    EXPECT_EQ(verdict, Verdict(-11, "rollback-failed", verdict)) << verdict.dump();
    EXPECT_NE(verdict["retMsg"].get<std::string>().find("no snapshot to roll back to"), std::string::npos)
        << verdict.dump();
    EXPECT_EQ(Version(), "v2\n") << "nothing was rolled back";
    EXPECT_EQ(json::parse(ReadFile(install.WorkDir() + "/baseconfig.json"))["softwareType"], "hvac");
    EXPECT_FALSE(SnapshotLeft());
    EXPECT_TRUE(WaitFor([&] { return CountLines(Calls(), "start v2") >= 3; }, 15s))
        << "the keeper goes on starting what is there";
}

}  // namespace
}  // namespace vantor
