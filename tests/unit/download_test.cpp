// test-links: vantor_transfer
// The HTTP client and DownloadFile against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "logger/logger.hpp"
#include "server/download/fileDownload.hpp"
#include "support/httpServer.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"
#include "utils/httpClient.hpp"

namespace vantor {
namespace {

using testing::Exists;
using testing::HttpRoute;
using testing::HttpServer;
using testing::PatternBytes;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using testing::CaptureSink;

struct Call {
    std::int64_t fsize;
    std::int64_t written;
    bool operator==(const Call &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Call &c) {
    return os << "(" << c.fsize << "," << c.written << ")";
}

struct Outcome {
    Result result;
    std::vector<Call> calls;
    std::vector<std::string> log;
};

// Short limits so that a broken test fails in seconds rather than minutes.
HttpLimits TestLimits() {
    HttpLimits l = DownloadLimits();
    l.connectTimeout = std::chrono::seconds(5);
    l.stallTimeout = std::chrono::seconds(10);
    return l;
}

class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<HttpServer>();
        ASSERT_TRUE(server_->Start());
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        sink_ = std::make_shared<CaptureSink>();
        log::SetLevel(log::Level::Info);
        log::SetSink(sink_);
    }
    void TearDown() override { log::SetSink(nullptr); }

    HttpServer &http() { return *server_; }

    Outcome Fetch(const std::string &url, const std::string &path, const HttpLimits &limits = TestLimits()) {
        Outcome o;
        auto thread = std::this_thread::get_id();
        o.result = DownloadFile(
            url, path,
            [&](std::int64_t fsize, std::int64_t written) {
                EXPECT_EQ(std::this_thread::get_id(), thread) << "callback off the calling thread";
                o.calls.push_back({fsize, written});
            },
            limits);
        o.log = sink_->Lines();
        return o;
    }

    static std::unique_ptr<HttpServer> server_;
    std::shared_ptr<CaptureSink> sink_;
    TempDir dir_{"vantor-download"};
};

std::unique_ptr<HttpServer> Download::server_;

// --- the HTTP client ---

TEST_F(Download, GetGivesTheBodyWhateverTheStatus) {
    http().SetRoute("/get/ok", {.body = "{\"code\":0}"});
    http().SetRoute("/get/err", {.status = 500, .body = "{\"code\":0,\"msg\":\"server side\"}"});
    auto ok = HttpGet(http().Url("/get/ok"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, "{\"code\":0}");
    auto err = HttpGet(http().Url("/get/err"));
    ASSERT_TRUE(err) << err.error().message;
    EXPECT_EQ(*err, "{\"code\":0,\"msg\":\"server side\"}");
}

TEST_F(Download, GetSendsPathAndQueryAsGivenOverHttp11) {
    http().SetRoute("/platform/auth/getMqttConfig", {.body = "x"});
    auto r = HttpGet(http().Url("/platform/auth/getMqttConfig?edgeNo=vantor_AA:BB:CC:DD:EE:FF"));
    ASSERT_TRUE(r) << r.error().message;
    auto requests = http().Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), "GET /platform/auth/getMqttConfig?edgeNo=vantor_AA:BB:CC:DD:EE:FF HTTP/1.1");
}

TEST_F(Download, GetCapsTheBody) {
    http().SetRoute("/get/1000", {.bodySize = 1000});
    http().SetRoute("/get/1001", {.bodySize = 1001});
    http().SetRoute("/get/chunked", {.bodySize = 5000, .chunked = true});
    HttpLimits limits = PlatformRequestLimits();
    limits.maxBodySize = 1000;
    auto exact = HttpGet(http().Url("/get/1000"), limits);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(*exact, PatternBytes(0, 1000));
    EXPECT_FALSE(HttpGet(http().Url("/get/1001"), limits));
    EXPECT_FALSE(HttpGet(http().Url("/get/chunked"), limits));
}

