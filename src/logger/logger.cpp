// The process-wide logger: level, output and clock, and the one lock under which
// each entry is formatted and written.
#include "logger/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "utils/wallClock.hpp"

namespace vantor::log {

namespace {

struct CallSite {
    const char *file;
    const char *function;
    bool operator==(const CallSite &) const = default;
};

struct CallSiteHash {
    std::size_t operator()(const CallSite &c) const {
        return std::hash<const void *>()(c.file) * 31 + std::hash<const void *>()(c.function);
    }
};

struct Logger {
    std::mutex mu;
    std::atomic<Level> level{Level::Info};
    std::shared_ptr<Sink> sink;
    Clock clock;
    // func fields by call site: the names never change and parsing a signature per
    // entry would be wasted work on every periodic log line.
    std::unordered_map<CallSite, std::string, CallSiteHash> funcs;

    const std::string &FuncFor(const std::source_location &loc) {
        CallSite site{loc.file_name(), loc.function_name()};
        auto it = funcs.find(site);
        if (it == funcs.end()) {
            std::string func = PackagePath(loc.file_name());
            func += '.';
            func += RoutineName(loc.function_name());
            it = funcs.emplace(site, std::move(func)).first;
        }
        return it->second;
    }
};

// Never destroyed: threads that outlive main may still log.
Logger &TheLogger() {
    static Logger *logger = new Logger;
    return *logger;
}

}  // namespace

void Setup(const std::string &workDir) {
    FileOptions options;
    options.logPath = workDir + "/logs/vantor.log";
    options.rotation = std::chrono::hours(24);
    options.maxAge = std::chrono::hours(24 * 10);
    SetLevel(Level::Info);
    SetSink(std::make_shared<RotatingFileWriter>(std::move(options)));
}

void SetSink(std::shared_ptr<Sink> sink, Clock clock) {
    Logger &logger = TheLogger();
    std::shared_ptr<Sink> previous;
    {
        std::lock_guard lock(logger.mu);
        previous = std::exchange(logger.sink, std::move(sink));
        logger.clock = std::move(clock);
    }
    // `previous` goes here, outside the lock, in case its end takes a while.
}

void Flush() {
    Logger &logger = TheLogger();
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(logger.mu);
        sink = logger.sink;
    }
    if (sink) {
        sink->Flush();
    }
}

void SetMaxBytes(std::uint64_t maxBytes) {
    Logger &logger = TheLogger();
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(logger.mu);
        sink = logger.sink;
    }
    if (auto *writer = dynamic_cast<RotatingFileWriter *>(sink.get())) {
        writer->SetMaxBytes(maxBytes);
    }
}

void SetLevel(Level level) {
    TheLogger().level.store(level, std::memory_order_relaxed);
}

void Write(Level level, std::string_view msg, const std::source_location &loc) {
    Write(level, msg, loc, level <= Level::Error);
}

void Write(Level level, std::string_view msg, const std::source_location &loc, bool echoed) {
    Logger &logger = TheLogger();
    if (level > logger.level.load(std::memory_order_relaxed)) {
        return;
    }
    try {
        std::lock_guard lock(logger.mu);
        if (!logger.sink) {
            return;
        }
        TimePoint now = logger.clock ? logger.clock() : WallClockNow();
        std::string line = FormatLine(level, msg, now, logger.FuncFor(loc), loc.file_name(), loc.line());
        logger.sink->Write(line, now);
        if (echoed) {
            EchoEntry(level, msg);
        }
    } catch (const std::exception &e) {
        std::string line = "vantor log: entry lost: ";
        line += e.what();
        line += '\n';
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
}

}  // namespace vantor::log
