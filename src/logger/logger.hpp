// The process-wide logger. Every thread logs through it; each entry becomes one
// line in the daily log file, formatted and written before the call returns.
//
//   log::Info("Running Linux cmd:", cmd);
//   log::Error("get mqtt config failured, exception->", err);
//
// Operands are joined with nothing between them; an operand that is not text
// stands as its text form (anything with String(), numbers, booleans). The
// caller's routine and source position are taken from std::source_location.
// Logging never fails towards its caller: problems go to standard error.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantor::log {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view LevelName(Level level);

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// Where formatted lines go. The rotating file writer is the one used by the daemon;
// tests may install another.
class Sink {
public:
    virtual ~Sink() = default;
    // `now` is the entry's time, so file names follow the same clock as the line.
    virtual void Write(std::string_view line, TimePoint now) = 0;
    // What was written is on its way to the disk when this returns (the process
    // is about to end).
    virtual void Flush() {}
};

inline constexpr std::uint64_t kDefaultLogMaxBytes = 64ULL * 1024 * 1024;

struct FileOptions {
    std::string logPath;  // the link; files are logPath + ".%Y%m%d%H%M"
    std::chrono::seconds rotation{std::chrono::hours(24)};
    std::chrono::seconds maxAge{std::chrono::hours(24 * 10)};
    // The most bytes the log files together may hold; 0: no bound but their age.
    std::uint64_t maxBytes{kDefaultLogMaxBytes};
};

// The daily file writer: names files after the local date, keeps `logPath` as a
// symbolic link to the current file, purges files older than maxAge on a thread
// of its own when a new file is taken into use.
//
// The files together keep to maxBytes: a line that would pass it first removes
// the oldest other files, and when the current file alone leaves no room the
// line is dropped. A line at most once a minute says how many were dropped
// (error level, "log budget of N bytes reached: M lines dropped"); it goes in
// only while there is room for it, so the bound holds on the directory. What
// the files hold is counted when a file is taken into use and then by what is
// written.
class RotatingFileWriter final : public Sink {
public:
    explicit RotatingFileWriter(FileOptions options);
    ~RotatingFileWriter() override;
    RotatingFileWriter(const RotatingFileWriter &) = delete;
    RotatingFileWriter &operator=(const RotatingFileWriter &) = delete;

    void Write(std::string_view line, TimePoint now) override;
    // Every line goes to the file as it is written; this syncs the file.
    void Flush() override;

    // A new bound for the files (see FileOptions::maxBytes), from the next line on.
    void SetMaxBytes(std::uint64_t maxBytes);

    // The file name for a moment (local date and time cut to the rotation period).
    std::string FileNameFor(TimePoint now) const;

