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

#include "support/testing.hpp"
#include "utils/instanceLock.hpp"
#include "utils/systemdNotify.hpp"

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
                        {"keeper", &keeper, 150s, [this, keeperIdle] { return keeperIdle || idle; }}},
            .status = [this] { return status; },
            .monoMs = [] { return std::int64_t{0}; },
        });
    }
    ProgressTick supervision;
    ProgressTick keeper;
    std::string status = "starting";
    bool idle = false;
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

TEST_F(Rounds, AKeeperWithNothingToKeepIsNotWaitedFor) {
    ServiceNotifier n = Make();
    supervision.Tick(1000);
    idle = true;
    EXPECT_NE(n.Round(2000).find("WATCHDOG=1"), std::string::npos);
    idle = false;
    EXPECT_EQ(n.Round(2000).find("WATCHDOG=1"), std::string::npos);
    EXPECT_EQ(n.Stalled(2000), std::vector<std::string>{"keeper"});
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