TEST_F(Download, GetIgnoresProxySettings) {
    int dead = testing::FreeTcpPort();
    std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
    const char *vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (const char *v : vars) {
        ::setenv(v, proxy.c_str(), 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    http().SetRoute("/get/direct", {.body = "direct"});
    auto r = HttpGet(http().Url("/get/direct"));
    for (const char *v : vars) {
        ::unsetenv(v);
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "direct");
}

TEST_F(Download, GetFailsWithCurlsText) {
    struct Case {
        std::string url;
        std::string text;  // part of the error text
    };
    int dead = testing::FreeTcpPort();
    std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(dead) + "/x", "Couldn't connect to server"},
        {"", "URL"},
        {"ftp://127.0.0.1:" + std::to_string(dead) + "/x", "Unsupported protocol"},
        {"file:///etc/hostname", "Unsupported protocol"},
        {"http://[::1/x", "URL"},
    };
    for (const auto &c : cases) {
        auto r = HttpGet(c.url);
        ASSERT_FALSE(r) << c.url;
        EXPECT_NE(r.error().message.find(c.text), std::string::npos) << c.url << " -> " << r.error().message;
        EXPECT_EQ(r.error().code, ErrorCode::Http);
    }
}

TEST_F(Download, GetFollowsUpToTenRedirects) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    for (int i = 1; i <= 11; ++i) {
        http().SetRoute("/hop/" + std::to_string(i),
                        {.redirect = http().Url("/hop/" + std::to_string(i - 1))});
    }
    http().SetRoute("/hop/0", {.body = "landed"});
    auto ten = HttpGet(http().Url("/hop/10"));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(*ten, "landed");
    auto eleven = HttpGet(http().Url("/hop/11"));
    ASSERT_FALSE(eleven);
    EXPECT_NE(eleven.error().message.find("redirect"), std::string::npos) << eleven.error().message;
}

TEST_F(Download, GetStopsAtTheTotalLimit) {
    http().SetRoute("/get/slow-head", {.body = "late", .delaySeconds = 3});
    HttpLimits limits = PlatformRequestLimits();
    limits.totalTimeout = std::chrono::milliseconds(500);
    auto r = HttpGet(http().Url("/get/slow-head"), limits);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("Timeout"), std::string::npos) << r.error().message;
}

TEST_F(Download, GetVerifiesCertificates) {
    TempDir certs("vantor-certs");
    ASSERT_TRUE(testing::MakeSelfSignedCert(certs / "cert.pem", certs / "key.pem"));
    HttpServer tls;
    tls.UseTls(certs / "cert.pem", certs / "key.pem");
    ASSERT_TRUE(tls.Start());
    tls.SetRoute("/x", {.body = "secret"});
    auto r = HttpGet(tls.Url("/x"));
    ASSERT_FALSE(r) << "a self-signed certificate was accepted";
    EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
}

