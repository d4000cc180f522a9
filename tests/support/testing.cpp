/*
 * Gives tests a controlled world around the daemon: files, loopback ports, shell commands, child
 * processes, stub tools and namespaces. Each way to start a Process builds a command and hands it
 * to StartCommand, which forks, puts the child in a process group of its own and execs. Stop and
 * Kill signal that group, and ExitStatus keeps the one status waitpid gives. The two namespace
 * helpers alter the calling process itself, so whatever is started after them inherits the change.
 */
#include "testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace vantor::testing {

TempDir::TempDir(const std::string &prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp fills in the X's in place, so it needs the writable buffer; path_ takes the finished
    // name only on success.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing; what cannot be removed stays
    // behind silently.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll) {
    // The condition is tested before the clock, so it runs at least once even with a zero timeout,
    // and once more after the last sleep. With 100ms and a poll of 50ms it is tested at about 0,
    // 50 and 100ms. A slow condition can overrun the timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (cond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
}

std::string ReadFile(const std::string &path) {
    // Reads to end of file rather than asking for a size, which /proc files report as 0. A missing
    // file gives the same empty string as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &content, int mode) {
    fs::create_directories(fs::path(path).parent_path());
    {
        // The inner block closes the stream before chmod, so the content is on file by then and a
        // script is never run while still open for writing here. chmod sets the exact mode,
        // whatever the umask.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool Exists(const std::string &path) {
    struct stat st {};
    // lstat, so a dangling link exists here, while FileSize follows it and gives -1.
    return ::lstat(path.c_str(), &st) == 0;
}

long long FileSize(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string HexBytes(const std::string &bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, or bytes from 0x80 up would index the digits with a negative number. 0xaf gives 10
    // and 15, so "af".
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::vector<std::string> ReadLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    // A blank line is kept as an empty string and a last line without a newline still counts; a
    // missing file gives no lines.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

int FreeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The port is only free,
    // not reserved: once the socket is closed another process may take it. A failed bind gives -1.
    addr.sin_port = 0;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool PortAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Success means the kernel completed the handshake for a listening socket; the server need not
    // have called accept yet. It will see a connection that closes without sending anything.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string ShellQuote(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so close them, add an escaped
        // quote and reopen: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

int Occurrences(const std::string &text, const std::string &part) {
    // An empty part would be found again at the same place forever, as the search advances by its
    // size.
    if (part.empty()) return 0;
    int n = 0;
    // Continues after the whole match, so "aa" occurs once in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

bool MakeUpgradeKey(const std::string &keyDir, const std::string &publicKeyPath) {
    const std::string key = ShellQuote(keyDir + "/key.pem");
    // The public half is derived only if the private key was written. Neither command creates
    // directories, so both target directories must exist.
    return Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                 " 2>/dev/null && openssl pkey -in " + key + " -pubout -out " + ShellQuote(publicKeyPath))
               .status == 0;
}

ShellResult Shell(const std::string &cmd) {
    // The status stays -1 when the shell cannot be started. Only stdout is collected; a command
    // that wants its errors in the output adds 2>&1.
    ShellResult r;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    // Reads until every holder of the pipe's write end has closed it, so a background process that
    // keeps stdout open holds this call up too.
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) {
        r.output.append(buf, n);
    }
    int st = ::pclose(p);
    // -1 also stands for a shell that a signal ended.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

namespace {

// Cross builds run the tests under an emulator, and there is no binfmt_misc to run
// a target program started from a test (the daemon) the same way: a program that
// is an ELF file for this executable's own machine gets the emulator's command in
// front of it. Scripts and host programs (mosquitto, python3) start as they are.
std::vector<std::string> EmulatorFor([[maybe_unused]] const std::string &program) {
#ifdef VANTOR_TEST_EMULATOR
    auto machine = [](const std::string &path) -> int {
        // Twenty bytes reach just past e_machine, at offsets 18 and 19. A file that is shorter,
        // unreadable or not ELF gives -1.
        unsigned char head[20] = {};
        std::ifstream in(path, std::ios::binary);
        if (!in.read(reinterpret_cast<char *>(head), sizeof head) || std::memcmp(head,
                                                                                 "\x7f"
                                                                                 "ELF",
                                                                                 4) != 0) {
            return -1;
        }
        // e_machine, in the file's own byte order (byte 5: 1 little, 2 big endian).
        return head[5] == 1 ? (head[18] | (head[19] << 8)) : (head[19] | (head[18] << 8));
    };
    int own = machine("/proc/self/exe");
    // The check on own keeps two unreadable files, both -1, from counting as the same machine.
    if (own >= 0 && machine(program) == own) {
        std::vector<std::string> prefix;
        // Split at white space only, so no word of the emulator's command can itself hold a space.
        std::istringstream words(VANTOR_TEST_EMULATOR);
        for (std::string w; words >> w;) {
            prefix.push_back(w);
        }
        return prefix;
    }
#endif
    return {};
}

}  // namespace

std::string TargetCommandLine(const std::string &program) {
    std::string line;
    for (const auto &word : EmulatorFor(program)) {
        line += ShellQuote(word) + " ";
    }
    return line + ShellQuote(program);
}

bool TargetRunsUnderEmulator() {
#ifdef VANTOR_TEST_EMULATOR
    return true;
#else
    return false;
#endif
}

Process::~Process() {
    Stop();
}

bool Process::Start(const std::vector<std::string> &argv, const std::string &cwd,
                    const std::optional<std::map<std::string, std::string>> &env,
                    const std::string &logFile) {
    // front() on an empty vector is undefined, hence the check.
    std::vector<std::string> command = argv.empty() ? argv : EmulatorFor(argv.front());
    command.insert(command.end(), argv.begin(), argv.end());
    // Cleared because the same object may have run in a namespace before; ProgramPid goes by this
    // flag.
    ownPidNamespace_ = false;
    return StartCommand(command, cwd, env, logFile);
}

bool Process::StartInPidNamespace(const std::vector<std::string> &argv, const std::string &cwd,
                                  const std::optional<std::map<std::string, std::string>> &env,
                                  const std::string &logFile) {
    // The shell is the namespace's init: it reaps orphans (a program that is
    // init reaps none, and their zombies would stay in its process list), and
    // it ignores SIGTERM as init while the program, in its process group, takes
    // it; the namespace ends with the shell.
    return StartUnderInit("\"$@\" & wait $!", argv, cwd, env, logFile);
}

// The status is the shell's number as text, so a program ended by SIGTERM (15) reads 143. The
// redirection creates the file before echo fills it, so wait for its content, not just its
// existence. ExitStatus stays empty after the program ends, because the init is still running.
bool Process::StartInLastingPidNamespace(const std::vector<std::string> &argv, const std::string &cwd,
                                         const std::map<std::string, std::string> &env,
                                         const std::string &logFile, const std::string &statusFile) {
    // The init shell reaps, records the status, and then only waits to be stopped.
    return StartUnderInit(
        "\"$@\" & wait $!; echo $? > " + ShellQuote(statusFile) + "; while :; do sleep 1; done", argv, cwd,
        env, logFile);
}

// --pid applies only to children of unshare, so --fork is what makes the shell pid 1. The word
// after the script becomes the shell's $0; everything added behind it is "$@", the program's own
// command line.
bool Process::StartUnderInit(const std::string &initScript, const std::vector<std::string> &argv,
                             const std::string &cwd,
                             const std::optional<std::map<std::string, std::string>> &env,
                             const std::string &logFile) {
    // --kill-child: the namespace ends with unshare too.
    std::vector<std::string> command = {"/usr/bin/unshare", "--pid",   "--fork", "--mount-proc",
                                        "--kill-child",     "/bin/sh", "-c",     initScript,
                                        "vantor-test-init"};
    // The emulator goes directly before the program, inside the namespace: unshare and the shell
    // are host programs.
    if (!argv.empty()) {
        auto emulator = EmulatorFor(argv.front());
        command.insert(command.end(), emulator.begin(), emulator.end());
    }
    command.insert(command.end(), argv.begin(), argv.end());
    ownPidNamespace_ = true;
    return StartCommand(command, cwd, env, logFile);
}

namespace {

// Children of `parent`, from one scan of /proc, the first started first: the
// order of their numbers says nothing once the numbers have wrapped.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    // Start time comes first in the pair, so the sort orders by it; two started in the same clock
    // tick fall back to the lower pid.
    std::vector<std::pair<unsigned long long, pid_t>> found;  // (start time, pid)
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read; its text is then empty, has no ')'
        // and is skipped.
        std::string stat = ReadFile("/proc/" + name + "/stat");
        // pid (comm) state ppid ... starttime (the 22nd field): comm may hold
        // anything, so read after its last ')'.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, skipped;
        long ppid = 0;
        if (!(rest >> state >> ppid) || ppid != parent) continue;
        // State and ppid were fields 3 and 4; this drops 5 to 21, leaving field 22 next.
        for (int field = 5; field < 22 && rest >> skipped; ++field) {
        }
        unsigned long long started = 0;
        if (!(rest >> started)) continue;
        found.emplace_back(started, static_cast<pid_t>(std::stol(name)));
    }
    std::sort(found.begin(), found.end());
    std::vector<pid_t> out;
    for (const auto &[started, pid] : found) out.push_back(pid);
    return out;
}

}  // namespace

// Ask only while the program runs: after it ends, the init's first child may be an orphan or the
// init's own sleep. Under an emulator the pid is the emulator's process.
pid_t Process::ProgramPid() const {
    if (!ownPidNamespace_) return pid_;
    // unshare -> init shell -> the program, its first child (the others are
    // orphans the program left, the application among them).
    for (pid_t init : ChildrenOf(pid_)) {
        auto programs = ChildrenOf(init);
        if (!programs.empty()) return programs.front();
    }
    return -1;
}

bool Process::StartCommand(const std::vector<std::string> &command, const std::string &cwd,
                           const std::optional<std::map<std::string, std::string>> &env,
                           const std::string &logFile) {
    std::vector<std::string> envStrings;
    // No map means the test's own environment is inherited; an empty map means an empty
    // environment.
    if (env) {
        for (const auto &[k, v] : *env) {
            envStrings.push_back(k + "=" + v);
        }
    }
    // These arrays hold pointers into command and envStrings, so both must be complete before and
    // stay unchanged until exec. Building them ahead of the fork also spares the child any
    // allocation, which could deadlock if another thread held the heap's lock.
    std::vector<char *> args;
    for (const auto &a : command) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // Otherwise ExitStatus would answer for the new process with the previous run's status.
    status_.reset();
    pid_ = ::fork();
    if (pid_ < 0) {
        return false;
    }
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // The parent has already returned true by then, so a bad directory (126) or a failed exec
        // (127) shows only in ExitStatus. _exit skips the exit handlers and stdio buffers copied
        // from the test.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        if (!logFile.empty()) {
            // Opened after chdir, so a relative log path is taken from cwd. Appending lets
            // restarts share one log; if the open fails, output stays with the test's own.
            int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
        }
        // Reading stdin gives end of file at once instead of taking the test's input.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::close(devnull);
        }
        // Neither call searches PATH, so the first word has to be a path.
        if (env) {
            ::execve(args[0], args.data(), envp.data());
        } else {
            ::execv(args[0], args.data());
        }
        _exit(127);
    }
    return true;
}

