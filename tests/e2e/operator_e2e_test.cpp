// test-links: vantor_test_support nlohmann_json::nlohmann_json
// What an operator meets of the real binary: its command line (--help,
// --version, --check-config, an unknown argument), one daemon per install
// directory, the service manager's notifications on a real unix datagram
// socket (READY=1, STATUS=, WATCHDOG=1 that stops with the daemon), and the
// journal's lines on standard error.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/daemon.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;

// The service manager's end: a datagram socket bound where NOTIFY_SOCKET
// says, abstract when the name starts with '@'.
class NotifyListener {
public:
    explicit NotifyListener(const std::string &name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~NotifyListener() {
        ::close(fd_);
        if (name_[0] == '/') ::unlink(name_.c_str());
    }
    bool Bound() const { return bound_; }
    // The next datagram, or none within `timeout`.
    std::optional<std::string> Next(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        std::string d(buf, static_cast<size_t>(n));
        received_.push_back(d);
        return d;
    }
    // Reads datagrams until one contains `text`, for at most `timeout`.
    bool WaitFor(const std::string &text, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto d = Next(std::max(left, 1ms));
            if (d && d->find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string All() const {
        std::string out;
        for (const auto &d : received_) out += "[" + d + "]\n";
        return out;
    }

private:
    std::string name_;
    int fd_{-1};
    bool bound_{false};
    std::vector<std::string> received_;
};

// The binary run once in the install directory with `args`: exit status,
// standard output and standard error apart.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};

class Operator : public PlatformDaemonFixture {
protected:
    RunResult RunBinary(const std::string &args) {
        const std::string out = install.Root() + "/run.out";
        const std::string err = install.Root() + "/run.err";
        // A bounded run in a PID namespace of its own: were it to start a
        // daemon after all, that ends with the namespace.
        auto r = Shell("cd " + ShellQuote(install.WorkDir()) +
                       " && timeout -s KILL 20 unshare --pid --fork --kill-child " +
                       TargetCommandLine(install.Binary()) + " " + args + " >" + ShellQuote(out) + " 2>" +
                       ShellQuote(err));
        return {r.status, ReadFile(out), ReadFile(err)};
    }
    // The daemon's pid as its own namespace sees it (the last NSpid field).
    std::string InnerPid() const {
        std::ifstream status("/proc/" + std::to_string(daemon.ProgramPid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("NSpid:", 0) == 0) return line.substr(line.find_last_of(" \t") + 1);
        }
        return "";
    }
    void WriteHvacApp() {
        install.WriteHvacScript("start.sh", "env > '" + install.Root() +
                                                "/app.env'; sh -c 'while :; do sleep 1; done' Brevane '" +
                                                install.Root() + "' </dev/null >/dev/null 2>&1 &");
        install.WriteHvacScript("stop.sh", "true");
    }
    void TearDown() override {
        PlatformDaemonFixture::TearDown();
        Shell("pkill -f 'Brevane " + install.Root() + "'");
    }
};

TEST_F(Operator, CheckConfigPrintsEachValueAndEveryProblem) {
    struct Case {
        const char *name;
        std::optional<std::string> file;  // none: no baseconfig.json at all
        int status;
        std::string line;  // a line of the output
    };
    const std::string good = R"({"domain":"https://p.test","softwareType":"hvac","mqttSalt":"Vt8salt!")";
    const std::vector<Case> cases = {
        {"good", good + "}", 0, "no problems"},
        {"missing", std::nullopt, 1, "problem: baseconfig.json: open "},
        {"not json", "{\"domain\":", 1, "problem: baseconfig.json: "},
        {"an array", "[1,2]", 1, "problem: baseconfig.json: "},
        {"example domain", R"({"domain":"https://platform.example.com","mqttSalt":"Vt8salt!"})", 1,
         "problem: domain: still the example platform.example.com: set your platform's address in "},
        {"no domain", R"({"mqttSalt":"Vt8salt!"})", 1, "problem: domain: not set"},
        {"no scheme", R"({"domain":"p.test","mqttSalt":"Vt8salt!"})", 1,
         "problem: domain: \"p.test\" does not begin with http:// or https://"},
        {"no salt", R"({"domain":"https://p.test"})", 1, "problem: mqttSalt: not set"},
        {"bad number", good + R"(,"diskReserve":"lots"})", 1,
         "problem: diskReserve: \"lots\" is not a whole number from 0 to 2147483647"},
        {"bad ready timeout", good + R"(,"readyTimeout":0})", 1,
         "problem: readyTimeout: \"0\" is not a whole number of seconds above 0"},
        {"unknown software", R"({"domain":"https://p.test","mqttSalt":"Vt8salt!","softwareType":"toaster"})",
         1, "problem: softwareType: \"toaster\" is none of vantor, hvac, box"},
        {"unreadable ca", good + R"(,"caFile":"missing-ca.pem"})", 1, "problem: caFile "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((install.WorkDir() + "/baseconfig.json").c_str());
        if (c.file) install.WriteConfig(*c.file);
        const RunResult r = RunBinary("--check-config");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  domain: "), std::string::npos) << "every key is printed\n" << r.out;
        EXPECT_NE(r.out.find("  logMaxBytes: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Vt8salt!"), std::string::npos) << "the salt is masked\n" << r.out;
    }
    EXPECT_FALSE(Exists(install.WorkDir() + "/logs")) << "a check writes no log";
}

TEST_F(Operator, HelpVersionAndAnUnknownArgument) {
    install.WriteConfig(R"({"domain":"https://p.test"})");
    const RunResult help = RunBinary("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: Vantor"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--check-config"), std::string::npos) << help.out;

    const RunResult version = RunBinary("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("Vantor ", 0), 0u) << version.out;

    for (const char *args : {"--bogus", "-x", "--version extra", "start"}) {
        SCOPED_TRACE(args);
        const RunResult r = RunBinary(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find("unknown argument"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: Vantor"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(Exists(install.WorkDir() + "/logs")) << "no daemon was started";
}

TEST_F(Operator, ASecondDaemonInTheSameDirectoryIsRefused) {
    ASSERT_TRUE(StartConnected("vantor")) << LogTail();
    const std::string pid = InnerPid();
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(ReadFile(install.WorkDir() + "/vantor.pid"), pid + "\n");

    const auto started = std::chrono::steady_clock::now();
    const RunResult second = RunBinary("");
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "refused at once";
    EXPECT_NE(second.err.find("already running in " + install.WorkDir() + " (pid " + pid + ")"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(CountLog("starting in"), 1) << "the second one wrote nothing to the log\n" << LogTail();
    EXPECT_TRUE(daemon.Running());

    // A power cut leaves the file behind; it keeps nobody out.
    daemon.Stop();
    ASSERT_TRUE(Exists(install.WorkDir() + "/vantor.pid"));
    ASSERT_TRUE(StartDaemon());
    EXPECT_TRUE(WaitForLog("starting in", 2, 15s)) << LogTail();
    EXPECT_TRUE(
        WaitFor([&] { return ReadFile(install.WorkDir() + "/vantor.pid") == InnerPid() + "\n"; }, 10s));
}

TEST_F(Operator, ReadyStatusAndAWatchdogThatStopsWithTheDaemon) {
    const std::string socket = install.Root() + "/notify.sock";
    NotifyListener manager(socket);
    ASSERT_TRUE(manager.Bound());
    extraEnv["NOTIFY_SOCKET"] = socket;
    extraEnv["WATCHDOG_USEC"] = "2000000";  // pings every 0.5 s
    WriteHvacApp();
    WriteFile(install.WorkDir() + "/installedVersions.json", R"({"hvac":"2.0.0"})");
    ASSERT_TRUE(StartConnected("hvac")) << LogTail();

    EXPECT_TRUE(manager.WaitFor("READY=1", 5s)) << manager.All();
    EXPECT_TRUE(manager.WaitFor(std::string(" as ") + kE2eMacUpper + "; hvac 2.0.0 running\n", 30s))
        << manager.All();
    EXPECT_NE(manager.All().find("STATUS=connected to "), std::string::npos) << manager.All();
    EXPECT_NE(manager.All().find("127.0.0.1:" + std::to_string(broker->Port()) + " as "), std::string::npos)
        << manager.All();
    EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 3s)) << manager.All();
    const std::string env = ReadFile(install.Root() + "/app.env");
    EXPECT_EQ(env.find("NOTIFY_SOCKET"), std::string::npos)
        << "the application does not speak for the daemon";
    EXPECT_EQ(env.find("WATCHDOG_USEC"), std::string::npos);

    // A daemon that does not advance sends nothing.
    const pid_t pid = daemon.ProgramPid();
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    while (manager.Next(200ms)) {
    }
    EXPECT_FALSE(manager.Next(3s).has_value()) << "nothing while stopped\n" << manager.All();
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 5s)) << manager.All();

    // The application gone: the status says so.
    Shell("pkill -KILL -f 'Brevane " + install.Root() + "'");
    install.WriteHvacScript("start.sh", "true");
    EXPECT_TRUE(manager.WaitFor("hvac 2.0.0 not running", 30s)) << manager.All();
}

TEST_F(Operator, TheStatusNamesABrokenConfigurationOnAnAbstractSocket) {
    struct Case {
        const char *name;
        std::optional<std::string> file;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "STATUS=no platform configuration: baseconfig.json: open "},
        {"example", R"({"domain":"https://platform.example.com","softwareType":"vantor","mqttSalt":""})",
         "STATUS=no platform configuration: baseconfig.json still names the example platform.example.com: "
         "set domain and mqttSalt in "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "@vantor-e2e-notify-" + std::to_string(::getpid());
        NotifyListener manager(name);
        ASSERT_TRUE(manager.Bound());
        extraEnv["NOTIFY_SOCKET"] = name;
        ::unlink((install.WorkDir() + "/baseconfig.json").c_str());
        if (c.file) install.WriteConfig(*c.file);
        ASSERT_TRUE(StartDaemon());
        EXPECT_TRUE(manager.WaitFor("READY=1\n" + c.status, 10s)) << manager.All();
        EXPECT_NE(manager.All().find("; vantor "), std::string::npos) << manager.All();
        daemon.Stop();
    }
}

TEST_F(Operator, ErrorsAndTheStartLineReachTheJournal) {
    // Standard error is the fixture's output file; JOURNAL_STREAM naming it
    // makes it the journal, as systemd names the stream it hands over.
    const std::string out = install.Root() + "/daemon.out";
    WriteFile(out, "");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal" : "a plain file");
        WriteFile(out, "");
        if (journal) {
            extraEnv["JOURNAL_STREAM"] =
                std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" + std::to_string(st.st_ino);
        }
        ::unlink((install.WorkDir() + "/baseconfig.json").c_str());
        const int failures = CountLog("read baseconfig file failured");
        const int stops = CountLog("Vantor stopping on SIGTERM");
        ASSERT_TRUE(StartDaemon());
        ASSERT_TRUE(WaitForLog("read baseconfig file failured", failures + 1, 10s)) << LogTail();
        ASSERT_TRUE(WaitForLog("init mqtt client", 1, 10s)) << LogTail();
        const pid_t pid = daemon.ProgramPid();
        ASSERT_GT(pid, 1);
        ::kill(pid, SIGTERM);
        ASSERT_TRUE(WaitForLog("Vantor stopping on SIGTERM", stops + 1, 10s)) << LogTail();
        daemon.Stop();
        const std::string text = ReadFile(out);
        if (!journal) {
            EXPECT_EQ(text.find("failured"), std::string::npos) << text;
            continue;
        }
        EXPECT_NE(text.find("<6>Vantor "), std::string::npos) << text;
        EXPECT_NE(text.find("<3>read baseconfig file failured, exception->open "), std::string::npos) << text;
        EXPECT_NE(text.find("<6>Vantor stopping on SIGTERM\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("level="), std::string::npos) << "the message alone\n" << text;
        EXPECT_EQ(text.find("init mqtt client"), std::string::npos) << "info lines stay in the file\n"
                                                                    << text;
    }
    // The log file's lines are the same either way.
    EXPECT_EQ(CountLog("msg=\"Vantor stopping on SIGTERM\""), 2) << LogTail();
}

}  // namespace
}  // namespace vantor
