// Cost of one log line: formatting alone, and formatting plus the write through
// the daily file writer (one write(2) per line, no buffering).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "logger/logger.hpp"
#include "support/testing.hpp"

namespace {

using vantor::log::Level;

// Times formatting a log line from an explicit source position, formatting one from a
// std::source_location, and formatting plus a write to a file in a temporary directory. All three
// use this fixed time, 02:00 UTC on 3 April 2025, so the loops read no clock and the writer is
// given the same day on every call.
const vantor::log::TimePoint kNow =
    std::chrono::sys_days{std::chrono::year{2025} / 4 / 3} + std::chrono::hours(2);

void BM_FormatLine(benchmark::State &state) {
    const std::string msg = "Running Linux cmd:ps | grep hvac | grep -v grep | awk '{print $1}'";
    for (auto _ : state) {
        auto line = vantor::log::FormatLine(Level::Info, msg, kNow, "Vantor/server/cmd.runInLinux",
                                            "src/server/cmd/linuxProcess.cpp", 57);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_FormatLine);

void BM_FormatLineWithCaller(benchmark::State &state) {
    const std::string msg = "get mqtt config failured, exception->连接超时";
    // Taken once, outside the loop, so every line carries this function and this position.
    const auto loc = std::source_location::current();
    for (auto _ : state) {
        auto line = vantor::log::FormatLine(Level::Error, msg, kNow, loc);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_FormatLineWithCaller);

void BM_WriteLine(benchmark::State &state) {
    // Declared before the writer and therefore destroyed after it, so the directory outlives the
    // writer that logs into it.
    vantor::testing::TempDir dir("vantor-log-bench");
    vantor::log::FileOptions options;
    options.logPath = dir / "logs/vantor.log";
    vantor::log::RotatingFileWriter writer(options);
    const std::string msg = "Running Linux cmd:ps | grep hvac | grep -v grep | awk '{print $1}'";
    for (auto _ : state) {
        auto line = vantor::log::FormatLine(Level::Info, msg, kNow, "Vantor/server/cmd.runInLinux",
                                            "src/server/cmd/linuxProcess.cpp", 57);
        writer.Write(line, kNow);
    }
    // Outside the loop, so the wait is not timed, and ahead of the destruction of the writer and
    // its directory.
    writer.WaitForPurges();
}
BENCHMARK(BM_WriteLine);

}  // namespace

BENCHMARK_MAIN();
