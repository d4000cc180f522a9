// Package transfer against the standard tools, on loopback:
//   DownloadFile of a 256 MiB file versus the curl command line (throughput ratio),
//   and how far the process's peak resident memory grows during the download;
//   Unzip of a 100 MiB archive versus `unzip -q` (speed ratio).
// Each figure is the best of a few runs. Needs python3, curl, zip and unzip.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "server/download/fileDownload.hpp"
#include "support/httpServer.hpp"
#include "support/testing.hpp"
#include "utils/archive.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vantor::testing::Shell;
using vantor::testing::TempDir;

constexpr int kRuns = 3;
constexpr long long kDownloadSize = 256LL << 20;
constexpr long long kArchiveData = 100LL << 20;

double Seconds(const std::function<bool()> &run, bool *ok) {
    auto start = Clock::now();
    *ok = run() && *ok;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// `prepare` runs before each timed run, outside the timing.
double Best(const std::function<bool()> &run, bool *ok, const std::function<void()> &prepare = {}) {
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        if (prepare) {
            prepare();
        }
        best = std::min(best, Seconds(run, ok));
    }
    return best;
}

// A field of /proc/self/status in KiB.
long StatusKiB(const std::string &field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// Starts a fresh peak-RSS measurement (Linux 4.0 and later).
bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

bool Sh(const std::string &cmd) {
    auto r = Shell(cmd + " 2>&1");
    if (r.status != 0) {
        std::fprintf(stderr, "failed: %s\n%s\n", cmd.c_str(), r.output.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    TempDir work("vantor-transfer-bench");
    bool ok = true;

    // --- download ---
    vantor::testing::HttpServer http;
    if (!Sh("head -c " + std::to_string(kDownloadSize) + " /dev/urandom > " + http.Root() + "/pkg.bin") ||
        !http.Start()) {
        return 1;
    }
    std::string url = http.Url("/pkg.bin");
    std::string ours = work / "ours.bin";
    std::string theirs = work / "curl.bin";
    long long lastWritten = 0;
    auto progress = [&](std::int64_t, std::int64_t written) { lastWritten = written; };

    // One untimed run each, so both start with the file in the page cache.
    ok = static_cast<bool>(vantor::DownloadFile(url, ours, progress)) && ok;
    long rssBefore = StatusKiB("VmRSS");
    bool peakReset = ResetPeak();
    double tOurs = Best([&] { return static_cast<bool>(vantor::DownloadFile(url, ours, progress)); }, &ok);
    long peak = StatusKiB("VmHWM");
    double tCurl = Best([&] { return Sh("curl -s --noproxy '*' -o " + theirs + " " + url); }, &ok);
    ok = ok && Sh("cmp -s " + ours + " " + http.Root() + "/pkg.bin") && lastWritten > 0;
    ::unlink(ours.c_str());
    ::unlink(theirs.c_str());

    double mib = static_cast<double>(kDownloadSize) / (1 << 20);
    std::printf("download %lld MiB over loopback (best of %d)\n", kDownloadSize >> 20, kRuns);
    std::printf("  DownloadFile  %8.3f s  %8.1f MiB/s\n", tOurs, mib / tOurs);
    std::printf("  curl          %8.3f s  %8.1f MiB/s\n", tCurl, mib / tCurl);
    std::printf("  throughput ratio DownloadFile/curl: %.2f\n", tCurl / tOurs);
    if (peakReset) {
        std::printf("  peak RSS growth during DownloadFile: %ld KiB (RSS before %ld KiB, peak %ld KiB)\n",
                    peak - rssBefore, rssBefore, peak);
    } else {
        std::printf("  peak RSS growth: not measurable (no /proc/self/clear_refs)\n");
    }
    http.Stop();
    ::unlink((http.Root() + "/pkg.bin").c_str());

    // --- extraction ---
    // Half incompressible data (stored by zip), half text (deflated), in files of 10 MiB.
    std::string tree = work / "tree";
    long long each = 10LL << 20;
    int files = static_cast<int>(kArchiveData / each);
    ok = Sh("mkdir -p " + tree + "/bin " + tree + "/data") && ok;
    for (int i = 0; i < files; ++i) {
        if (i % 2 == 0) {
            ok = Sh("head -c " + std::to_string(each) + " /dev/urandom > " + tree + "/bin/f" +
                    std::to_string(i)) &&
                 ok;
        } else {
            ok = Sh("seq 1 10000000 | head -c " + std::to_string(each) + " > " + tree + "/data/f" +
                    std::to_string(i)) &&
                 ok;
        }
    }
    std::string archive = work / "pkg.zip";
    ok = Sh("cd " + tree + " && zip -qr " + archive + " .") && ok;
    std::string outOurs = work / "out-ours";
    std::string outTheirs = work / "out-unzip";
    double tUnzip = Best(
        [&] {
            auto r = vantor::Unzip(archive, outOurs);
            if (r.error) {
                std::fprintf(stderr, "Unzip: %s\n", r.error->message.c_str());
            }
            return !r.error;
        },
        &ok, [&] { Sh("rm -rf " + outOurs); });
    double tTool = Best([&] { return Sh("unzip -q -o " + archive + " -d " + outTheirs); }, &ok,
                        [&] { Sh("rm -rf " + outTheirs); });
    ok = Sh("diff -r " + outOurs + " " + outTheirs) && ok;
    long long archiveSize = 0;
    {
        std::ifstream in(archive, std::ios::binary | std::ios::ate);
        archiveSize = static_cast<long long>(in.tellg());
    }
    std::printf("unzip %lld MiB of files (archive %.1f MiB, %d entries; best of %d)\n", kArchiveData >> 20,
                static_cast<double>(archiveSize) / (1 << 20), files, kRuns);
    std::printf("  Unzip         %8.3f s\n", tUnzip);
    std::printf("  unzip -q      %8.3f s\n", tTool);
    std::printf("  speed ratio Unzip/unzip: %.2f\n", tTool / tUnzip);
    if (!ok) {
        std::printf("SOME RUNS FAILED: figures are not valid\n");
        return 1;
    }
    return 0;
}