TEST_F(Download, GetFromManyThreadsAtOnce) {
    http().SetRoute("/get/par", {.bodySize = 20000});
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (size_t i = 0; i < ok.size(); ++i) {
        threads.emplace_back([&, i] {
            auto r = HttpGet(http().Url("/get/par"));
            ok[i] = r && *r == PatternBytes(0, 20000) ? 1 : 0;
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(ok, std::vector<int>(8, 1));
}

// --- DownloadFile ---

TEST_F(Download, CallbacksFollowFullBuffersExceptTheLast) {
    struct Case {
        std::int64_t size;
        std::vector<std::int64_t> written;  // one callback for each
    };
    std::vector<Case> cases = {
        {0, {}},
        {1, {}},
        {32767, {}},
        {32768, {}},
        {32769, {32768}},
        {65536, {32768}},
        {100000, {32768, 65536, 98304}},
        {300000, {32768, 65536, 98304, 131072, 163840, 196608, 229376, 262144, 294912}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        std::string route = "/dl/size-" + std::to_string(c.size);
        http().SetRoute(route, {.bodySize = c.size});
        std::string target = dir_ / ("pkg-" + std::to_string(c.size) + ".zip");
        auto o = Fetch(http().Url(route), target);
        ASSERT_TRUE(o.result) << o.result.error().message;
        std::vector<Call> expected;
        for (auto w : c.written) {
            expected.push_back({c.size, w});
        }
        EXPECT_EQ(o.calls, expected);
        EXPECT_EQ(ReadFile(target), PatternBytes(0, static_cast<size_t>(c.size)));
        EXPECT_FALSE(Exists(target + ".download"));
        EXPECT_EQ(sink_->Count("Content-Length"), 0u);
    }
}

TEST_F(Download, SmallDeliveriesStillMakeWholeBufferReads) {
    // The server sends the body in 1000-byte pieces with pauses between them.
    http().SetRoute("/dl/trickle", {.bodySize = 100000, .chunkSize = 1000, .intervalSeconds = 0.001});
    auto o = Fetch(http().Url("/dl/trickle"), dir_ / "trickle.zip");
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(o.calls, (std::vector<Call>{{100000, 32768}, {100000, 65536}, {100000, 98304}}));
    EXPECT_EQ(ReadFile(dir_ / "trickle.zip"), PatternBytes(0, 100000));
}

TEST_F(Download, ErrorPageIsStored) {
    std::string page = "<html><body><h1>404 Not Found</h1></body></html>";
    http().SetRoute("/dl/missing.zip", {.status = 404, .body = page});
    WriteFile(dir_ / "pkg.zip", "old package");
    auto o = Fetch(http().Url("/dl/missing.zip"), dir_ / "pkg.zip");
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(ReadFile(dir_ / "pkg.zip"), page);
    EXPECT_TRUE(o.calls.empty());
}

TEST_F(Download, FileFromTheServersRoot) {
    std::string data = PatternBytes(7, 70000);
    WriteFile(http().Root() + "/files/hvac.zip", data);
    auto o = Fetch(http().Url("/files/hvac.zip"), dir_ / "hvac.zip");
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(ReadFile(dir_ / "hvac.zip"), data);
    EXPECT_EQ(o.calls, (std::vector<Call>{{70000, 32768}, {70000, 65536}}));
}

TEST_F(Download, NoUsableLengthGivesZeroTotalsAndOneLogLine) {
    struct Case {
        std::string name;
        HttpRoute route;
    };
    std::vector<Case> cases = {
        {"chunked", {.bodySize = 100000, .chunked = true, .chunkSize = 32768}},
        {"close-delimited", {.bodySize = 100000, .noLength = true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        http().SetRoute("/dl/" + c.name, c.route);
        auto before = sink_->Count("Content-Length");
        auto o = Fetch(http().Url("/dl/" + c.name), dir_ / c.name);
        ASSERT_TRUE(o.result) << o.result.error().message;
        EXPECT_EQ(sink_->Count("Content-Length"), before + 1);
        ASSERT_FALSE(o.calls.empty());
        for (const auto &call : o.calls) {
            EXPECT_EQ(call.fsize, 0);
            EXPECT_EQ(call.written % 32768, 0);
        }
        EXPECT_EQ(ReadFile(dir_ / c.name), PatternBytes(0, 100000));
    }
}

TEST_F(Download, LengthAboveInt32IsTakenAsIs) {
    // The server announces 3 GiB, sends 100,000 bytes and hangs up.
    http().SetRoute("/dl/huge", {.bodySize = 100000, .contentLength = "3221225472", .dropAfter = 100000});
    auto o = Fetch(http().Url("/dl/huge"), dir_ / "huge.zip");
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.calls, (std::vector<Call>{{3221225472, 32768}, {3221225472, 65536}, {3221225472, 98304}}));
    EXPECT_EQ(sink_->Count("3221225472"), 0u);
}

TEST_F(Download, ContentLengthParsing) {
    struct Case {
        std::optional<std::string> header;
        std::int64_t fsize;
        bool logged;
    };
    std::vector<Case> cases = {
        {std::nullopt, 0, true},
        {"", 0, true},
        {"0", 0, false},
        {"100000", 100000, false},
        {"+12", 12, false},
        {"2147483647", 2147483647, false},
        {"2147483648", 2147483648, false},
        {"3221225472", 3221225472, false},
        {"9223372036854775807", 9223372036854775807, false},
        {"9223372036854775808", 0, true},
        {"99999999999999999999999999", 0, true},
        {"-1", 0, true},
        {"-99999999999999999999", 0, true},
        {"12a", 0, true},
        {"abc", 0, true},
        {"1 2", 0, true},
        {"-", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>"));
        auto a = ParseContentLength(c.header);
        EXPECT_EQ(a.fsize, c.fsize);
        EXPECT_EQ(a.problem.has_value(), c.logged);
        if (c.header && a.problem) {
            EXPECT_NE(a.problem->find("\"" + *c.header + "\""), std::string::npos) << *a.problem;
        }
    }
}

TEST_F(Download, EmptyBodyMakesAnEmptyFileWithoutCallbacks) {
    http().SetRoute("/dl/empty", {.body = ""});
    WriteFile(dir_ / "empty.zip", "previous");
    auto o = Fetch(http().Url("/dl/empty"), dir_ / "empty.zip");
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_TRUE(o.calls.empty());
    EXPECT_TRUE(Exists(dir_ / "empty.zip"));
    EXPECT_EQ(ReadFile(dir_ / "empty.zip"), "");
    EXPECT_FALSE(Exists(dir_ / "empty.zip.download"));
}

TEST_F(Download, NewFileGetsPermission0666LessUmask) {
    http().SetRoute("/dl/perm", {.body = "x"});
    mode_t old = ::umask(022);
    auto o = Fetch(http().Url("/dl/perm"), dir_ / "perm.zip");
    ::umask(old);
    ASSERT_TRUE(o.result) << o.result.error().message;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "perm.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Download, DroppedConnectionKeepsTheTempFileAndLosesTheTarget) {
    http().SetRoute("/dl/drop", {.bodySize = 100000, .dropAfter = 50000});
    WriteFile(dir_ / "drop.zip", "old package");
    // A stale, longer temporary file from an earlier attempt is truncated.
    WriteFile(dir_ / "drop.zip.download", std::string(200000, 'z'));
    auto o = Fetch(http().Url("/dl/drop"), dir_ / "drop.zip");
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().message.find("partial"), std::string::npos) << o.result.error().message;
    EXPECT_FALSE(Exists(dir_ / "drop.zip"));
    EXPECT_EQ(ReadFile(dir_ / "drop.zip.download"), PatternBytes(0, 50000));
    EXPECT_EQ(o.calls, (std::vector<Call>{{100000, 32768}}));
}

TEST_F(Download, UnreachableServerKeepsTheTarget) {
    int dead = testing::FreeTcpPort();
    WriteFile(dir_ / "keep.zip", "old package");
    auto o = Fetch("http://127.0.0.1:" + std::to_string(dead) + "/pkg.zip", dir_ / "keep.zip");
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().message.find("Couldn't connect to server"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "keep.zip"), "old package");
    EXPECT_FALSE(Exists(dir_ / "keep.zip.download"));
    EXPECT_TRUE(o.calls.empty());
}

TEST_F(Download, RedirectIsFollowed) {
    http().SetRoute("/dl/moved", {.status = 301, .redirect = "/dl/here?v=2"});
    http().SetRoute("/dl/here", {.bodySize = 40000});
    auto o = Fetch(http().Url("/dl/moved"), dir_ / "moved.zip");
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(ReadFile(dir_ / "moved.zip"), PatternBytes(0, 40000));
    EXPECT_EQ(o.calls, (std::vector<Call>{{40000, 32768}}));
    auto requests = http().Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2], "GET /dl/moved HTTP/1.1");
    EXPECT_EQ(requests.back(), "GET /dl/here?v=2 HTTP/1.1");
}

TEST_F(Download, RedirectToAnotherSchemeIsRefusedBeforeAnyFileIsTouched) {
    for (std::string to : {"file:///etc/hostname", "ftp://127.0.0.1:21/pkg.zip", "gopher://127.0.0.1/x"}) {
        SCOPED_TRACE(to);
        http().SetRoute("/dl/elsewhere", {.redirect = to});
        WriteFile(dir_ / "keep.zip", "old package");
        auto o = Fetch(http().Url("/dl/elsewhere"), dir_ / "keep.zip");
        ASSERT_FALSE(o.result);
        EXPECT_NE(o.result.error().message.find("protocol"), std::string::npos) << o.result.error().message;
        EXPECT_EQ(ReadFile(dir_ / "keep.zip"), "old package");
        EXPECT_FALSE(Exists(dir_ / "keep.zip.download"));
    }
}

TEST_F(Download, GzipBodyIsDecodedAndItsLengthDropped) {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    http().SetRoute("/dl/gz", {.body = text, .gzip = true});
    auto o = Fetch(http().Url("/dl/gz"), dir_ / "gz.txt");
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(ReadFile(dir_ / "gz.txt"), text);
    EXPECT_EQ(sink_->Count("Content-Length"), 1u);
    ASSERT_FALSE(o.calls.empty());
    for (const auto &c : o.calls) {
        EXPECT_EQ(c.fsize, 0);
    }
    auto headers = http().RequestHeaders();
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers.back()["Accept-Encoding"], "gzip");
}

TEST_F(Download, StalledServerFailsWithinTheBound) {
    http().SetRoute("/dl/stall", {.bodySize = 100000, .stallAfter = 40000});
    HttpLimits limits = TestLimits();
    limits.stallTimeout = std::chrono::seconds(1);
    WriteFile(dir_ / "stall.zip", "old package");
    auto o = Fetch(http().Url("/dl/stall"), dir_ / "stall.zip", limits);
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().message.find("Timeout"), std::string::npos) << o.result.error().message;
    EXPECT_FALSE(Exists(dir_ / "stall.zip"));
    EXPECT_EQ(ReadFile(dir_ / "stall.zip.download"), PatternBytes(0, 40000));
    EXPECT_EQ(o.calls, (std::vector<Call>{{100000, 32768}}));
}

