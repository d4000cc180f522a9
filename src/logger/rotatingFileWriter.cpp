// The daily log files: naming, taking a new file into use (link, lock, purge) and
// the write of each line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logger/localTime.hpp"
#include "logger/logger.hpp"
#include "utils/fileOps.hpp"
#include "utils/uniqueFd.hpp"

namespace vantor::log {

namespace {

// Seconds from 0001-01-01 00:00 to 1970-01-01 00:00. Rotation periods are counted
// from year 1, so a weekly period begins on a Monday, not on a Thursday.
constexpr std::int64_t kYearOneToUnix = 62135596800;

// One line on standard error per failure; the log itself may be what failed.
void Report(std::string_view what, std::string_view path, int err) {
    std::string line = "vantor log: ";
    line += what;
    if (!path.empty()) {
        line += ' ';
        line += path;
    }
    if (err != 0) {
        line += ": ";
        line += std::error_code(err, std::generic_category()).message();
    }
    line += '\n';
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string BaseName(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Expands the conversions of a file-name pattern that log names use (%Y %m %d %H %M,
// and %% for a percent sign); anything else is copied as it is.
std::string ExpandPattern(std::string_view pattern, const detail::CivilTime &t) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
            case 'Y':
                detail::AppendPadded(out, t.year, 4);
                break;
            case 'm':
                detail::AppendPadded(out, t.month, 2);
                break;
            case 'd':
                detail::AppendPadded(out, t.day, 2);
                break;
            case 'H':
                detail::AppendPadded(out, t.hour, 2);
                break;
            case 'M':
                detail::AppendPadded(out, t.minute, 2);
                break;
            case '%':
                out += '%';
                break;
            default:
                out += '%';
                out += pattern[i];
                break;
        }
    }
    return out;
}

constexpr std::string_view kNamePattern = ".%Y%m%d%H%M";

// Purge threads in flight, shared with the threads so a writer may go first.
struct PurgeTracker {
    std::mutex mu;
    std::condition_variable done;
    int running{0};
};

}  // namespace

struct RotatingFileWriter::State {
    explicit State(FileOptions opts) : options(std::move(opts)) {}

    void TakeIntoUse(const std::string &name, TimePoint now);
    bool Rotate(const std::string &name);
    void Purge(TimePoint now);
    void StartPurge(std::vector<std::string> paths);

