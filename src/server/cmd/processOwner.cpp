#include "server/cmd/processOwner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string_view>

#include "utils/uniqueFd.hpp"

namespace vantor {

namespace {

// A small /proc file whole; empty when it cannot be read.
std::string ReadProcFile(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return "";
    std::string text;
    std::array<char, 4096> buf{};
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf.data(), static_cast<size_t>(n));
    }
    return text;
}

std::optional<std::uint32_t> ParseUint(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The first of the four ids on the "Uid:" line: the real uid.
std::optional<std::uint32_t> RealUid(const std::string &status) {
    size_t at = status.rfind("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    return ParseUint(std::string_view(status).substr(at + 5));
}

std::optional<pid_t> ParsePid(std::string_view line) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec != std::errc() || end != line.data() + line.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

ProcessOwner OwnerOf(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessOwner owner;
    owner.realUid = RealUid(ReadProcFile(dir + "/status"));
    owner.loginUid = ParseUint(ReadProcFile(dir + "/loginuid"));
    return owner;
}

const ProcessOwner &DaemonOwner() {
    static const ProcessOwner self = OwnerOf(::getpid());
    return self;
}

bool InOurCare(const ProcessOwner &candidate, const ProcessOwner &daemon) {
    if (!candidate.realUid) return false;  // gone since the listing
    if (candidate.realUid == daemon.realUid) return true;
    if (!daemon.loginUid) return true;  // nothing to tell a login session's processes by
    return candidate.loginUid == daemon.loginUid;
}

std::string KeepPidsInOurCare(const std::string &pids, const std::function<ProcessOwner(pid_t)> &ownerOf,
                              const ProcessOwner &daemon) {
    std::string kept;
    size_t begin = 0;
    while (begin < pids.size()) {
        size_t end = pids.find('\n', begin);
        if (end == std::string::npos) end = pids.size();
        std::string_view line(pids.data() + begin, end - begin);
        begin = end + 1;
        if (line.empty()) continue;
        if (auto pid = ParsePid(line); pid && !InOurCare(ownerOf(*pid), daemon)) continue;
        if (!kept.empty()) kept += '\n';
        kept += line;
    }
    return kept;
}

}  // namespace vantor
