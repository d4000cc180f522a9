// test-links: vantor_software
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "global/common.hpp"
#include "logger/logger.hpp"
#include "server/cmd/linuxProcess.hpp"
#include "server/software/softwareManage.hpp"
#include "server/software/upgradeSteps.hpp"
#include "support/httpServer.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"

namespace vantor {
namespace {

// A shell that answers from a script of results and records the commands.
class FakeShell final : public Shell {
public:
    Expected<std::string> Run(const std::string &cmd) override {
        std::lock_guard lock(mu);
        runs.push_back(cmd);
        if (startResults.empty()) return std::string();
        auto r = startResults.front();
        startResults.pop_front();
        if (r.empty()) return std::string();
        return MakeError(ErrorCode::Command, r);
    }
    Expected<std::string> FindPids(const std::string &kw) override {
        std::lock_guard lock(mu);
        lookups.push_back(kw);
        return pids;
    }
    std::mutex mu;
    std::vector<std::string> runs, lookups;
    std::deque<std::string> startResults;  // "" = success, else the error text
    Expected<std::string> pids = std::string();
};

// Replies go nowhere: the keeper tests look at the shell only.
class NoPublisher final : public Publisher {
public:
    Result Publish(const std::string &, const std::string &) override { return Ok(); }
};

CommandContext ContextWith(Shell &shell, std::string installDir = "/nonexistent") {
    static NoPublisher publisher;
    return CommandContext{
        .publisher = publisher,
        .shell = shell,
        .timestamp = [] { return std::string("1700000000"); },
        .installDir = [installDir] { return installDir; },
        .macAddress = [] { return std::string("AA:BB:CC:DD:EE:01"); },
        .ip = [] { return std::string("192.0.2.10"); },
        .setSoftwareType = [](const std::string &type) { SoftwareType.Set(type); },
    };
}

class Keeper : public ::testing::Test {
protected:
    int FailureLines() { return sink->Count("run software failure, exception->"); }
    testing::LogCapture sink;
    FakeShell shell;
    CommandContext ctx = ContextWith(shell);
};

TEST_F(Keeper, RunningApplicationIsLeftAlone) {
    softwareManage m(ctx);
    m.SoftwareInfo.Set(HVAC);
    shell.pids = std::string("123");
    m.runTask();
    EXPECT_EQ(shell.lookups, std::vector<std::string>{"Brevane"});
    EXPECT_TRUE(shell.runs.empty());
}

TEST_F(Keeper, MissingOrUnknownProcessRunsTheStartScript) {
    softwareManage m(ctx);
    m.SoftwareInfo.Set(HVAC);
    m.runTask();  // no pid
    shell.pids = MakeError(ErrorCode::Command, "exit status 1");
    m.runTask();  // failed lookup counts as not running
    EXPECT_EQ(shell.runs, (std::vector<std::string>{"../hvac/start.sh", "../hvac/start.sh"}));
    EXPECT_EQ(FailureLines(), 0);
}

TEST_F(Keeper, FailuresAreLoggedOncePerNewText) {
    // pass:      1     2     3     4       5     6        7
    // result:  st1   st1   st2   st1   success   st1   st2
    // logged:  yes    no   yes   yes       -      no    yes
    softwareManage m(ctx);
    m.SoftwareInfo.Set(HVAC);
    shell.startResults = {"exit status 1", "exit status 1", "exit status 2", "exit status 1", "",
                          "exit status 1", "exit status 2"};
    std::vector<int> logged;
    for (int i = 0; i < 7; ++i) {
        m.runTask();
        logged.push_back(FailureLines());
    }
    EXPECT_EQ(logged, (std::vector<int>{1, 1, 2, 3, 3, 3, 4}));
    EXPECT_EQ(m.LastError, "exit status 2");
    auto lines = sink->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("level=error"), std::string::npos) << lines.back();
}

TEST_F(Keeper, OpenSelectsOnlyHvacAndOnlyOnce) {
    struct Case {
        const char *type;
        bool selected;
    };
    for (auto c : {Case{"hvac", true}, Case{"vantor", false}, Case{"box", false}, Case{"", false},
                   Case{"HVAC", false}}) {
        SoftwareType.Set(c.type);
        softwareManage m(ctx, std::chrono::hours(1));
        m.Open();
        EXPECT_EQ(m.SoftwareInfo.Get() == HVAC, c.selected) << c.type;
        EXPECT_TRUE(m.IsInit);
        SoftwareType.Set("hvac");
        m.Open();  // a second Open changes nothing
        EXPECT_EQ(m.SoftwareInfo.Get() == HVAC, c.selected) << c.type;
    }
    SoftwareType.Set("");
}

TEST_F(Keeper, KeeperThreadChecksOnlyWhenSelected) {
    SoftwareType.Set("vantor");
    softwareManage m(ctx, std::chrono::milliseconds(20));
    m.Open();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        std::lock_guard lock(shell.mu);
        EXPECT_TRUE(shell.lookups.empty());
    }
    m.SoftwareInfo.Set(HVAC);  // as an upgrade does
    EXPECT_TRUE(testing::WaitFor(
        [&] {
            std::lock_guard lock(shell.mu);
            return !shell.runs.empty();
        },
        std::chrono::seconds(5)));
    SoftwareType.Set("");
}

