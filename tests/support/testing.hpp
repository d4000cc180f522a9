// Shared test fixtures: temporary directories and install dirs, stub tools,
// child processes, waits with a deadline, free loopback ports, network namespaces.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testing {

using namespace std::chrono_literals;

// A fresh directory under /tmp, removed with everything below it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "vantor-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls `cond` until it holds or `timeout` passes. Every wait in a test is bounded.
bool WaitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll = 50ms);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content, int mode = 0644);
bool Exists(const std::string &path);
// Size of the file at `path` (links followed), -1 when there is none.
long long FileSize(const std::string &path);
// Every byte as two lower-case hex digits: bytes handed to a helper script
// through its command text, whatever they are.
std::string HexBytes(const std::string &bytes);
std::vector<std::string> ReadLines(const std::string &path);

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreeTcpPort();
// Whether something on 127.0.0.1 accepts a TCP connection on `port` right now.
bool PortAccepts(int port);

// Whether programs built for the target run under an emulator here (cross
// builds): their memory figures are then the emulator's, not the program's.
bool TargetRunsUnderEmulator();
// `program` as the start of a shell command line: quoted, with the emulator's
// command in front of it when it is a target program and the tests run under one.
std::string TargetCommandLine(const std::string &program);

// How many times `part` occurs in `text`, not overlapping.
int Occurrences(const std::string &text, const std::string &part);

// Runs a command line through /bin/sh and gives its exit status and output.
struct ShellResult {
    int status{-1};
    std::string output;
};
ShellResult Shell(const std::string &cmd);
// `text` as one single-quoted word of a shell command line.
std::string ShellQuote(const std::string &text);
// An upgrade signing key made with openssl: the RSA private key as
// `keyDir`/key.pem, its public half at `publicKeyPath` (where the device is
// told to find it). True when both were written.
bool MakeUpgradeKey(const std::string &keyDir, const std::string &publicKeyPath);

// A child process started with an argument vector, an environment and a working
// directory; killed (SIGTERM, then SIGKILL) and reaped on destruction.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // `env` replaces the environment when given. Output goes to `logFile` when set.
    bool Start(const std::vector<std::string> &argv, const std::string &cwd = {},
               const std::optional<std::map<std::string, std::string>> &env = std::nullopt,
               const std::string &logFile = {});
    // Starts `argv` as Start does, in a PID namespace of its own (with its own
    // /proc): a process list it reads shows only what it started itself, never
    // another test's processes. A small init (a shell) is its parent and reaps
    // orphans; when the program ends, or this Process is stopped, everything in
    // the namespace goes with it.
    bool StartInPidNamespace(const std::vector<std::string> &argv, const std::string &cwd = {},
                             const std::optional<std::map<std::string, std::string>> &env = std::nullopt,
                             const std::string &logFile = {});
    // As StartInPidNamespace, but the namespace outlives the program: its init
    // writes the program's exit status to `statusFile` when it ends and stays
    // (with whatever else runs there) until Stop. For watching what a program
    // leaves running when it exits.
    bool StartInLastingPidNamespace(const std::vector<std::string> &argv, const std::string &cwd,
                                    const std::map<std::string, std::string> &env, const std::string &logFile,
                                    const std::string &statusFile);
    void Stop(std::chrono::milliseconds grace = 3000ms);
    // SIGKILL to it, its process group and (in a PID namespace) everything
    // there, all at once and unannounced: a power cut.
    void Kill();
    bool Running();
    pid_t Pid() const { return pid_; }
    // The program's own pid as seen here: Pid() unless it runs in a PID
    // namespace of its own; -1 while it cannot be found.
    pid_t ProgramPid() const;
    // Exit status after it ended on its own, or nullopt while running.
    std::optional<int> ExitStatus();

private:
    // Runs argv under `/bin/sh -c initScript` as the init of a new PID namespace.
    bool StartUnderInit(const std::string &initScript, const std::vector<std::string> &argv,
                        const std::string &cwd, const std::optional<std::map<std::string, std::string>> &env,
                        const std::string &logFile);
    bool StartCommand(const std::vector<std::string> &command, const std::string &cwd,
                      const std::optional<std::map<std::string, std::string>> &env,
                      const std::string &logFile);
    pid_t pid_{-1};
    bool ownPidNamespace_{false};
    std::optional<int> status_;
};

// A directory of stub tools placed first in the daemon's PATH so that no test
// ever reaches the real reboot, date or hwclock. Each stub records its name and
// arguments, one call per line: "date [-s] [2026-12-16 10:10]". `ps`, `grep` and
// `awk` are the system's own.
class StubDir {
public:
    StubDir();
    const std::string &Path() const { return dir_.Path(); }
    std::string CallLog() const { return dir_ / "calls.log"; }
    std::vector<std::string> Calls() const;
    // The daemon's PATH: the stub dir, then the ordinary tool dirs without sbin.
    std::string SearchPath() const;
    // Adds or replaces a stub with a script body run after the call is recorded.
    void AddStub(const std::string &name, const std::string &body = "exit 0");

private:
    TempDir dir_{"vantor-stubs"};
};

// An install directory laid out as on a device:
//   <root>/vantor/Vantor, <root>/vantor/baseconfig.json, <root>/hvac/{start,stop}.sh
class InstallDir {
public:
    InstallDir();
    std::string Root() const { return root_.Path(); }
    std::string WorkDir() const { return root_ / "vantor"; }
    std::string HvacDir() const { return root_ / "hvac"; }
    std::string Binary() const { return WorkDir() + "/Vantor"; }
    void WriteConfig(const std::string &json);
    // Writes ../hvac/<name> as an executable shell script.
    void WriteHvacScript(const std::string &name, const std::string &body);
    std::string LogLink() const { return WorkDir() + "/logs/vantor.log"; }
    // Every line of every log file, in file order.
    std::vector<std::string> LogLines() const;

private:
    TempDir root_{"vantor-install"};
};

// Moves the calling process (call it before any thread starts) into a network
// namespace of its own with `lo` up and a veth named eth0 carrying `mac` and
// `cidr`. Gives false with a reason when namespaces are not available.
bool EnterNetworkNamespace(const std::string &mac, const std::string &cidr, std::string *why);

// Mounts a tmpfs of `bytes` on the directory `dir` (a small full disk), in a
// mount namespace private to this test process, entered on the first call:
// the mount is never seen outside the test and its daemons, and goes with the
// process whatever happens to it. Gives false with a reason when that is not
// possible (not root). Call before any thread starts.
bool MountSmallDisk(const std::string &dir, std::int64_t bytes, std::string *why);
// Unmounts what MountSmallDisk mounted on `dir`.
void UnmountSmallDisk(const std::string &dir);

// The real daemon binary built with the tests.
std::string DaemonBinary();
std::string SupportDir();

}  // namespace vantor::testing
