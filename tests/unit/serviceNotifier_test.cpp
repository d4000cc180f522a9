// test-links: vantor_utils
// The service manager's side of the daemon without real time: which datagram
// a round sends, on a clock of the test's own, and the notification socket
// and the instance lock on real files.
#include "utils/serviceNotifier.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/logCapture.hpp"
#include "support/testing.hpp"
#include "utils/instanceLock.hpp"
#include "utils/systemdNotify.hpp"
#include "utils/watchedShell.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;

class Rounds : public ::testing::Test {
protected:
    ServiceNotifier Make(bool keeperIdle = false) {
        return ServiceNotifier(ServiceNotifier::Options{
            .socket = "",
            .watchdog = std::chrono::microseconds(60s),
            .watched = {{"supervision", &supervision, 120s},
                        {"keeper", &keeper, 150s,
                         [this, keeperIdle](std::int64_t nowMs) {
                             return keeperIdle || idle || nowMs <= busyUntil;
                         }}},
            .status = [this] { return status; },
            .monoMs = [] { return std::int64_t{0}; },
        });
    }
    ProgressTick supervision;
    ProgressTick keeper;
    std::string status = "starting";
    bool idle = false;
    std::int64_t busyUntil = -1;
};

TEST_F(Rounds, TheWatchdogIsPingedOnlyWhileBothThreadsAdvance) {
    ServiceNotifier n = Make();
    struct Case {
        const char *name;
        std::int64_t supervisionAt;  // -1: never ticked
        std::int64_t keeperAt;
        std::int64_t now;
        bool ping;
    };
    const Case cases[] = {
        {"both fresh", 1000, 2000, 10'000, true},
        {"neither ever ticked", -1, -1, 10'000, false},
        {"keeper never ticked", 1000, -1, 10'000, false},
        {"supervision at its window's edge", 0, 0, 120'000, true},
        {"supervision past its window", 0, 100'000, 120'001, false},
        {"keeper past its window", 200'000, 0, 200'001, false},
        {"keeper within its longer window", 200'000, 60'000, 200'000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.supervisionAt >= 0) supervision.Tick(c.supervisionAt);
        if (c.keeperAt >= 0) keeper.Tick(c.keeperAt);
        const std::string d = n.Round(c.now);
        EXPECT_EQ(d.find("WATCHDOG=1") != std::string::npos, c.ping) << d;
        EXPECT_EQ(n.Stalled(c.now).empty(), c.ping);
        supervision.Reset();
        keeper.Reset();
    }
}

TEST_F(Rounds, AKeeperWithNothingToKeepOrInsideABoundedCommandIsNotWaitedFor) {
    ServiceNotifier n = Make();
    supervision.Tick(1000);
    idle = true;
    EXPECT_NE(n.Round(2000).find("WATCHDOG=1"), std::string::npos);
    idle = false;
    EXPECT_EQ(n.Round(2000).find("WATCHDOG=1"), std::string::npos);
    EXPECT_EQ(n.Stalled(2000), std::vector<std::string>{"keeper"});
    keeper.Tick(0);
    busyUntil = 200'000;  // a start script within its limit
    supervision.Tick(190'000);
    EXPECT_TRUE(n.Stalled(190'000).empty());
    EXPECT_EQ(n.Stalled(200'001), std::vector<std::string>{"keeper"}) << "past its limit";
}

TEST_F(Rounds, TheStatusIsSentWhenItChangesAsOneLine) {
    ServiceNotifier n = Make();
    EXPECT_EQ(n.Round(0), "STATUS=starting\n");
    EXPECT_EQ(n.Round(1), "") << "unchanged, and no ping without progress";
    status = "waiting for the platform: line one\nline two";
    EXPECT_EQ(n.Round(2), "STATUS=waiting for the platform: line one line two\n");
    supervision.Tick(2);
    keeper.Tick(2);
    EXPECT_EQ(n.Round(3), "WATCHDOG=1\n");
}

TEST_F(Rounds, DuringStartUpThePingsAndTheStartsExtensionGoOnWhateverTheThreadsDo) {
    ServiceNotifier n = Make();
    testing::LogCapture log;
    n.Begin();  // no socket here: the rounds are driven by hand
    const std::string starting = n.Round(500'000);
    EXPECT_NE(starting.find("WATCHDOG=1\n"), std::string::npos) << starting;
    EXPECT_NE(starting.find("EXTEND_TIMEOUT_USEC=30000000\n"), std::string::npos) << starting;
    (void)n.Round(500'001);
    EXPECT_EQ(log->Count("watchdog withheld"), 0) << "nothing is stalled before the threads start";
    n.Ready();
    EXPECT_EQ(n.Round(500'000).find("WATCHDOG=1"), std::string::npos) << "from READY on, the threads count";
}

TEST(ServiceNotifierNoWatchdog, WithoutAnIntervalThereIsNoPing) {
    ProgressTick t;
    t.Tick(0);
    ServiceNotifier n(ServiceNotifier::Options{.socket = "",
                                               .watchdog = std::nullopt,
                                               .watched = {{"supervision", &t, 120s}},
                                               .status = {},
                                               .monoMs = {}});
    EXPECT_EQ(n.Round(1).find("WATCHDOG"), std::string::npos);
}

TEST(Notify, OneDatagramToAPathOrAnAbstractName) {
    testing::TempDir dir;
    for (const std::string &name :
         {dir.Path() + "/notify", std::string("@vantor-unit-notify-") + std::to_string(::getpid())}) {
        SCOPED_TRACE(name);
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
                  0);
        ASSERT_TRUE(Notify(name, "READY=1\nSTATUS=up\n"));
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "READY=1\nSTATUS=up\n");
        ::close(fd);
    }
    EXPECT_TRUE(Notify("", "READY=1")) << "no socket: nothing sent, no failure";
    EXPECT_FALSE(Notify(dir.Path() + "/nobody", "READY=1")) << "nobody listening";
    EXPECT_FALSE(Notify("relative", "READY=1"));
}

TEST(Notify, TheTargetIsTakenOutOfTheEnvironment) {
    ::setenv("NOTIFY_SOCKET", "@x", 1);
    ::setenv("WATCHDOG_USEC", "60000000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    NotifyTarget t = TakeNotifyTarget();
    EXPECT_EQ(t.socket, "@x");
    EXPECT_EQ(t.watchdog, std::chrono::microseconds(60s));
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    // Meant for another process (our parent, say): no watchdog of ours.
    ::setenv("WATCHDOG_USEC", "60000000", 1);
    ::setenv("WATCHDOG_PID", "1", 1);
    EXPECT_FALSE(TakeNotifyTarget().watchdog.has_value());
    ::setenv("WATCHDOG_USEC", "garbage", 1);
    EXPECT_FALSE(TakeNotifyTarget().watchdog.has_value());
}

class FakeClock final : public Clock {
public:
    std::int64_t WallMs() override { return now; }
    std::int64_t MonoMs() override { return now; }
    std::int64_t now = 1000;
};

// Answers lookups with `pids`; a command moves the clock by `takes`.
class FakeShell final : public Shell {
public:
    explicit FakeShell(FakeClock &clock) : clock_(clock) {}
    Expected<std::string> Run(const std::string &) override {
        if (during) during();
        clock_.now += takes;
        return std::string();
    }
    Expected<std::string> FindPids(const std::string &) override { return pids; }
    std::string pids;
    std::int64_t takes = 0;
    std::function<void()> during;

private:
    FakeClock &clock_;
};

TEST(WatchedShell, LookupsTickAndTheLookersCommandsAreExcusedWithinTheirLimit) {
    FakeClock clock;
    FakeShell inner(clock);
    WatchedShell shell(inner, clock);
    EXPECT_EQ(shell.LastFound(), -1);
    EXPECT_EQ(shell.Lookups().Last(), -1);

    inner.pids = "42";
    ASSERT_TRUE(shell.FindPids("Brevane"));
    EXPECT_EQ(shell.LastFound(), 1);
    EXPECT_EQ(shell.Lookups().Last(), 1000);
    inner.pids = "";
    ASSERT_TRUE(shell.FindPids("Brevane"));
    EXPECT_EQ(shell.LastFound(), 0);

    // The looking thread inside a command: busy until its limit and a margin.
    bool busyDuring = false;
    bool busyPastLimit = true;
    inner.during = [&] {
        busyDuring = shell.LookerBusy(clock.now + 60'000);
        busyPastLimit = shell.LookerBusy(clock.now + 60'000 + 30'001);
    };
    inner.takes = 5000;
    ASSERT_TRUE(shell.RunWithLimits("./start.sh", CommandLimits{.limit = 60s}));
    EXPECT_TRUE(busyDuring);
    EXPECT_FALSE(busyPastLimit);
    EXPECT_FALSE(shell.LookerBusy(clock.now)) << "done";
    EXPECT_EQ(shell.Lookups().Last(), 6000) << "its end is progress too";

    // Another thread's command (an upgrade's script) says nothing of the keeper.
    busyDuring = false;
    std::thread([&] { (void)shell.Run("./ready.sh"); }).join();
    EXPECT_FALSE(busyDuring);
    EXPECT_EQ(shell.Lookups().Last(), 6000);
}

TEST(InstanceLock, TheSecondTakerLearnsTheFirstsPidAndAStaleFileBlocksNobody) {
    testing::TempDir dir;
    const std::string path = InstanceLockPath(dir.Path());
    testing::WriteFile(path, "4242\n");  // left by a daemon that lost its power
    pid_t holder = -1;
    auto first = InstanceLock::Take(path, &holder);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(testing::ReadFile(path), std::to_string(::getpid()) + "\n");

    auto second = InstanceLock::Take(path, &holder);
    EXPECT_FALSE(second);
    EXPECT_EQ(holder, ::getpid());

    { auto gone = std::move(*first); }
    auto third = InstanceLock::Take(path, &holder);
    EXPECT_TRUE(third) << "released with its holder";
}

}  // namespace
}  // namespace vantor