    FileOptions options;
    std::mutex mu;
    std::string currentName;
    UniqueFd current;
    std::shared_ptr<PurgeTracker> purges{std::make_shared<PurgeTracker>()};
};

RotatingFileWriter::RotatingFileWriter(FileOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

RotatingFileWriter::~RotatingFileWriter() {
    WaitForPurges();
}

std::string RotatingFileWriter::FileNameFor(TimePoint now) const {
    std::int64_t seconds = detail::UnixSeconds(now);
    // The local wall clock read as if it were UTC, cut to the period.
    std::int64_t wall = seconds + detail::LocalOffset(seconds).count() + kYearOneToUnix;
    std::int64_t period = state_->options.rotation.count();
    if (period > 0) {
        std::int64_t rem = wall % period;
        if (rem < 0) {
            rem += period;
        }
        wall -= rem;
    }
    // Only the date part is a pattern: a '%' in the directory stays as it is.
    return state_->options.logPath + ExpandPattern(kNamePattern, detail::ToCivil(wall - kYearOneToUnix));
}

void RotatingFileWriter::Write(std::string_view line, TimePoint now) {
    std::string name = FileNameFor(now);
    std::lock_guard lock(state_->mu);
    if (!state_->current.Valid() || name != state_->currentName) {
        state_->TakeIntoUse(name, now);
        if (!state_->current.Valid() || name != state_->currentName) {
            return;  // reported; the entry is lost and the next one tries again
        }
    }
    if (auto r = WriteAll(state_->current.Get(), line); !r) {
        Report("cannot write to", state_->currentName, r.error().sysErrno);
    }
}

void RotatingFileWriter::Flush() {
    std::lock_guard lock(state_->mu);
    if (state_->current.Valid()) {
        ::fsync(state_->current.Get());
    }
}

void RotatingFileWriter::WaitForPurges() {
    auto tracker = state_->purges;
    std::unique_lock lock(tracker->mu);
    tracker->done.wait(lock, [&] { return tracker->running == 0; });
}

void RotatingFileWriter::State::TakeIntoUse(const std::string &name, TimePoint now) {
    std::string dir = ParentDir(name);
    if (auto r = MakeDirs(dir, 0755); !r) {
        Report("cannot create log directory", dir, r.error().sysErrno);
        return;
    }
    UniqueFd file(::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.Valid()) {
        Report("cannot open log file", name, errno);
        return;
    }

    // Whatever becomes of the link and the purge, the new file is used.
    std::string lockPath = name + "_lock";
    UniqueFd lockFile(::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!lockFile.Valid()) {
        Report("cannot create lock file, link and purge skipped:", lockPath, errno);
    } else {
        if (Rotate(name)) {
            Purge(now);
        }
        lockFile.Close();
        ::unlink(lockPath.c_str());
    }

    current = std::move(file);  // closes the previous file
    currentName = name;
}

// Points the link at `name`; false when the link was left as it was.
bool RotatingFileWriter::State::Rotate(const std::string &name) {
    const std::string &linkPath = options.logPath;
    std::string tempLink = name + "_symlink";
    // Relative to the link's directory, so the logs directory can be moved whole.
    std::string target = ParentDir(name) == ParentDir(linkPath) ? BaseName(name) : name;
    if (::symlink(target.c_str(), tempLink.c_str()) != 0) {
        Report("cannot create link", tempLink, errno);
        return false;
    }
    std::string linkDir = ParentDir(linkPath);
    if (auto r = MakeDirs(linkDir, 0755); !r) {
        Report("cannot create link directory", linkDir, r.error().sysErrno);
        ::unlink(tempLink.c_str());
        return false;
    }
    if (::rename(tempLink.c_str(), linkPath.c_str()) != 0) {
        Report("cannot move link into place:", linkPath, errno);
        ::unlink(tempLink.c_str());
        return false;
    }
    return true;
}

void RotatingFileWriter::State::Purge(TimePoint now) {
    // Everything named after the log path and a dot, the current file included;
    // the link itself has no dot after the name and so never matches.
    std::string dir = ParentDir(options.logPath);
    std::string prefix = BaseName(options.logPath) + ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        Report("cannot list", dir, ec.value());
        return;
    }
    TimePoint cutoff = now - options.maxAge;
    std::vector<std::string> expired;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (!entry.starts_with(prefix) || entry.ends_with("_lock") || entry.ends_with("_symlink")) {
            continue;
        }
        std::string path = dir + "/" + entry;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            continue;
        }
        auto modified =
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        if (TimePoint(std::chrono::duration_cast<TimePoint::duration>(modified)) <= cutoff) {
            expired.push_back(std::move(path));
        }
    }
    if (ec) {
        Report("cannot list", dir, ec.value());
        return;
    }
    if (!expired.empty()) {
        StartPurge(std::move(expired));
    }
}

void RotatingFileWriter::State::StartPurge(std::vector<std::string> paths) {
    auto tracker = purges;
    {
        std::lock_guard lock(tracker->mu);
        ++tracker->running;
    }
    try {
        std::thread([tracker, paths = std::move(paths)] {
            for (const auto &path : paths) {
                std::remove(path.c_str());
            }
            std::lock_guard lock(tracker->mu);
            --tracker->running;
            tracker->done.notify_all();
        }).detach();
    } catch (const std::system_error &e) {
        Report("cannot start purge thread", "", e.code().value());
        std::lock_guard lock(tracker->mu);
        --tracker->running;
        tracker->done.notify_all();
    }
}

}  // namespace vantor::log
