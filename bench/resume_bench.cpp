// A package download over a flaky link, on loopback: 100 MiB with the
// connection dropped three times (at 25, 50 and 75 %) and resumed, against the
// same download uninterrupted. Figures: the time ratio (with the pauses between
// attempts at their defaults of 1, 2 and 4 s, and with no pauses, which leaves
// the cost of the extra requests alone), and the ratio of body bytes the server
// sent. For comparison, the bytes a download that starts over at each drop
// would need. Needs python3.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "server/download/fileDownload.hpp"
#include "support/httpServer.hpp"
#include "support/testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vantor::testing::HttpRoute;
using vantor::testing::HttpServer;
using vantor::testing::Shell;
using vantor::testing::TempDir;

constexpr int kRuns = 3;
constexpr std::int64_t kSize = 100LL << 20;
const std::vector<std::int64_t> kDrops = {kSize / 4, kSize / 2, kSize / 4 * 3};

// Body bytes the server sent for `path`: each answer runs from its range's
// start to its drop offset (or the end).
std::int64_t BytesSent(const HttpServer &http, const std::string &path, const std::vector<std::int64_t> &drops) {
    auto lines = http.Requests();
    auto headers = http.RequestHeaders();
    std::int64_t sent = 0;
    size_t k = 0;
    for (size_t i = 0; i < lines.size() && i < headers.size(); ++i) {
        if (lines[i] != "GET " + path + " HTTP/1.1") {
            continue;
        }
        long long start = 0;
        if (auto r = headers[i].find("Range"); r != headers[i].end()) {
            std::sscanf(r->second.c_str(), "bytes=%lld-", &start);
        }
        std::int64_t end = k < drops.size() ? drops[k] : kSize;
        sent += std::max<std::int64_t>(0, end - start);
        ++k;
    }
    return sent;
}

}  // namespace

int main() {
    TempDir work("vantor-resume-bench");
    HttpServer http;
    auto made = Shell("head -c " + std::to_string(kSize) + " /dev/urandom > " + http.Root() + "/pkg.bin 2>&1");
    if (made.status != 0 || !http.Start()) {
        std::fprintf(stderr, "setup failed: %s\n", made.output.c_str());
        return 1;
    }
    std::string target = work / "pkg.bin";
    bool ok = true;
    int serial = 0;

    // One download; a fresh path each time so the server's drops count from its first request.
    auto run = [&](bool drops, const vantor::HttpLimits &limits, std::int64_t *sent) {
        std::string path = "/run" + std::to_string(serial++) + "/pkg.bin";
        HttpRoute route{.bodyFile = "pkg.bin", .ranges = true, .etags = {"\"p1\""}};
        if (drops) {
            route.dropAt = kDrops;
        }
        http.SetRoute(path, route);
        std::int64_t last = -1;
        bool steady = true;
        auto start = Clock::now();
        auto r = vantor::DownloadFile(http.Url(path), target, [&](std::int64_t, std::int64_t written) {
            steady = steady && written > last;
            last = written;
        }, limits);
        double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (!r) {
            std::fprintf(stderr, "download failed: %s\n", r.error().message.c_str());
        }
        ok = ok && r && steady && Shell("cmp -s " + target + " " + http.Root() + "/pkg.bin").status == 0;
        *sent = BytesSent(http, path, drops ? kDrops : std::vector<std::int64_t>{});
        return t;
    };

    vantor::HttpLimits noPauses = vantor::DownloadLimits();
    std::fill(noPauses.retryWaits.begin(), noPauses.retryWaits.end(), std::chrono::milliseconds(0));
    std::int64_t sentWhole = 0;
    std::int64_t sentResumed = 0;
    std::int64_t sentPaused = 0;
    run(false, vantor::DownloadLimits(), &sentWhole);  // page cache warm-up, untimed
    double tWhole = 1e30;
    double tResumed = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        tWhole = std::min(tWhole, run(false, vantor::DownloadLimits(), &sentWhole));
        tResumed = std::min(tResumed, run(true, noPauses, &sentResumed));
    }
    double tPaused = run(true, vantor::DownloadLimits(), &sentPaused);
    std::int64_t sentStartingOver = kSize;
    for (auto d : kDrops) {
        sentStartingOver += d;
    }

    double mib = static_cast<double>(1 << 20);
    std::printf("download %lld MiB over loopback, 3 drops at 25/50/75 %% (best of %d)\n",
                static_cast<long long>(kSize >> 20), kRuns);
    std::printf("  uninterrupted              %8.3f s  %8.1f MiB sent\n", tWhole, sentWhole / mib);
    std::printf("  3 drops, resumed, no pause %8.3f s  %8.1f MiB sent\n", tResumed, sentResumed / mib);
    std::printf("  3 drops, resumed, 1+2+4 s  %8.3f s  %8.1f MiB sent (one run)\n", tPaused, sentPaused / mib);
    std::printf("  time ratio resumed/uninterrupted: %.2f without pauses, %.2f with the default pauses\n",
                tResumed / tWhole, tPaused / tWhole);
    std::printf("  bytes ratio resumed/uninterrupted: %.3f (starting over at each drop would be %.2f)\n",
                static_cast<double>(sentResumed) / static_cast<double>(sentWhole),
                static_cast<double>(sentStartingOver) / static_cast<double>(kSize));
    if (!ok) {
        std::printf("SOME RUNS FAILED: figures are not valid\n");
        return 1;
    }
    return 0;
}
