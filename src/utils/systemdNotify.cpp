/*
 * Reads the service manager's settings from the environment and sends it datagrams.
 * TakeNotifyTarget reads the variables before removing them, so a second call finds none; the
 * socket name it returns goes to Notify, which succeeds without sending when it is empty.
 */
#include "utils/systemdNotify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "utils/uniqueFd.hpp"

namespace vantor {

namespace {

std::optional<long long> NumberOf(const char *text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    long long value = 0;
    const char *end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    // The whole text must be a positive number: "30s" stops ptr short of end and gives none.
    if (ec != std::errc() || ptr != end || value <= 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

NotifyTarget TakeNotifyTarget() {
    NotifyTarget target;
    if (const char *socket = std::getenv("NOTIFY_SOCKET")) {
        target.socket = socket;
    }
    auto usec = NumberOf(std::getenv("WATCHDOG_USEC"));
    const char *pidText = std::getenv("WATCHDOG_PID");
    auto pid = NumberOf(pidText);
    // An absent pid means us, but one that is present and unreadable does not.
    const bool forUs = pidText == nullptr || (pid && *pid == static_cast<long long>(::getpid()));
    if (usec && forUs) {
        target.watchdog = std::chrono::microseconds(*usec);
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    return target;
}

Result Notify(const std::string &socket, std::string_view state) {
    if (socket.empty()) {
        return Ok();
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A name that fills sun_path is refused, which leaves room for a path's closing zero.
    if (socket.size() >= sizeof addr.sun_path || (socket[0] != '/' && socket[0] != '@')) {
        return MakeError(ErrorCode::Generic, "NOTIFY_SOCKET not usable: " + socket);
    }
    std::memcpy(addr.sun_path, socket.data(), socket.size());
    if (socket[0] == '@') {
        addr.sun_path[0] = '\0';
    }
    // The exact length matters for an abstract name, where trailing zero bytes would be part of
    // it.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        return SystemError("socket");
    }
    if (::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr *>(&addr), len) < 0) {
        return SystemError("sendto " + socket);
    }
    return Ok();
}

std::string StatusLine(std::string_view text) {
    std::string line(text);
    for (char &c : line) {
        // Breaks are replaced one for one: "\r\n" becomes two spaces.
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}

}  // namespace vantor
