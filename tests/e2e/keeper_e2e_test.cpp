// The real binary in a temp install dir: it reads baseconfig.json, writes its
// daily log through the link, and keeps the HVAC application running.
#include <gtest/gtest.h>

#include <regex>

#include "support/testing.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::InstallDir;
using testing::Process;
using testing::StubDir;
using testing::WaitFor;

// One line as the log writes it: time, level, optional msg, func, file.
const std::regex kLine(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=(info|error))re"
                       R"re(( msg=([A-Za-z0-9\-._/@^+]+|"([^"\\]|\\.)*"))?)re"
                       R"re( func=[A-Za-z0-9_./]+ file="src/[^"]+\.(cpp|hpp):\d+"$)re");

class DaemonE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        netns_ = testing::EnterNetworkNamespace("aa:bb:cc:dd:ee:02", "192.0.2.20/24", &why);
        why_ = why;
    }
    void SetUp() override {
        if (!netns_) GTEST_SKIP() << "network namespace not available: " << why_;
    }
    std::map<std::string, std::string> Env() const {
        return {{"PATH", stubs.SearchPath()}, {"HOME", install.Root()}, {"TZ", "UTC"}};
    }
    static inline bool netns_ = false;
    static inline std::string why_;
    InstallDir install;
    StubDir stubs;
    Process daemon;
};