TEST_F(Download, SlowButSteadyServerIsNotCutOff) {
    // No pause is as long as the stall limit, though the whole takes longer than it.
    http().SetRoute("/dl/steady", {.bodySize = 6000, .chunkSize = 1000, .intervalSeconds = 0.3});
    HttpLimits limits = TestLimits();
    limits.stallTimeout = std::chrono::seconds(1);
    auto o = Fetch(http().Url("/dl/steady"), dir_ / "steady.zip", limits);
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(ReadFile(dir_ / "steady.zip"), PatternBytes(0, 6000));
}

TEST_F(Download, TempFileThatCannotBeMadeFails) {
    http().SetRoute("/dl/nodir", {.body = "data"});
    auto o = Fetch(http().Url("/dl/nodir"), dir_ / "no/such/dir/pkg.zip");
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().message,
              "open " + (dir_ / "no/such/dir/pkg.zip.download") + ": No such file or directory");
}

TEST_F(Download, TargetThatCannotBeReplacedFailsAtTheRename) {
    http().SetRoute("/dl/blocked", {.body = "data"});
    WriteFile(dir_ / "blocked/inside", "x");
    auto o = Fetch(http().Url("/dl/blocked"), dir_ / "blocked");
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().message.find("rename"), std::string::npos) << o.result.error().message;
    EXPECT_EQ(ReadFile(dir_ / "blocked.download"), "data");
    EXPECT_TRUE(Exists(dir_ / "blocked/inside"));
}

// --- DeleteFile ---

TEST_F(Download, DeleteFile) {
    WriteFile(dir_ / "file", "x");
    WriteFile(dir_ / "target", "t");
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "gone").c_str(), (dir_ / "dangling").c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ / "emptydir").c_str(), 0755), 0);
    WriteFile(dir_ / "fulldir/a", "a");

    struct Case {
        std::string name;
        bool existsAfter;
        size_t logLines;
    };
    std::vector<Case> cases = {
        {"missing", false, 1},  {"file", false, 0},   {"link", false, 0},  // the link goes, its target stays
        {"dangling", true, 1},                         // looked up through the link: nothing there
        {"emptydir", false, 0}, {"fulldir", true, 0},  // can't go; silently kept
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto before = sink_->Lines().size();
        DeleteFile(dir_ / c.name);
        EXPECT_EQ(Exists(dir_ / c.name), c.existsAfter);
        EXPECT_EQ(sink_->Lines().size() - before, c.logLines);
    }
    EXPECT_EQ(ReadFile(dir_ / "target"), "t");
    EXPECT_TRUE(Exists(dir_ / "fulldir/a"));
}

}  // namespace
}  // namespace vantor
