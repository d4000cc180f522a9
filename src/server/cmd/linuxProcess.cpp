#include "server/cmd/linuxProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "server/cmd/processOwner.hpp"
#include "utils/uniqueFd.hpp"

extern char **environ;

namespace vantor {

namespace {

// A pipe whose ends close themselves.
class Pipe {
public:
    Pipe() {
        std::array<int, 2> fds{-1, -1};
        if (::pipe2(fds.data(), O_CLOEXEC) == 0) {
            read_ = UniqueFd(fds[0]);
            write_ = UniqueFd(fds[1]);
        }
    }
    bool Ok() const { return read_.Valid(); }
    int Read() const { return read_.Get(); }
    int Write() const { return write_.Get(); }
    void CloseWrite() { write_.Close(); }

private:
    UniqueFd read_;
    UniqueFd write_;
};

class SpawnAttr {
public:
    SpawnAttr() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr &) = delete;
    SpawnAttr &operator=(const SpawnAttr &) = delete;
    posix_spawnattr_t *Get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
};

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    posix_spawn_file_actions_t *Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

bool IsTrimSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Leading and trailing white space go, including the Unicode spaces that the
// shell's tools may print (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). The bytes are otherwise left alone.
size_t SpaceAt(const std::string &s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (IsTrimSpace(b(i))) {
        return 1;
    }
    if (i + 1 < s.size() && b(i) == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) {
        return 2;
    }
    if (i + 2 < s.size()) {
        unsigned c0 = b(i), c1 = b(i + 1), c2 = b(i + 2);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
        if (c0 == 0xE2 && c1 == 0x80 &&
            ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                          // U+2000..
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

size_t SpaceEndingAt(const std::string &s, size_t end) {
    // Longest white-space sequence ending just before `end`.
    for (size_t len : {size_t{3}, size_t{2}, size_t{1}}) {
        if (end >= len && SpaceAt(s, end - len) == len) {
            return len;
        }
    }
    return 0;
}

std::string Trim(const std::string &s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t n = SpaceAt(s, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t n = SpaceEndingAt(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// strsignal's wording, without its buffer shared by every thread.
std::string SignalText(int sig) {
    std::string text;
    if (const char *d = ::sigdescr_np(sig)) {
        text = d;
    } else if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        text = "Real-time signal " + std::to_string(sig - SIGRTMIN);
    } else {
        text = "Unknown signal " + std::to_string(sig);
    }
    for (auto &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

using Clock = std::chrono::steady_clock;

// Keeps the end of a transcript: trims the front once it has grown well past
// the limit, so appending stays cheap.
void AppendTranscript(std::string *transcript, const char *data, size_t n) {
    if (transcript == nullptr) return;
    transcript->append(data, n);
    if (transcript->size() > 2 * kTranscriptBytes) {
        transcript->erase(0, transcript->size() - kTranscriptBytes);
    }
}

int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads both pipes until both reach end of stream, so a command that fills its
// error pipe never blocks on us. Of standard output `out` keeps the first
// kOutputBytes; standard error is drained and dropped (kept only in the
// transcript). False when the deadline came first.
bool Drain(int outFd, int errFd, std::string &out, std::string *transcript, Clock::time_point deadline) {
    std::array<char, 8192> buf{};
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = errFd < 0 ? 1 : 2;
    while (open > 0) {
        if (Clock::now() >= deadline) return false;
        int r = ::poll(fds, 2, MillisLeft(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                if (i == 0 && out.size() < kOutputBytes) {
                    out.append(buf.data(), std::min(static_cast<size_t>(n), kOutputBytes - out.size()));
                }
                AppendTranscript(transcript, buf.data(), static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

// Waits for the shell to exit until the deadline; true with its status once reaped.
bool WaitUntil(pid_t pid, Clock::time_point deadline, int &status) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) {
            status = 0;
            return true;  // not ours to wait for any more: nothing left to wait on
        }
        auto now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Shells we stopped waiting for and have not reaped yet: those left running at
// their limit (by command line, so that a start script still running is not
// started a second time) and killed ones that had not ended within a grace.
// Reaped by whichever later call finds them ended.
struct Unreaped {
    pid_t pid;
    std::string leftRunning;  // the command line, or empty for a killed one
};
std::mutex unreapedMu;  // guards unreaped; never held across a command
std::vector<Unreaped> unreaped;

// Reaps what has ended; gives whether `cmd` is still left running.
bool ReapEnded(const std::string &cmd) {
    std::lock_guard lock(unreapedMu);
    bool running = false;
    std::erase_if(unreaped, [&](const Unreaped &u) {
        int status = 0;
        if (::waitpid(u.pid, &status, WNOHANG) == 0) {
            running = running || (!cmd.empty() && u.leftRunning == cmd);
            return false;
        }
        return true;  // reaped now, or not our child any more
    });
    return running;
}

void KeepUnreaped(pid_t pid, const std::string &leftRunning) {
    std::lock_guard lock(unreapedMu);
    unreaped.push_back({pid, leftRunning});
}

// The error text of a shell's wait status; empty for a clean exit.
std::string ExitText(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        std::string text = "signal: " + SignalText(WTERMSIG(status));
        if (WCOREDUMP(status)) {
            text += " (core dumped)";
        }
        return text;
    }
    return "";
}

}  // namespace

Expected<std::string> runInLinux(const std::string &cmd, const CommandLimits &limits) {
    log::Info("Running Linux cmd:", cmd);

    if (ReapEnded(limits.leaveRunning ? cmd : std::string())) {
        return MakeError(ErrorCode::Command, kStillRunning);
    }
    const bool piped = !limits.leaveRunning;
    Pipe out, err;
    if (piped && (!out.Ok() || !err.Ok())) {
        return SystemError("fork/exec /bin/sh: pipe");
    }
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    if (piped) {
        ::posix_spawn_file_actions_adddup2(actions.Get(), out.Write(), 1);
        // A transcript needs the two in the order they were written: one pipe.
        ::posix_spawn_file_actions_adddup2(actions.Get(), limits.transcript ? out.Write() : err.Write(), 2);
    } else {
        // Left running, it must never block on (or die of) a pipe nobody reads.
        ::posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(actions.Get(), 1, 2);
    }
    // Nothing of ours may reach the shell: not the log file, not the broker or
    // HTTP sockets that libraries open without close-on-exec.
    ::posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3);

    // The daemon ignores SIGPIPE for its sockets and blocks its stop signals in
    // every thread; commands get the default back and nothing blocked, whatever
    // /bin/sh does (an application started by start.sh must stop on stop.sh's
    // SIGTERM). A process group of its own, so that a command past its limit goes
    // with whatever it started.
    SpawnAttr attr;
    sigset_t defaults, none;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(attr.Get(), &defaults);
    ::posix_spawnattr_setsigmask(attr.Get(), &none);
    ::posix_spawnattr_setpgroup(attr.Get(), 0);
    ::posix_spawnattr_setflags(attr.Get(),
                               POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string line = cmd;
    char *argv[] = {shell.data(), dashC.data(), line.data(), nullptr};
    const auto deadline = Clock::now() + limits.limit;
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", actions.Get(), attr.Get(), argv, environ);
    if (rc != 0) {
        return SystemError("fork/exec /bin/sh", rc);
    }
    out.CloseWrite();
    err.CloseWrite();

    std::string output;
    int status = 0;
    const int errFd = limits.transcript != nullptr ? -1 : err.Read();
    const bool done = (!piped || Drain(out.Read(), errFd, output, limits.transcript, deadline)) &&
                      WaitUntil(pid, deadline, status);
    if (limits.transcript != nullptr && limits.transcript->size() > kTranscriptBytes) {
        limits.transcript->erase(0, limits.transcript->size() - kTranscriptBytes);
    }
    if (!done) {
        if (limits.leaveRunning) {
            KeepUnreaped(pid, cmd);
        } else {
            // Not reaped yet, so the group id cannot have been given to another.
            ::kill(-pid, SIGKILL);
            if (!WaitUntil(pid, Clock::now() + std::chrono::seconds(5), status)) {
                KeepUnreaped(pid, "");
            }
        }
        return MakeError(ErrorCode::TimedOut, TimedOutText(limits.limit));
    }
    if (std::string text = ExitText(status); !text.empty()) {
        return MakeError(ErrorCode::Command, text);
    }
    return Trim(output);
}

bool KillLeftRunning(const std::string &cmd) {
    std::vector<pid_t> living;
    {
        std::lock_guard lock(unreapedMu);
        std::erase_if(unreaped, [&](const Unreaped &u) {
            if (u.leftRunning.empty() || u.leftRunning != cmd) return false;
            int status = 0;
            if (::waitpid(u.pid, &status, WNOHANG) == 0) living.push_back(u.pid);
            return true;  // ours now: killed below, or reaped already
        });
    }
    for (pid_t pid : living) {
        // The shell leads the group it was started in and is not reaped yet, so
        // its id still names that group and no other.
        if (pid <= 1) continue;
        ::kill(-pid, SIGKILL);
        log::Error(
            "start script still running after its time limit and no application found: killed its "
            "process group ",
            pid);
        int status = 0;
        if (!WaitUntil(pid, Clock::now() + std::chrono::seconds(5), status)) {
            KeepUnreaped(pid, "");  // killed; it no longer keeps the command from running
        }
    }
    return !living.empty();
}

Expected<std::string> RunCommand(const std::string &cmd) {
    return runInLinux(cmd);
}

Expected<std::string> RunCommand(const std::string &cmd, const CommandLimits &limits) {
    return runInLinux(cmd, limits);
}

std::string ProbeProcessList() {
    // procps and the busybox builds with full options take it; a busybox
    // without them refuses -e, and its plain listing holds every process.
    if (runInLinux("ps -eo pid,args >/dev/null")) {
        return "ps -eo pid,args";
    }
    return "ps";
}

std::string ProcessListCommand() {
    static const std::string chosen = [] {
        std::string list = ProbeProcessList();
        log::Info("process lookup lists processes with: ", list);
        return list;
    }();
    return chosen;
}

Expected<std::string> GetPidWithKeywords(const std::string &kw) {
    return GetPidWithKeywords(kw, ProcessListCommand());
}

Expected<std::string> GetPidWithKeywords(const std::string &kw, const std::string &listCommand) {
    auto r = runInLinux(listCommand + " | grep " + kw + " | grep -v grep | awk '{print $1}'");
    if (!r) {
        return std::unexpected(r.error());
    }
    return KeepPidsInOurCare(*r, OwnerOf, DaemonOwner());
}

Expected<std::string> SystemShellWithLimit::Run(const std::string &cmd) {
    return RunCommand(cmd, CommandLimits{.limit = limit_});
}

Expected<std::string> SystemShellWithLimit::FindPids(const std::string &kw) {
    return GetPidWithKeywords(kw);
}

Expected<std::string> SystemShellWithLimit::RunWithLimits(const std::string &cmd,
                                                          const CommandLimits &limits) {
    return RunCommand(cmd, limits);
}

bool SystemShellWithLimit::EndLeftRunning(const std::string &cmd) {
    return KillLeftRunning(cmd);
}

void SystemShellWithLimit::ChooseProcessList() {
    (void)ProcessListCommand();
}

Shell &SystemShell() {
    static SystemShellWithLimit shell;
    return shell;
}

}  // namespace vantor