// A shell whose ready script runs until the test lets it end.
class HeldReadyShell final : public Shell {
public:
    Expected<std::string> Run(const std::string &cmd) override {
        std::unique_lock lock(mu);
        runs.push_back(cmd);
        if (cmd.find("ready.sh") != std::string::npos && cmd.rfind("chmod", 0) != 0) {
            readyRunning = true;
            cv.notify_all();
            cv.wait(lock, [&] { return readyMayEnd; });
        }
        return std::string();
    }
    Expected<std::string> FindPids(const std::string &) override { return std::string(); }
    int Starts() {
        std::lock_guard lock(mu);
        return static_cast<int>(std::count(runs.begin(), runs.end(), HVAC->StartFilePath));
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> runs;
    bool readyRunning{false};
    bool readyMayEnd{false};
};

TEST(KeeperDuringUpgrade, StartsNothingWhileTheReadyScriptRunsAndUntilTheUpgradeEnds) {
    testing::TempDir work("vantor-keeper-upgrade");
    // A real package from a real HTTP server; the shell is the fake.
    testing::HttpServer http;
    ASSERT_TRUE(http.Start());
    testing::WriteFile(work / "ready.sh", "#!/bin/sh\nexit 0\n", 0755);
    ASSERT_EQ(testing::Shell("cd " + work.Path() + " && zip -q " + http.Root() + "/pkg.zip ready.sh").status,
              0);

    HeldReadyShell shell;
    CommandContext ctx = ContextWith(shell, work.Path());
    softwareManage m(ctx);
    m.SoftwareInfo.Set(HVAC);
    auto upgrade = std::async(std::launch::async, [&] {
        return m.UpdateSoftware(std::string(R"({"messageId":"u","softwareType":"hvac","software":")") +
                                http.Url("/pkg.zip") + "\"}");
    });
    {
        std::unique_lock lock(shell.mu);
        ASSERT_TRUE(shell.cv.wait_for(lock, std::chrono::seconds(30), [&] { return shell.readyRunning; }));
    }
    // The application is "missing", yet the keeper leaves it alone.
    m.runTask();
    EXPECT_EQ(shell.Starts(), 0);
    {
        std::lock_guard lock(shell.mu);
        shell.readyMayEnd = true;
    }
    shell.cv.notify_all();
    ASSERT_EQ(upgrade.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(upgrade.get().has_value());
    m.runTask();  // the upgrade has switched: the keeper starts the new application
    EXPECT_EQ(shell.Starts(), 1);
    SoftwareType.Set("");
}

// The real shell for commands; the lookup answers what the test says.
class SteeredLookupShell final : public SystemShellWithLimit {
public:
    Expected<std::string> FindPids(const std::string &) override {
        std::lock_guard lock(mu);
        return pids;
    }
    void Answer(const std::string &found) {
        std::lock_guard lock(mu);
        pids = found;
    }

private:
    std::mutex mu;
    std::string pids;
};

// A start script that starts the application in the background and then does
// not return. While the application is found it is left running (it may be the
// application in the foreground); once the application is missing it is hung:
// its group goes, with one line, and the script runs again.
TEST(KeeperHungStart, LeftRunningWhileTheApplicationIsFoundKilledWithItsGroupOnceItIsMissing) {
    struct Case {
        const char *name;
        const char *hang;
    };
    for (auto c : {Case{"script_replaced", "exec sleep 30"}, Case{"script_waits", "sleep 30; true"}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir root("vantor-keeper-hung");
        testing::WriteFile(root / "vantor/.keep", "");
        const std::string starts = root / "starts";
        const std::string apps = root / "apps";
        testing::WriteFile(
            root / "hvac/start.sh",
            "#!/bin/sh\necho $$ >> '" + starts + "'\nsleep 30 &\necho $! >> '" + apps + "'\n" + c.hang + "\n",
            0755);
        char old[4096];
        ASSERT_NE(::getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(::chdir((root / "vantor").c_str()), 0);
        testing::LogCapture sink;
        SteeredLookupShell shell;
        CommandContext ctx = ContextWith(shell, root / "vantor");
        softwareManage m(ctx, std::chrono::hours(1), std::chrono::milliseconds(300));
        m.SoftwareInfo.Set(HVAC);
        auto pidsIn = [](const std::string &file) {
            std::vector<pid_t> out;
            for (const auto &l : testing::ReadLines(file)) out.push_back(static_cast<pid_t>(std::stol(l)));
            return out;
        };
        // Running, not a zombie.
        auto alive = [](pid_t pid) {
            std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
            auto close = stat.rfind(')');
            return close != std::string::npos && stat.compare(close, 3, ") Z") != 0;
        };
        const std::string killed =
            "start script still running after its time limit and no application found: killed its process "
            "group ";

        m.runTask();  // returns once the limit has passed
        ASSERT_EQ(pidsIn(starts).size(), 1u);
        const pid_t first = pidsIn(starts)[0];
        const pid_t group = ::getpgid(first);  // the runner's shell, which ran the script
        ASSERT_GT(group, 1);
        shell.Answer("4242");
        for (int pass = 0; pass < 2; ++pass) m.runTask();
        EXPECT_EQ(pidsIn(starts).size(), 1u) << "started again while the application was found";
        EXPECT_TRUE(alive(first));
        EXPECT_EQ(sink->Count(killed), 0);

        shell.Answer("");  // the application died
        m.runTask();
        auto now = pidsIn(starts);
        ASSERT_EQ(now.size(), 2u) << "not started again";
        EXPECT_FALSE(alive(first));
        // The application the hung script had started went with its group.
        EXPECT_FALSE(alive(pidsIn(apps).front()));
        EXPECT_EQ(sink->Count(killed + std::to_string(group)), 1);
        EXPECT_EQ(sink->Count(killed), 1);
        EXPECT_EQ(sink->Count("run software failure, exception->timed out after 0.3 s"), 1);

        // Never a bare -1: that would be every process.
        if (pid_t second = ::getpgid(now[1]); second > 1) ::kill(-second, SIGKILL);
        ASSERT_TRUE(testing::WaitFor([&] { return !alive(now[1]); }, std::chrono::seconds(5)));
        ASSERT_EQ(::chdir(old), 0);
        (void)RunCommand("true");  // reaps what was left running
    }
}

TEST(Catalogue, SoftwareCommandByExactName) {
    EXPECT_EQ(getSoftwareCmd("hvac"), "Brevane");
    EXPECT_EQ(getSoftwareCmd("vantor"), "Vantor");
    EXPECT_EQ(getSoftwareCmd("box"), "");
    EXPECT_EQ(getSoftwareCmd("HVAC"), "");
    EXPECT_EQ(getSoftwareCmd(""), "");
}

}  // namespace
}  // namespace vantor

namespace vantor {
namespace {

TEST(ProgressThrottle, ReportsEveryFifteenPointsAndEveryHundred) {
    struct Case {
        const char *name;
        std::int64_t length;
        std::vector<std::int64_t> downLens;
        std::vector<std::int64_t> published;
    };
    for (const auto &c : std::vector<Case>{
             {"steady",
              100,
              {5, 14, 15, 29, 30, 44, 45, 59, 60, 74, 75, 89, 90, 99},
              {15, 30, 45, 60, 75, 90}},
             {"jumps", 100, {40, 50, 54, 55, 69}, {40, 55}},
             {"every_hundred_publishes", 100, {100, 100, 120}, {100, 100, 120}},
             {"truncated_toward_zero", 3, {1, 2}, {33, 66}},
             {"no_length", 0, {1, 500, 100000}, {}},
             {"big_file",
              2'147'483'647,
              {2'147'483'647 / 100 * 15 - 1, 2'147'483'647 / 100 * 15 + 100},
              {15}},
         }) {
        ProgressThrottle t;
        std::vector<std::int64_t> got;
        for (auto d : c.downLens) {
            if (auto p = t.Next(c.length, d)) got.push_back(*p);
        }
        EXPECT_EQ(got, c.published) << c.name;
    }
}

TEST(ProgressThrottle, PackageAboveTwoGibibytes) {
    // A download reports after every full 32 KiB buffer but the last; with 3 GiB
    // announced, 15 % is first reached at the buffer that ends at or past
    // 483,183,821 bytes (3 GiB * 15 / 100 rounded up), and nothing reaches 100.
    constexpr std::int64_t kLength = 3LL << 30;
    constexpr std::int64_t kBuffer = 32768;
    ProgressThrottle t;
    std::vector<std::pair<std::int64_t, std::int64_t>> got;  // (written, percentage)
    for (std::int64_t written = kBuffer; written < kLength; written += kBuffer) {
        if (auto p = t.Next(kLength, written)) got.emplace_back(written, *p);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), (std::pair<std::int64_t, std::int64_t>{14746 * kBuffer, 15}));
    std::vector<std::int64_t> percentages;
    for (const auto &[written, p] : got) percentages.push_back(p);
    EXPECT_EQ(percentages, (std::vector<std::int64_t>{15, 30, 45, 60, 75, 90}));
    EXPECT_FALSE(ProgressThrottle().Next(kLength, 483'183'820));
    EXPECT_EQ(ProgressThrottle().Next(kLength, 483'183'821), 15);
}

}  // namespace
}  // namespace vantor