bool Process::Running() {
    return pid_ > 0 && !ExitStatus().has_value();
}

std::optional<int> Process::ExitStatus() {
    // With pid_ at -1, waitpid would reap any child of the test. After Stop or Kill this returns
    // the status they kept.
    if (pid_ <= 0) {
        return status_;
    }
    if (status_) {
        return status_;
    }
    int st = 0;
    // waitpid gives a status only once per child, so it is cached. It is the raw wait word: exit
    // code 1 is stored as 256, for WIFEXITED and WEXITSTATUS to take apart.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
    }
    return status_;
}

void Process::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        return;
    }
    // Signals go to the group and to the pid as well, since a child just forked may not have made
    // its group yet. If the leader has already ended, only the SIGKILL further down runs, for
    // members of the group it left behind.
    if (!ExitStatus()) {
        // The whole group: scripts the daemon started go too.
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        if (!WaitFor([&] { return ExitStatus().has_value(); }, grace, 20ms)) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            // This wait has no deadline: SIGKILL cannot be caught or ignored.
            int st = 0;
            ::waitpid(pid_, &st, 0);
            status_ = st;
        }
    }
    ::kill(-pid_, SIGKILL);
    // Makes a second Stop, such as the destructor's, do nothing, while status_ stays readable.
    pid_ = -1;
}

