#include "server/cmd/linuxProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>

#include "logger/logger.hpp"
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

std::string SignalText(int sig) {
    const char *d = ::strsignal(sig);
    std::string text = d != nullptr ? d : "signal " + std::to_string(sig);
    for (auto &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Reads both pipes until both reach end of stream, so a command that fills its
// error pipe never blocks on us. Standard error is drained and dropped.
void Drain(int outFd, int errFd, std::string &out) {
    std::array<char, 8192> buf{};
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                if (i == 0) out.append(buf.data(), static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

Expected<std::string> runInLinux(const std::string &cmd) {
    log::Info("Running Linux cmd:", cmd);

    Pipe out, err;
    if (!out.Ok() || !err.Ok()) {
        return SystemError("fork/exec /bin/sh: pipe");
    }
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.Get(), out.Write(), 1);
    ::posix_spawn_file_actions_adddup2(actions.Get(), err.Write(), 2);
    // Nothing of ours may reach the shell: not the log file, not the broker or
    // HTTP sockets that libraries open without close-on-exec.
    ::posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3);

    // The daemon ignores SIGPIPE for its sockets; commands get the default back.
    SpawnAttr attr;
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(attr.Get(), &defaults);
    ::posix_spawnattr_setflags(attr.Get(), POSIX_SPAWN_SETSIGDEF);

    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string line = cmd;
    char *argv[] = {shell.data(), dashC.data(), line.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", actions.Get(), attr.Get(), argv, environ);
    if (rc != 0) {
        return SystemError("fork/exec /bin/sh", rc);
    }
    out.CloseWrite();
    err.CloseWrite();

    std::string output;
    Drain(out.Read(), err.Read(), output);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return SystemError("wait /bin/sh");
        }
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) != 0) {
            std::string text = "exit status " + std::to_string(WEXITSTATUS(status));
            return MakeError(ErrorCode::Command, text);
        }
    } else if (WIFSIGNALED(status)) {
        std::string text = "signal: " + SignalText(WTERMSIG(status));
        if (WCOREDUMP(status)) {
            text += " (core dumped)";
        }
        return MakeError(ErrorCode::Command, text);
    }
    return Trim(output);
}

Expected<std::string> RunCommand(const std::string &cmd) {
    return runInLinux(cmd);
}

std::string QuoteForShell(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

Expected<std::string> GetPidWithKeywords(const std::string &kw) {
    auto r = runInLinux("ps | grep " + kw + " | grep -v grep | awk '{print $1}'");
    if (!r) {
        return std::unexpected(r.error());
    }
    return *r;
}

namespace {
class RealShell final : public Shell {
public:
    Expected<std::string> Run(const std::string &cmd) override { return RunCommand(cmd); }
    Expected<std::string> FindPids(const std::string &kw) override { return GetPidWithKeywords(kw); }
};
}  // namespace

Shell &SystemShell() {
    static RealShell shell;
    return shell;
}

}  // namespace vantor
