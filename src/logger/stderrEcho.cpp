// Standard error as the log's second output, for the service manager: its
// journal (systemctl status, journalctl -u) or a terminal. Only error entries
// and the start and stop lines go there, the message alone; the log files are
// untouched by it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logger/logger.hpp"

namespace vantor::log {

namespace {

std::atomic<Echo> echo{Echo::None};

}  // namespace

Echo DetectEcho() {
    // The journal names the stream it gave us as "device:inode"; a standard
    // error redirected since (by a script, say) is no longer it.
    if (const char *stream = std::getenv("JOURNAL_STREAM")) {
        unsigned long long dev = 0;
        unsigned long long ino = 0;
        struct stat st {};
        if (std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && ::fstat(STDERR_FILENO, &st) == 0 &&
            static_cast<unsigned long long>(st.st_dev) == dev &&
            static_cast<unsigned long long>(st.st_ino) == ino) {
            return Echo::Journal;
        }
    }
    if (::isatty(STDERR_FILENO) == 1) {
        return Echo::Terminal;
    }
    return Echo::None;
}

void SetEcho(Echo to) {
    echo.store(to, std::memory_order_relaxed);
}

std::string EchoText(Echo to, Level level, std::string_view msg) {
    std::string line;
    if (to == Echo::Journal) {
        // The journal's stream protocol reads a leading "<N>" as the priority.
        line = level <= Level::Error ? "<3>" : "<6>";
    } else if (level <= Level::Error) {
        line = "error: ";
    }
    for (char c : msg) {
        // One entry is one line there too.
        line += c == '\n' || c == '\r' ? ' ' : c;
    }
    line += '\n';
    return line;
}

void EchoEntry(Level level, std::string_view msg) {
    const Echo to = echo.load(std::memory_order_relaxed);
    if (to == Echo::None) {
        return;
    }
    const std::string line = EchoText(to, level, msg);
    if (to == Echo::Journal) {
        // Never waits: a journal that does not read costs the entry, not the
        // daemon (the logger's lock is held here).
        if (::send(STDERR_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ||
            errno != ENOTSOCK) {
            return;
        }
    }
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace vantor::log