void Process::Kill() {
    // Guards against kill(-1), which signals every process the test may signal; as root that is
    // nearly the whole machine.
    if (pid_ <= 1) {
        return;
    }
    // The namespace's init goes with unshare (--kill-child), and with it
    // everything in the namespace.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = st;
    pid_ = -1;
}

StubDir::StubDir() {
    for (const char *name : {"reboot", "date", "hwclock"}) {
        AddStub(name);
    }
}

void StubDir::AddStub(const std::string &name, const std::string &body) {
    // The call is recorded before the body runs, so a body may exit with any status. The name goes
    // into the script unquoted by ShellQuote, so it must be a plain word; the stub's arguments are
    // printed through %s, so percent signs in them stay as they are.
    std::string script =
        "#!/bin/sh\n"
        "{ printf '%s' \"" +
        name + "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> '" + CallLog() +
        "'\n" + body + "\n";
    WriteFile(dir_ / name, script, 0755);
}

std::vector<std::string> StubDir::Calls() const {
    return ReadLines(CallLog());
}

std::string StubDir::SearchPath() const {
    return Path() + ":/usr/local/bin:/usr/bin:/bin";
}

InstallDir::InstallDir() {
    fs::create_directories(WorkDir());
    fs::create_directories(HvacDir());
    // A real copy, so changing Binary() leaves DaemonBinary() untouched. The directories above
    // must exist first; a failure here throws.
    fs::copy_file(DaemonBinary(), Binary(), fs::copy_options::overwrite_existing);
    ::chmod(Binary().c_str(), 0755);
}