TEST_F(DaemonE2E, HvacDeviceStartsTheApplicationAndLogsInFormat) {
    install.WriteConfig(R"({"softwareType":"hvac","domain":""})");
    std::string marker = install.Root() + "/started";
    install.WriteHvacScript("start.sh", "echo run >> '" + marker + "'");
    ASSERT_TRUE(daemon.StartInPidNamespace({install.Binary()}, install.WorkDir(), Env()));

    // The keeper's first look comes 10 s after start.
    ASSERT_TRUE(WaitFor([&] { return testing::Exists(marker); }, 20s)) << "start.sh never ran";
    EXPECT_TRUE(daemon.Running());

    char target[512] = {};
    ssize_t n = ::readlink(install.LogLink().c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << "no log link";
    std::string name(target, static_cast<size_t>(n));
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(vantor\.log\.\d{8}0000)"))) << name;
    EXPECT_TRUE(testing::Exists(install.WorkDir() + "/logs/" + name));

    auto lines = install.LogLines();
    ASSERT_FALSE(lines.empty());
    bool sawLookup = false;
    for (const auto &l : lines) {
        EXPECT_TRUE(std::regex_match(l, kLine)) << l;
        if (l.find(
                "msg=\"Running Linux cmd:ps -eo pid,args | grep Brevane | grep -v grep | awk '{print $1}'\" "
                "func=Vantor/server/cmd.runInLinux file=\"src/server/cmd/linuxProcess.cpp:") !=
            std::string::npos) {
            sawLookup = true;
        }
    }
    EXPECT_TRUE(sawLookup);
    // procps takes -eo, and the choice is named once.
    int chosen = 0;
    for (const auto &l : lines) {
        chosen += l.find("msg=\"process lookup lists processes with: ps -eo pid,args\"") != std::string::npos;
    }
    EXPECT_EQ(chosen, 1);
    // The stub tools were reachable and nothing asked for a reboot.
    for (const auto &call : stubs.Calls()) {
        EXPECT_EQ(call.rfind("reboot", 0), std::string::npos) << call;
    }
}

// The application as many are: its keyword only in its arguments, run by another
// user, and started by a script that leaves its output to it. The system's own
// ps lists neither by default, and the output it holds open must not hold the
// keeper: it is started once, and found on every later pass.
TEST_F(DaemonE2E, ApplicationOfAnotherUserFoundByItsArgumentsIsStartedOnce) {
    install.WriteConfig(R"({"softwareType":"hvac","domain":""})");
    std::string marker = install.Root() + "/started";
    install.WriteHvacScript("start.sh", "echo run >> '" + marker +
                                            "'\nsetpriv --reuid=nobody --regid=nogroup --clear-groups "
                                            "sh -c 'while :; do sleep 1; done' Brevane &");
    ASSERT_TRUE(daemon.StartInPidNamespace({install.Binary()}, install.WorkDir(), Env()));
    ASSERT_TRUE(WaitFor([&] { return testing::Exists(marker); }, 20s)) << "start.sh never ran";
    auto lookups = [&] {
        int n = 0;
        for (const auto &l : install.LogLines())
            n += l.find("Running Linux cmd:ps -eo pid,args | grep Brevane") != std::string::npos;
        return n;
    };
    // Two more passes after the start.
    EXPECT_TRUE(WaitFor([&] { return lookups() >= 3; }, 30s));
    EXPECT_EQ(testing::ReadLines(marker).size(), 1u);
    EXPECT_TRUE(daemon.Running());
}

// An unprivileged user of a login session shows the keyword in a command line
// of its own while the application dies: the decoy is not the application, and
// the keeper starts it again.
TEST_F(DaemonE2E, LoginSessionDecoyOfAnotherUserDoesNotStandInForTheApplication) {
    install.WriteConfig(R"({"softwareType":"hvac","domain":""})");
    const std::string marker = install.Root() + "/started";
    const std::string stop = install.Root() + "/stop-app";
    // The application runs until the test asks it to end.
    install.WriteHvacScript("start.sh", "echo run >> '" + marker + "'\nrm -f '" + stop +
                                            "'\nsh -c 'while [ ! -e \"$1\" ]; do sleep 0.2; done' Brevane '" +
                                            stop + "' &");
    ASSERT_TRUE(daemon.StartInPidNamespace({install.Binary()}, install.WorkDir(), Env()));
    ASSERT_TRUE(WaitFor([&] { return testing::ReadLines(marker).size() == 1; }, 20s)) << "start.sh never ran";
    const pid_t program = daemon.ProgramPid();
    ASSERT_GT(program, 0);

    // In the daemon's namespaces, but not in its care: a login uid of its own
    // (as pam_loginuid sets for a session; an unset one needs no privilege to
    // set) and nobody's uid.
    const std::string set = install.Root() + "/decoy-loginuid";
    const std::string own = testing::ReadFile("/proc/self/loginuid");
    const std::string login = own == "1000" ? "1001" : "1000";
    Process decoy;
    ASSERT_TRUE(
        decoy.Start({"/usr/bin/nsenter", "-t", std::to_string(program), "-p", "-m", "--", "/bin/sh", "-c",
                     "echo " + login + " > /proc/self/loginuid && cat /proc/self/loginuid > '" + set +
                         "' && exec setpriv --reuid=65534 --regid=65534 --clear-groups "
                         "bash -c 'exec -a \"python3 notes-Brevane.txt\" sleep 300'"}));
    if (!WaitFor([&] { return testing::ReadFile(set) == login || !decoy.Running(); }, 5s) ||
        testing::ReadFile(set) != login) {
        GTEST_SKIP() << "cannot give a process a login uid of its own here";
    }

    testing::WriteFile(stop, "");
    EXPECT_TRUE(WaitFor([&] { return testing::ReadLines(marker).size() == 2; }, 30s))
        << "the application was not started again";
    EXPECT_TRUE(decoy.Running());
    EXPECT_TRUE(daemon.Running());
}

// A start script that starts the application in the background and then hangs.
// The keeper stops waiting for it at its limit (60 s); once the application has
// died, the next pass kills the hung script's group and starts it again.
TEST_F(DaemonE2E, HungStartScriptIsKilledAndRunAgainOnceTheApplicationDied) {
    install.WriteConfig(R"({"softwareType":"hvac","domain":""})");
    const std::string marker = install.Root() + "/started";
    const std::string stop = install.Root() + "/stop-app";
    install.WriteHvacScript("start.sh", "echo run >> '" + marker + "'\nrm -f '" + stop +
                                            "'\nsh -c 'while [ ! -e \"$1\" ]; do sleep 0.2; done' Brevane '" +
                                            stop + "' &\nsleep 600");
    ASSERT_TRUE(daemon.StartInPidNamespace({install.Binary()}, install.WorkDir(), Env()));
    ASSERT_TRUE(WaitFor([&] { return testing::ReadLines(marker).size() == 1; }, 20s)) << "start.sh never ran";
    testing::WriteFile(stop, "");  // the application dies while its start script hangs

    // First look 10 s after start, 60 s for the script, one period: about 80 s.
    EXPECT_TRUE(WaitFor([&] { return testing::ReadLines(marker).size() == 2; }, 110s))
        << "the application was not started again";
    int timedOut = 0, killed = 0;
    for (const auto &l : install.LogLines()) {
        timedOut +=
            l.find("msg=\"run software failure, exception->timed out after 60 s\"") != std::string::npos;
        killed += l.find(
                      "msg=\"start script still running after its time limit and no application found: "
                      "killed its process group ") != std::string::npos;
    }
    EXPECT_EQ(timedOut, 1);
    EXPECT_EQ(killed, 1);
    EXPECT_TRUE(daemon.Running());
}

TEST_F(DaemonE2E, BadConfigurationFallsBackToDefaults) {
    struct Case {
        const char *name;
        const char *content;  // nullptr: no file at all
    };
    for (auto c :
         {Case{"missing", nullptr}, Case{"empty", ""}, Case{"array", "[1,2]"}, Case{"garbage", "{\"a\":"}}) {
        InstallDir dir;
        if (c.content != nullptr) dir.WriteConfig(c.content);
        Process p;
        ASSERT_TRUE(p.Start({dir.Binary()}, dir.WorkDir(),
                            std::map<std::string, std::string>{{"PATH", stubs.SearchPath()}, {"TZ", "UTC"}}));
        auto count = [&](const std::string &text) {
            int n = 0;
            for (const auto &l : dir.LogLines()) n += l.find(text) != std::string::npos;
            return n;
        };
        // Past start-up once bring-up has begun.
        EXPECT_TRUE(WaitFor([&] { return count("msg=\"init mqtt client\"") >= 1; }, 10s)) << c.name;
        // The configuration is read once, at start-up: its reader's own line, then this one.
        EXPECT_EQ(count("read baseconfig file failured, exception->"), 1) << c.name;
        EXPECT_EQ(count("open file failured, exception->") + count("decode failured, exception->"), 1)
            << c.name;
        EXPECT_TRUE(p.Running()) << c.name;
        p.Stop();
    }
}

}  // namespace
}  // namespace vantor
