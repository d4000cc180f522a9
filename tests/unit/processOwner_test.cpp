// test-links: vantor_cmd
#include "server/cmd/processOwner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "server/cmd/linuxProcess.hpp"
#include "support/testing.hpp"

namespace vantor {
namespace {

constexpr std::uint32_t kUnset = 4294967295u;

TEST(ProcessOwner, RuleByUidAndLoginUid) {
    struct Case {
        const char *name;
        ProcessOwner candidate;
        ProcessOwner daemon;
        bool counts;
    };
    const ProcessOwner systemdDaemon{0, kUnset};
    for (const auto &c : std::vector<Case>{
             {"root_started_by_us", {0, kUnset}, systemdDaemon, true},
             {"root_from_a_login_session", {0, 1000}, systemdDaemon, true},
             {"app_user_started_by_us", {998, kUnset}, systemdDaemon, true},
             {"other_user_login_session", {1000, 1000}, systemdDaemon, false},
             {"other_user_cron_job", {65534, 65534}, systemdDaemon, false},
             // The daemon started by hand from a login: its children carry that login uid.
             {"app_user_under_a_hand_started_daemon", {998, 0}, {0, 0}, true},
             {"other_login_under_a_hand_started_daemon", {1000, 1000}, {0, 0}, false},
             {"gone_since_the_listing", {std::nullopt, std::nullopt}, systemdDaemon, false},
             {"kernel_without_login_uids", {1000, std::nullopt}, {0, std::nullopt}, true},
         }) {
        EXPECT_EQ(InOurCare(c.candidate, c.daemon), c.counts) << c.name;
    }
}

TEST(ProcessOwner, FilterKeepsTheLinesThatCount) {
    const std::map<pid_t, ProcessOwner> procs = {
        {10, {0, kUnset}}, {11, {1000, 1000}}, {12, {998, kUnset}}, {13, {std::nullopt, std::nullopt}}};
    auto ownerOf = [&](pid_t pid) {
        auto it = procs.find(pid);
        return it == procs.end() ? ProcessOwner{} : it->second;
    };
    const ProcessOwner daemon{0, kUnset};
    EXPECT_EQ(KeepPidsInOurCare("10\n11\n12\n13", ownerOf, daemon), "10\n12");
    EXPECT_EQ(KeepPidsInOurCare("11\n13", ownerOf, daemon), "");
    EXPECT_EQ(KeepPidsInOurCare("", ownerOf, daemon), "");
    // Not a process id: nothing to check it by, it stays.
    EXPECT_EQ(KeepPidsInOurCare("PID\n11", ownerOf, daemon), "PID");
}

TEST(ProcessOwner, OwnerOfThisProcess) {
    ProcessOwner self = OwnerOf(::getpid());
    ASSERT_TRUE(self.realUid.has_value());
    EXPECT_EQ(*self.realUid, ::getuid());
    EXPECT_EQ(DaemonOwner().realUid, self.realUid);
    EXPECT_EQ(DaemonOwner().loginUid, self.loginUid);
    EXPECT_FALSE(OwnerOf(0).realUid.has_value());
}

// The lookup itself: a decoy of nobody that carries a login uid of its own, as
// a process of a login session does, is not found; an application of nobody
// started from here (the login uid inherited) is.
TEST(ProcessOwner, LookupSkipsALoginSessionsDecoyAndFindsOurOtherUsersApplication) {
    const auto own = DaemonOwner().loginUid;
    if (!own) GTEST_SKIP() << "this kernel keeps no login uids";
    const std::uint32_t login = *own == 1000 ? 1001 : 1000;
    const std::string kw = "VantorOwner" + std::to_string(::getpid());
    testing::TempDir dir;
    const std::string set = dir / "loginuid";
    testing::Process decoy, app;
    // Setting a login uid that is unset needs no privilege; changing one needs
    // CAP_AUDIT_CONTROL and a kernel that allows it.
    ASSERT_TRUE(
        decoy.Start({"/bin/sh", "-c",
                     "echo " + std::to_string(login) +
                         " > /proc/self/loginuid && cat /proc/self/loginuid > " + testing::ShellQuote(set) +
                         " && exec setpriv --reuid=65534 --regid=65534 --clear-groups "
                         "/bin/sh -c 'sleep 30; true' " +
                         kw}));
    ASSERT_TRUE(app.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                           "-c", "sleep 30; true", kw}));
    const std::string wanted = std::to_string(login);  // the file has no line break
    if (!testing::WaitFor([&] { return testing::ReadFile(set) == wanted || !decoy.Running(); },
                          std::chrono::seconds(5)) ||
        testing::ReadFile(set) != wanted) {
        GTEST_SKIP() << "cannot give a process a login uid of its own here";
    }
    std::string got;
    bool found = testing::WaitFor(
        [&] {
            auto r = GetPidWithKeywords(kw);
            got = r ? *r : r.error().message;
            return got == std::to_string(app.Pid());
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(found) << got << " (decoy " << decoy.Pid() << ", application " << app.Pid() << ")";
    EXPECT_TRUE(decoy.Running());
}

}  // namespace
}  // namespace vantor