void InstallDir::WriteConfig(const std::string &json) {
    WriteFile(WorkDir() + "/baseconfig.json", json, 0644);
}

void InstallDir::WriteHvacScript(const std::string &name, const std::string &body) {
    WriteFile(HvacDir() + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

std::vector<std::string> InstallDir::LogLines() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(WorkDir() + "/logs", ec)) {
        std::string name = e.path().filename().string();
        // The trailing dot leaves out vantor.log itself, and links are skipped, so no line is read
        // twice through a link.
        if (name.rfind("vantor.log.", 0) == 0 && !e.is_symlink()) {
            files.push_back(e.path().string());
        }
    }
    // Directory order is unspecified; names are compared as text. A missing logs directory simply
    // gives no lines.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto &f : files) {
        for (auto &l : ReadLines(f)) {
            lines.push_back(std::move(l));
        }
    }
    return lines;
}

bool EnterNetworkNamespace(const std::string &mac, const std::string &cidr, std::string *why) {
    if (::geteuid() != 0) {
        *why = "network namespaces need root";
        return false;
    }
    // Affects the calling thread and what it starts later, the shell below included. Nothing here
    // moves it back, even if the setup then fails.
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        return false;
    }
    // Each step runs only if the one before succeeded. The peer has to be up as well, or eth0
    // would have no carrier.
    std::string cmd =
        "ip link set lo up && ip link add eth0 type veth peer name vantor-peer && "
        "ip link set eth0 address " +
        mac + " && ip addr add " + cidr + " dev eth0 && ip link set vantor-peer up && ip link set eth0 up";
    auto r = Shell("PATH=/usr/sbin:/sbin:/usr/bin:/bin; " + cmd + " 2>&1");
    if (r.status != 0) {
        *why = "setting up eth0 failed: " + r.output;
        return false;
    }
    return true;
}

bool MountSmallDisk(const std::string &dir, std::int64_t bytes, std::string *why) {
    // One private namespace serves all later mounts; further calls only add a tmpfs to it.
    static bool privateNamespace = false;
    if (!privateNamespace) {
        if (::geteuid() != 0) {
            *why = "mounting a tmpfs needs root";
            return false;
        }
        // Nothing mounted here propagates back to the machine's own namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            *why = std::string("private mount namespace: ") + std::strerror(errno);
            return false;
        }
        // Set only after both steps succeeded, so a call after a failure tries them again.
        privateNamespace = true;
    }
    // tmpfs takes size=0 as no limit, so bytes must be positive; other sizes are rounded up to
    // whole pages.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("vantor-small-disk", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        *why = "mount tmpfs on " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// MNT_DETACH takes the mount out of the tree even while files on it are open; the result is
// ignored, so unmounting twice does no harm.
void UnmountSmallDisk(const std::string &dir) {
    (void)::umount2(dir.c_str(), MNT_DETACH);
}

std::string DaemonBinary() {
    return VANTOR_BINARY;
}
std::string SupportDir() {
    return VANTOR_TEST_SUPPORT_DIR;
}

}  // namespace vantor::testing
