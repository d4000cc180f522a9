// The daily log files: naming, taking a new file into use (link, lock, purge) and
// the write of each line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <source_location>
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

// What the budget keeps back for the lines that say how many were dropped (an
// eighth of the budget when that is less).
constexpr std::uint64_t kNoticeRoom = 64 * 1024;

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

    // The budget: the files counted anew, room made by removing the oldest
    // others, and the line that says what was dropped.
    void Count();
    bool MakeRoom(std::uint64_t bytes, std::uint64_t limit);
    bool Append(std::string_view line);
    void NoteDropped(TimePoint now);

    FileOptions options;
    std::mutex mu;  // guards everything below
    std::string currentName;
    UniqueFd current;
    std::shared_ptr<PurgeTracker> purges{std::make_shared<PurgeTracker>()};

    // The log files other than the current one, oldest first, and what all of
    // them hold, the current one included.
    struct OtherFile {
        std::string path;
        std::uint64_t bytes;
    };
    std::vector<OtherFile> others;
    std::uint64_t used{0};
    // Lines dropped since the last line that said so, and when it was written.
    std::uint64_t dropped{0};
    std::optional<TimePoint> lastNotice;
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
    // Room for the line that says what was dropped is kept back from the
    // others, so that it can still go in once they no longer do.
    const std::uint64_t max = state_->options.maxBytes;
    const std::uint64_t limit = max == 0 ? 0 : max - std::min(max / 8, kNoticeRoom);
    if (limit == 0 || state_->MakeRoom(line.size(), limit)) {
        (void)state_->Append(line);
    } else {
        ++state_->dropped;
    }
    state_->NoteDropped(now);
}

void RotatingFileWriter::SetMaxBytes(std::uint64_t maxBytes) {
    std::lock_guard lock(state_->mu);
    state_->options.maxBytes = maxBytes;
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
    Count();
}

void RotatingFileWriter::State::Count() {
    others.clear();
    used = 0;
    struct stat st {};
    if (::fstat(current.Get(), &st) == 0) {
        used = static_cast<std::uint64_t>(st.st_size);
    }
    std::string dir = ParentDir(options.logPath);
    std::string prefix = BaseName(options.logPath) + ".";
    struct Found {
        OtherFile file;
        struct timespec modified;
    };
    std::vector<Found> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        std::string path = dir + "/" + entry;
        if (!entry.starts_with(prefix) || entry.ends_with("_lock") || entry.ends_with("_symlink") ||
            path == currentName || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        found.push_back({{path, static_cast<std::uint64_t>(st.st_size)}, st.st_mtim});
    }
    if (ec) {
        Report("cannot list", dir, ec.value());
    }
    // Oldest first.
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
        return a.file.path < b.file.path;
    });
    for (auto &f : found) {
        used += f.file.bytes;
        others.push_back(std::move(f.file));
    }
}

bool RotatingFileWriter::State::MakeRoom(std::uint64_t bytes, std::uint64_t limit) {
    std::size_t gone = 0;
    while (used + bytes > limit && gone < others.size()) {
        const OtherFile &oldest = others[gone++];
        // Gone already (the age purge, a hand) frees the same room.
        if (::unlink(oldest.path.c_str()) != 0 && errno != ENOENT) {
            Report("cannot remove", oldest.path, errno);
        }
        used -= std::min(used, oldest.bytes);
    }
    others.erase(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(gone));
    return used + bytes <= limit;
}

bool RotatingFileWriter::State::Append(std::string_view line) {
    if (auto r = WriteAll(current.Get(), line); !r) {
        Report("cannot write to", currentName, r.error().sysErrno);
        return false;
    }
    used += line.size();
    return true;
}

void RotatingFileWriter::State::NoteDropped(TimePoint now) {
    if (dropped == 0) {
        return;
    }
    // A clock set back counts as a minute gone.
    if (lastNotice && now >= *lastNotice && now - *lastNotice < std::chrono::minutes(1)) {
        return;
    }
    lastNotice = now;
    std::string msg = "log budget of " + std::to_string(options.maxBytes) +
                      " bytes reached: " + std::to_string(dropped) + " lines dropped";
    std::string line = FormatLine(Level::Error, msg, now, std::source_location::current());
    // Without room even for this line the count goes on and is said later.
    if (options.maxBytes != 0 && !MakeRoom(line.size(), options.maxBytes)) {
        return;
    }
    if (Append(line)) {
        dropped = 0;
    }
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