    // Waits for purge threads started so far (tests only; the daemon never waits).
    void WaitForPurges();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Daemon set-up: level info, caller reporting on, the rotating writer for
// workDir + "/logs/vantor.log" as the only output. Opens no file yet.
void Setup(const std::string &workDir);

// Replaces the output and the clock (tests). A null sink drops every entry.
void SetSink(std::shared_ptr<Sink> sink, Clock clock = {});
void SetLevel(Level level);

// The bound on the log files' bytes, for the daemon's file writer (the
// configuration is read after the log is set up); other sinks ignore it.
void SetMaxBytes(std::uint64_t maxBytes);

// The sink's Flush, for a process that is about to end.
void Flush();

// Formats and writes one entry; dropped when below the level or before set-up.
// Error entries (and more severe ones) also go to the echo.
void Write(Level level, std::string_view msg, const std::source_location &loc);
// The same, with the echo for any level (`echoed`): the start and stop lines.
void Write(Level level, std::string_view msg, const std::source_location &loc, bool echoed);

// Standard error as a second output for the service manager: the journal
// (JOURNAL_STREAM names standard error) or a terminal. Error entries and
// the lines given to Announce go there, the message alone, with the
// journal's priority prefix ("<3>" for errors) when it is the journal. The
// log files are the same with or without it.
enum class Echo { None, Journal, Terminal };
// Where standard error leads, from the environment and the descriptor.
Echo DetectEcho();
// None until set (tests, and a daemon whose standard error is a file or
// nothing).
void SetEcho(Echo to);
// The text sent to the echo for one entry.
std::string EchoText(Echo to, Level level, std::string_view msg);
void EchoEntry(Level level, std::string_view msg);

// --- line format, exposed for tests and benchmarks ---

// Appends `value` bare when every character is an ASCII letter, digit or one of
// -._/@^+, otherwise double-quoted with backslash escapes for quotes, backslashes,
// control characters, invalid UTF-8 and characters that are not printable.
void AppendValue(std::string &out, std::string_view value);

// How much of a text from outside (a received command's payload, a publication's
// body) a log line holds.
inline constexpr std::size_t kExcerptBytes = 1024;

// `text` as a part of a message: whole when its form in the line (escapes
// included) takes at most `budget` bytes; otherwise the longest start that
// does, cut between characters, followed by "… (N bytes)" with N the length of
// the whole text. The bound holds on the bytes written, however many of the
// text's bytes the line escapes.
std::string Excerpt(std::string_view text, std::size_t budget = kExcerptBytes);

// Whether a code point stands as it is inside a quoted value: Unicode letters,
// marks, numbers, punctuation and symbols, and the ASCII space.
bool IsPrint(char32_t c);

// RFC 3339 with whole seconds and the local offset ("Z" when zero).
std::string FormatTime(TimePoint now);
// The same with a given offset east of UTC, whatever the local zone is.
std::string FormatTime(TimePoint now, std::chrono::seconds utcOffset);

// "main" for the top source folder, else "Vantor/" + folder, from a path like
// "src/server/cmd/linuxProcess.cpp".
std::string PackagePath(std::string_view file);

// The bare routine name from a compiler's function signature:
// "void vantor::Client::Publish(const string&)" gives "Client.Publish".
std::string RoutineName(std::string_view signature);

std::string FormatLine(Level level, std::string_view msg, TimePoint now, const std::source_location &loc);
// The same with the caller given as text: `func` as the func field, `file` and `line`
// as the source position.
std::string FormatLine(Level level, std::string_view msg, TimePoint now, std::string_view func,
                       std::string_view file, std::uint_least32_t line);

namespace detail {

template <typename T>
void AppendOperand(std::string &out, const T &v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T &, std::string_view>) {
        out += std::string_view(v);
    } else if constexpr (std::is_same_v<D, char>) {
        out += v;
    } else if constexpr (std::is_arithmetic_v<D>) {
        out += std::to_string(v);
    } else if constexpr (requires { v.String(); }) {
        out += v.String();
    } else {
        static_assert(sizeof(T) == 0, "no text form for this operand");
    }
}

template <typename... Ts>
std::string Join(const Ts &...parts) {
    std::string out;
    (AppendOperand(out, parts), ...);
    return out;
}

}  // namespace detail

template <typename... Ts>
struct Info {
    explicit Info(const Ts &...parts, std::source_location loc = std::source_location::current()) {
        Write(Level::Info, detail::Join(parts...), loc);
    }
};
template <typename... Ts>
Info(const Ts &...) -> Info<Ts...>;

template <typename... Ts>
struct Error {
    explicit Error(const Ts &...parts, std::source_location loc = std::source_location::current()) {
        Write(Level::Error, detail::Join(parts...), loc);
    }
};
template <typename... Ts>
Error(const Ts &...) -> Error<Ts...>;

// An info entry that also goes to the echo: the daemon's start and stop.
template <typename... Ts>
struct Announce {
    explicit Announce(const Ts &...parts, std::source_location loc = std::source_location::current()) {
        Write(Level::Info, detail::Join(parts...), loc, true);
    }
};
template <typename... Ts>
Announce(const Ts &...) -> Announce<Ts...>;

template <typename... Ts>
struct Debug {
    explicit Debug(const Ts &...parts, std::source_location loc = std::source_location::current()) {
        Write(Level::Debug, detail::Join(parts...), loc);
    }
};
template <typename... Ts>
Debug(const Ts &...) -> Debug<Ts...>;

}  // namespace vantor::log
