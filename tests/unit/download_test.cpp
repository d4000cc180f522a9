// test-links: vantor_download
// The HTTP client and DownloadFile against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "logger/logger.hpp"
#include "server/download/fileDownload.hpp"
#include "support/forwardProxy.hpp"
#include "support/httpServer.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"
#include "utils/baseConfig.hpp"
#include "utils/diskRoom.hpp"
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

// Drives HttpGet and DownloadFile through scripted answers, such as drops, stalls, misplaced
// ranges and changed ETags, and checks the stored bytes, progress calls, log lines and the
// requests that reached the server. The Download fixture shares one HttpServer across its tests,
// so tests that count requests use paths of their own, while the directory and log sink are new
// for each test. Fetch wraps DownloadFile and records its callbacks; RequestsFor reads back what
// the server saw, and ExpectSteadyProgress judges the callbacks. The last tests cover size
// parsing, configured bounds and DeleteFile.
struct Call {
    std::int64_t fsize;
    std::int64_t written;
    // Lets EXPECT_EQ compare whole call lists, which checks their number and order along with
    // their values.
    bool operator==(const Call &) const = default;
};

// gtest finds this through the namespace of Call and prints "(100000,32768)" when a list differs,
// where it would otherwise show raw bytes.
std::ostream &operator<<(std::ostream &os, const Call &c) {
    return os << "(" << c.fsize << "," << c.written << ")";
}

// What one Fetch leaves behind, besides the file itself: the final result and the progress calls
// in the order they came.
struct Outcome {
    Result result;
    std::vector<Call> calls;
    std::vector<std::string> log;
};

// Short limits so that a broken test fails in seconds rather than minutes.
HttpLimits TestLimits() {
    // Starts from the real download limits so that the fields not changed here, such as the
    // deadline and the minimum speed, stay as in production.
    HttpLimits l = DownloadLimits();
    l.connectTimeout = std::chrono::seconds(5);
    l.stallTimeout = std::chrono::seconds(10);
    // One wait goes before each new attempt, so five of them allow up to six requests for one
    // download.
    l.retryWaits.assign(5, std::chrono::milliseconds(20));
    return l;
}

// The request line and headers of every request the server got for `path`.
struct Seen {
    std::string line;
    std::map<std::string, std::string> headers;
};
// Pairs the request lines with the header maps by index, which relies on the server recording both
// in the same order. The two lists are fetched by separate calls, so the loop stops at the shorter
// one.
std::vector<Seen> RequestsFor(const HttpServer &http, const std::string &path) {
    auto lines = http.Requests();
    auto headers = http.RequestHeaders();
    std::vector<Seen> out;
    for (size_t i = 0; i < lines.size() && i < headers.size(); ++i) {
        // Compares the whole request line, so a path with a query, or one that merely begins with
        // `path`, isn't counted.
        if (lines[i] == "GET " + path + " HTTP/1.1") {
            out.push_back({lines[i], headers[i]});
        }
    }
    return out;
}

// Progress as the upgrade's throttle needs it: one total, and a count that only grows.
void ExpectSteadyProgress(const std::vector<Call> &calls, std::int64_t fsize) {
    // Starting from 0 also makes a callback with a count of 0 a failure.
    std::int64_t last = 0;
    for (const auto &c : calls) {
        EXPECT_EQ(c.fsize, fsize);
        EXPECT_GT(c.written, last) << "progress went back or repeated at " << c.written;
        last = c.written;
    }
    // A total of 0 means that the length isn't known, so there is no upper bound to hold the count
    // against.
    if (fsize > 0) {
        EXPECT_LE(last, fsize);
    }
}

// Base of the tests below. The routes and recorded requests live in the shared server and outlast
// a single test; a test's files and log lines don't.
class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<HttpServer>();
        ASSERT_TRUE(server_->Start());
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        // An assertion that fails in SetUpTestSuite can leave no server at all, and http() would
        // then dereference null.
        ASSERT_NE(server_, nullptr);
        // A new sink makes the log counts start from zero in each test; a test that loops over
        // cases has to clear it or take a count beforehand.
        sink_ = std::make_shared<CaptureSink>();
        log::SetLevel(log::Level::Info);
        log::SetSink(sink_);
    }
    // Takes the sink out of the logger, so output from later code doesn't go into a finished
    // test's record.
    void TearDown() override { log::SetSink(nullptr); }

    HttpServer &http() { return *server_; }

    // Runs one download to its end on the calling thread. Without a size, DownloadFile has just
    // the server's own headers to tell the package's length.
    Outcome Fetch(const std::string &url, const std::string &path, const HttpLimits &limits = TestLimits(),
                  std::optional<std::int64_t> size = std::nullopt) {
        Outcome o;
        auto thread = std::this_thread::get_id();
        o.result = DownloadFile(
            url, path,
            [&](std::int64_t fsize, std::int64_t written) {
                // Callbacks must come on the thread that called DownloadFile; that is also why
                // calls can be filled here without a lock.
                EXPECT_EQ(std::this_thread::get_id(), thread) << "callback off the calling thread";
                o.calls.push_back({fsize, written});
            },
            limits, size);
        o.log = sink_->Lines();
        return o;
    }

    static std::unique_ptr<HttpServer> server_;
    // Shared with the logger, which holds the sink as well from SetUp until TearDown.
    std::shared_ptr<CaptureSink> sink_;
    TempDir dir_{"vantor-download"};
};

std::unique_ptr<HttpServer> Download::server_;

// --- the HTTP client ---

TEST_F(Download, GetGivesTheBodyWhateverTheStatus) {
    // HttpRoute's fields are set by name: those left out keep their defaults, and C++20 wants the
    // named ones in the order of their declaration.
    http().SetRoute("/get/ok", {.body = "{\"code\":0}"});
    http().SetRoute("/get/err", {.status = 500, .body = "{\"code\":0,\"msg\":\"server side\"}"});
    auto ok = HttpGet(http().Url("/get/ok"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, "{\"code\":0}");
    auto err = HttpGet(http().Url("/get/err"));
    // A 500 is still a success for HttpGet: it reports transport failures, and judging the answer
    // is left to the caller.
    ASSERT_TRUE(err) << err.error().message;
    EXPECT_EQ(*err, "{\"code\":0,\"msg\":\"server side\"}");
}

TEST_F(Download, GetSendsPathAndQueryAsGivenOverHttp11) {
    // The route is registered without the query, yet it answers the request with one; the recorded
    // line shows that the query went out with its colons unescaped.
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
    auto over = HttpGet(http().Url("/get/1001"), limits);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, ErrorCode::Http) << "a response came: its body failed";
    EXPECT_FALSE(HttpGet(http().Url("/get/chunked"), limits));
}

// Requests go through the configured proxy, else the environment's, as libcurl
// reads it; no_proxy exempts hosts from either.
TEST_F(Download, GetGoesThroughTheProxy) {
    testing::ForwardProxy proxy;
    ASSERT_TRUE(proxy.Start());
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreeTcpPort());
    const std::string withUser = "http://vantor:s3cret@127.0.0.1:" + std::to_string(proxy.Port());
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::string configured;
        bool taken;  // TakeProxyEnvironment, as the daemon does at start-up
        bool throughProxy;
        std::string auth;  // Proxy-Authorization the proxy saw
    };
    const std::vector<Case> cases = {
        {"none", {}, "", false, false, ""},
        {"http_proxy", {{"http_proxy", proxy.Url()}}, "", false, true, "-"},
        {"http_proxy-taken", {{"http_proxy", proxy.Url()}}, "", true, true, "-"},
        {"all_proxy", {{"all_proxy", proxy.Url()}}, "", true, true, "-"},
        {"https_proxy-only", {{"https_proxy", dead}, {"HTTPS_PROXY", dead}}, "", true, false, ""},
        {"no_proxy", {{"http_proxy", proxy.Url()}, {"no_proxy", "127.0.0.1"}}, "", true, false, ""},
        {"configured-wins",
         {{"http_proxy", dead}, {"all_proxy", dead}},
         withUser,
         true,
         true,
         "Basic dmFudG9yOnMzY3JldA=="},
        {"configured-no_proxy", {{"NO_PROXY", "127.0.0.1"}}, proxy.Url(), false, false, ""},
    };
    const char *vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *v : vars) ::unsetenv(v);
        for (const auto &[k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
        TakeProxyEnvironment();  // none of them, or those of the case
        if (!c.taken) {
            for (const auto &[k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
        } else {
            EXPECT_EQ(std::getenv("http_proxy"), nullptr) << "left for the MQTT library to see";
            EXPECT_EQ(std::getenv("https_proxy"), nullptr);
        }
        SetHttpProxy(c.configured);
        const std::string path = "/get/proxied/" + std::to_string(n++);
        http().SetRoute(path, {.body = "answer"});
        const size_t before = proxy.Requests().size();
        auto r = HttpGet(http().Url(path));
        for (const char *v : vars) ::unsetenv(v);
        TakeProxyEnvironment();
        SetHttpProxy("");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, "answer");
        auto seen = proxy.Requests();
        if (c.throughProxy) {
            ASSERT_EQ(seen.size(), before + 1);
            EXPECT_EQ(seen.back(), "GET " + http().Url(path) + " HTTP/1.1");
            EXPECT_EQ(proxy.Authorizations().back(), c.auth);
        } else {
            EXPECT_EQ(seen.size(), before) << "went through the proxy";
        }
    }
}

TEST_F(Download, ProxyCredentialsAreMaskedForTheLog) {
    EXPECT_EQ(MaskProxyCredentials("http://user:pa55@proxy.lan:3128"), "http://***@proxy.lan:3128");
    EXPECT_EQ(MaskProxyCredentials("http://user@proxy.lan:3128/"), "http://***@proxy.lan:3128/");
    EXPECT_EQ(MaskProxyCredentials("user:pa55@proxy.lan:3128"), "***@proxy.lan:3128");
    EXPECT_EQ(MaskProxyCredentials("http://proxy.lan:3128"), "http://proxy.lan:3128");
    EXPECT_EQ(MaskProxyCredentials("socks5h://proxy.lan:1080/a@b"), "socks5h://proxy.lan:1080/a@b");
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
        EXPECT_EQ(r.error().code, ErrorCode::NoResponse) << c.url << ": nothing answered";
    }
}

TEST_F(Download, GetFollowsUpToTenRedirects) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    for (int i = 1; i <= 11; ++i) {
        // From /hop/10 it takes ten redirects to reach /hop/0, the most that are followed; from
        // /hop/11 it takes eleven, so that request must fail.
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
    // The server holds its answer back for 3 s against a limit of 0.5 s, so the time runs out
    // before a single byte of the body.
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
    // A server of its own, as the shared one speaks plain HTTP. Its certificate is signed by
    // itself and so leads to no trusted root.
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
    // int and not bool: vector<bool> packs its elements into shared bytes, and threads writing
    // neighbouring ones would race. The size is fixed before the first thread starts, so the
    // elements don't move.
    std::vector<int> ok(8, 0);
    for (size_t i = 0; i < ok.size(); ++i) {
        // i is captured by value because the loop goes on counting while the thread runs; the rest
        // is shared by reference and outlives the joins.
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
    // A body size and the byte counts that must be reported for it.
    struct Case {
        std::int64_t size;
        std::vector<std::int64_t> written;  // one callback for each
    };
    // The buffer holds 32768 bytes, and a full one is reported once more data follows it. So 32768
    // bytes give no call and 32769 give one, while 65536 give one and not two. For 100000 the
    // calls stop at 98304, and the last 1696 bytes go unreported.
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
        // The body is collected under the target's name plus ".download" and renamed at the end,
        // so nothing by that name may remain after success.
        EXPECT_FALSE(Exists(target + ".download"));
        EXPECT_EQ(sink_->Count("Content-Length"), 0u);
    }
}

TEST_F(Download, SmallDeliveriesStillMakeWholeBufferReads) {
    // The server sends the body in 1000-byte pieces with pauses between them.
    http().SetRoute("/dl/trickle", {.bodySize = 100000, .chunkSize = 1000, .intervalSeconds = 0.001});
    auto o = Fetch(http().Url("/dl/trickle"), dir_ / "trickle.zip");
    ASSERT_TRUE(o.result) << o.result.error().message;
    // A count reported per delivery would be 33000 first; the exact multiples of 32768 show that
    // the pieces are gathered into whole buffers.
    EXPECT_EQ(o.calls, (std::vector<Call>{{100000, 32768}, {100000, 65536}, {100000, 98304}}));
    EXPECT_EQ(ReadFile(dir_ / "trickle.zip"), PatternBytes(0, 100000));
}

// The first answer must be a 2xx: an error page is never stored as the
// package, and the file that was there stays.
TEST_F(Download, FirstAnswerOutside2xxFailsWithItsStatus) {
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string error;  // "": the body is stored
    };
    const std::vector<Case> cases = {
        {404, {}, "HTTP 404 Not Found"},
        {500, {}, "HTTP 500 Internal Server Error"},
        {503, {{"Retry-After", "1"}}, "HTTP 503 Service Unavailable"},
        {403, {}, "HTTP 403 Forbidden"},
        // A redirect without a Location has nowhere to go: it is the answer.
        {302, {}, "HTTP 302 Found"},
        {201, {}, ""},
        {203, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        const std::string path = "/dl/status/" + std::to_string(c.status);
        http().SetRoute(path, {.status = c.status, .headers = c.headers, .body = "<html>page</html>"});
        const std::string target = dir_ / ("status" + std::to_string(c.status) + ".zip");
        WriteFile(target, "old package");
        auto o = Fetch(http().Url(path), target);
        if (c.error.empty()) {
            ASSERT_TRUE(o.result) << o.result.error().message;
            EXPECT_EQ(ReadFile(target), "<html>page</html>");
        } else {
            ASSERT_FALSE(o.result);
            EXPECT_EQ(o.result.error().message, c.error);
            EXPECT_EQ(ReadFile(target), "old package");
            EXPECT_EQ(RequestsFor(http(), path).size(), 1u) << "no second attempt";
        }
        EXPECT_FALSE(Exists(target + ".download"));
        EXPECT_TRUE(o.calls.empty());
    }
}

// The reason phrase is the server's own; a status line without one gets the
// standard phrase, and a code without a standard phrase stands alone.
TEST_F(Download, StatusTextTakesTheServersReasonPhrase) {
    struct Case {
        long status;
        std::string reason;
        std::string text;
    };
    const std::vector<Case> cases = {
        {404, "Not Found", "HTTP 404 Not Found"}, {404, "Nicht gefunden", "HTTP 404 Nicht gefunden"},
        {404, "", "HTTP 404 Not Found"},          {418, "", "HTTP 418"},
        {599, "Whatever", "HTTP 599 Whatever"},
    };
    for (const auto &c : cases) {
        HttpResponseHead head;
        head.status = c.status;
        head.reason = c.reason;
        EXPECT_EQ(StatusText(head), c.text);
    }
}

TEST_F(Download, FileFromTheServersRoot) {
    // The pattern starts at 7 instead of 0, which sets this body apart from the default body of a
    // route.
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
        // The sink collects over the whole loop, so the check is on the increase and not on the
        // total.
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
    // The announced total goes through uncut although it is above 2147483647. The list holds three
    // calls and no repeats, so an attempt that starts over doesn't report the same counts again.
    EXPECT_EQ(o.calls, (std::vector<Call>{{3221225472, 32768}, {3221225472, 65536}, {3221225472, 98304}}));
    EXPECT_EQ(sink_->Count("3221225472"), 0u);
}

// The result pairs a length with an optional problem text, because a length of 0 alone is
// ambiguous: "0" is a valid header, while a missing or unreadable one also gives 0 but with a
// problem to log.
TEST_F(Download, ContentLengthParsing) {
    struct Case {
        std::optional<std::string> header;
        std::int64_t fsize;
        bool logged;
    };
    // 9223372036854775807 is the largest 64-bit value and is kept; one more gives 0 with a problem
    // instead of wrapping round. A leading plus is accepted here, unlike in ParsePackageSize.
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
        // When there was a header, the problem must quote it as received, so that the log shows
        // what the server sent.
        if (c.header && a.problem) {
            EXPECT_NE(a.problem->find("\"" + *c.header + "\""), std::string::npos) << *a.problem;
        }
    }
}

TEST_F(Download, EmptyBodyMakesAnEmptyFileWithoutCallbacks) {
    http().SetRoute("/dl/empty", {.body = ""});
    // The old content shows that an empty body really replaces the file and isn't taken for
    // nothing to do.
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
    // Process-wide, so it is restored before the assertions. 0666 less 022 leaves 0644, and the
    // mask 07777 below would also show a stray setuid or sticky bit.
    mode_t old = ::umask(022);
    auto o = Fetch(http().Url("/dl/perm"), dir_ / "perm.zip");
    ::umask(old);
    ASSERT_TRUE(o.result) << o.result.error().message;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "perm.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Download, DroppedConnectionLeavesNeitherTheTempFileNorTheTarget) {
    http().SetRoute("/dl/drop", {.bodySize = 100000, .dropAfter = 50000});
    WriteFile(dir_ / "drop.zip", "old package");
    // A stale, longer temporary file from an earlier attempt is truncated.
    WriteFile(dir_ / "drop.zip.download", std::string(200000, 'z'));
    auto o = Fetch(http().Url("/dl/drop"), dir_ / "drop.zip");
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().message.find("partial"), std::string::npos) << o.result.error().message;
    EXPECT_FALSE(Exists(dir_ / "drop.zip"));
    EXPECT_FALSE(Exists(dir_ / "drop.zip.download"));
    EXPECT_EQ(o.calls, (std::vector<Call>{{100000, 32768}}));
}

// The counterpart of the dropped connection: nothing was ever received, so the target is still the
// old package and no temporary file exists.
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
    // The redirect is a path without a host and carries a query; both must be resolved against the
    // first URL.
    http().SetRoute("/dl/moved", {.status = 301, .redirect = "/dl/here?v=2"});
    http().SetRoute("/dl/here", {.bodySize = 40000});
    auto o = Fetch(http().Url("/dl/moved"), dir_ / "moved.zip");
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(ReadFile(dir_ / "moved.zip"), PatternBytes(0, 40000));
    EXPECT_EQ(o.calls, (std::vector<Call>{{40000, 32768}}));
    auto requests = http().Requests();
    ASSERT_GE(requests.size(), 2u);
    // Counted from the end, because the shared server's record may also hold the requests of
    // earlier tests.
    EXPECT_EQ(requests[requests.size() - 2], "GET /dl/moved HTTP/1.1");
    EXPECT_EQ(requests.back(), "GET /dl/here?v=2 HTTP/1.1");
}

TEST_F(Download, RedirectToAnotherSchemeIsRefusedBeforeAnyFileIsTouched) {
    // The schemes lead to a local file or to other protocols. The refusal must come before the
    // target is removed, so the old package has to be intact after each one.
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

// Compression would hide the length and break ranges; a ZIP gains nothing from
// it. A server that compresses anyway has its bytes stored as sent: the
// package's checks judge them, and nothing is inflated on the device.
TEST_F(Download, NoContentCodingIsAskedForNorUndone) {
    // Large enough for the first case to drop at 100000 and still have most of the package left to
    // ask for.
    constexpr std::int64_t kSize = 300'000;
    struct Case {
        std::string name;
        HttpRoute route;
        std::vector<std::string> ranges;  // of the requests after the first
        bool storedAsSent;                // the gzip bytes, not the pattern
    };
    std::vector<Case> cases = {
        // Compresses when asked, like most servers and CDNs: never asked, so ranges work.
        {"compresses-if-asked",
         {.bodySize = kSize, .gzipIfAsked = true, .ranges = true, .etags = {"\"c1\""}, .dropAt = {100'000}},
         {"bytes=100000-"},
         false},
        // Compresses whatever the request says.
        {"compresses-always", {.bodySize = kSize, .gzip = true}, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "/coding/" + c.name;
        http().SetRoute(path, c.route);
        std::string target = dir_ / (c.name + ".zip");
        auto o = Fetch(http().Url(path), target);
        ASSERT_TRUE(o.result) << o.result.error().message;
        auto seen = RequestsFor(http(), path);
        // One first request plus one for each expected range, so an unplanned retry fails here
        // before the headers are looked at.
        ASSERT_EQ(seen.size(), c.ranges.size() + 1);
        for (size_t i = 0; i < seen.size(); ++i) {
            const auto &h = seen[i].headers;
            // Either no header at all or "identity" is fine. The at() in the message runs just on
            // failure, and then the header is there.
            EXPECT_TRUE(h.count("Accept-Encoding") == 0 || h.at("Accept-Encoding") == "identity")
                << "request " << i + 1 << " asked for " << h.at("Accept-Encoding");
            if (i > 0) {
                EXPECT_EQ(h.count("Range") ? h.at("Range") : "", c.ranges[i - 1]);
            }
        }
        std::string stored = ReadFile(target);
        if (!c.storedAsSent) {
            // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 300 kB, as
            // EXPECT_EQ would.
            EXPECT_TRUE(stored == PatternBytes(0, kSize)) << "the file is not the package";
            ExpectSteadyProgress(o.calls, kSize);
            continue;
        }
        ASSERT_GE(stored.size(), 2u);
        // 1f 8b are the first two bytes of a gzip stream; finding them shows that the body was
        // stored in its compressed form.
        EXPECT_EQ(stored.substr(0, 2), "\x1f\x8b") << "the body was inflated";
        // Progress counts the bytes as they come: the announced (compressed) length.
        ExpectSteadyProgress(o.calls, static_cast<std::int64_t>(stored.size()));
        WriteFile(dir_ / "pattern", PatternBytes(0, kSize));
        // The shell gives the status of the last command in the pipe, so 0 means that cmp found
        // the inflated bytes equal to the pattern.
        auto inflated = testing::Shell("gzip -dc < " + testing::ShellQuote(target) + " | cmp -s - " +
                                       testing::ShellQuote(dir_ / "pattern"));
        EXPECT_EQ(inflated.status, 0) << "the stored bytes are not what the server compressed";
    }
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
    EXPECT_FALSE(Exists(dir_ / "stall.zip.download")) << "a failed download leaves no partial file";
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
    // The message names the temporary file, the one that was being opened, and not the target.
    EXPECT_EQ(o.result.error().message,
              "open " + (dir_ / "no/such/dir/pkg.zip.download") + ": No such file or directory");
}

TEST_F(Download, TargetThatCannotBeReplacedFailsAtTheRename) {
    http().SetRoute("/dl/blocked", {.body = "data"});
    WriteFile(dir_ / "blocked/inside", "x");
    auto o = Fetch(http().Url("/dl/blocked"), dir_ / "blocked");
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().message.find("rename"), std::string::npos) << o.result.error().message;
    EXPECT_FALSE(Exists(dir_ / "blocked.download"));
    EXPECT_TRUE(Exists(dir_ / "blocked/inside"));
}

// --- Resuming a broken download ---

TEST_F(Download, BrokenTransfersResumeOrStartOverAndNeverStitch) {
    constexpr std::int64_t kSize = 1'000'000;
    const std::string date = "Wed, 16 Dec 2026 07:00:00 GMT";
    struct Case {
        std::string name;
        HttpRoute route;
        // The Range each request after the first asks for ("" for none).
        std::vector<std::string> ranges;
        std::int64_t patternOffset;  // of the bytes that must end up in the file
        // A resume asks for a range and keeps the stored bytes until the answer is known; starting
        // over asks for the whole body without a Range. The log has its own wording for each.
        size_t resumed;              // log lines of each kind
        size_t startedOver;
    };
    // An entry of dropAt is an absolute offset and serves one request in turn. A resume needs a
    // server that takes ranges and a strong ETag or a Last-Modified date; a weak ETag, or none of
    // these, means starting over. In etag-changes the answer to bytes=600000- is the new package
    // whole, so the file must hold the pattern from 7 on, with no old bytes in front.
    std::vector<Case> cases = {
        {"drop-at-30",
         {.bodySize = kSize, .ranges = true, .etags = {"\"v1\""}, .dropAt = {300'000}},
         {"bytes=300000-"},
         0,
         1,
         0},
        {"drop-at-90",
         {.bodySize = kSize, .ranges = true, .etags = {"\"v1\""}, .dropAt = {900'000}},
         {"bytes=900000-"},
         0,
         1,
         0},
        {"three-drops",
         {.bodySize = kSize, .ranges = true, .etags = {"\"v1\""}, .dropAt = {100'000, 400'001, 700'000}},
         {"bytes=100000-", "bytes=400001-", "bytes=700000-"},
         0,
         3,
         0},
        {"drop-before-any-byte",
         {.bodySize = kSize, .ranges = true, .etags = {"\"v1\""}, .dropAt = {0}},
         {"bytes=0-"},
         0,
         1,
         0},
        {"last-modified-only",
         {.bodySize = kSize, .ranges = true, .lastModified = {date}, .dropAt = {500'000}},
         {"bytes=500000-"},
         0,
         1,
         0},
        {"no-ranges", {.bodySize = kSize, .etags = {"\"v1\""}, .dropAt = {500'000}}, {""}, 0, 0, 1},
        {"no-validator", {.bodySize = kSize, .ranges = true, .dropAt = {500'000}}, {""}, 0, 0, 1},
        {"weak-etag",
         {.bodySize = kSize, .ranges = true, .etags = {"W/\"v1\""}, .dropAt = {500'000}},
         {""},
         0,
         0,
         1},
        // The package was replaced between the attempts: the new one whole, nothing of the old.
        {"etag-changes",
         {.bodySize = kSize,
          .ranges = true,
          .etags = {"\"v1\"", "\"v2\""},
          .patternOffsets = {0, 7},
          .dropAt = {600'000}},
         {"bytes=600000-"},
         7,
         1,
         0},
        {"range-answered-whole",
         {.bodySize = kSize, .rangesIgnored = true, .etags = {"\"v1\""}, .dropAt = {600'000}},
         {"bytes=600000-"},
         0,
         1,
         0},
        {"range-misplaced",
         {.bodySize = kSize, .ranges = true, .rangeShift = 100, .etags = {"\"v1\""}, .dropAt = {600'000}},
         {"bytes=600000-", ""},
         0,
         1,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log counts at the end of the loop are for a single case, and the sink lasts for the
        // whole test.
        sink_->Clear();
        std::string path = "/resume/" + c.name;
        http().SetRoute(path, c.route);
        std::string target = dir_ / (c.name + ".zip");
        WriteFile(target, "old package");
        auto o = Fetch(http().Url(path), target);
        ASSERT_TRUE(o.result) << o.result.error().message;
        EXPECT_TRUE(ReadFile(target) == PatternBytes(c.patternOffset, kSize))
            << "the file is not the package";
        EXPECT_FALSE(Exists(target + ".download"));
        // Holds for the cases that start over too: bytes fetched a second time aren't reported
        // until the count passes the highest one given before.
        ExpectSteadyProgress(o.calls, kSize);
        EXPECT_FALSE(o.calls.empty());

        auto seen = RequestsFor(http(), path);
        ASSERT_EQ(seen.size(), c.ranges.size() + 1);
        EXPECT_EQ(seen[0].headers.count("Range"), 0u);
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i + 2));
            const auto &h = seen[i + 1].headers;
            EXPECT_EQ(h.count("Range") ? h.at("Range") : "", c.ranges[i]);
            if (!c.ranges[i].empty()) {
                // The validator must come from the first answer: its ETag, or the date when the
                // route has none. For etag-changes that is "v1", which lets the server see that
                // the package has changed and send it whole.
                std::string validator = c.route.etags.empty() ? date : c.route.etags[0];
                EXPECT_EQ(h.count("If-Range") ? h.at("If-Range") : "", validator);
            }
        }
        EXPECT_EQ(sink_->Count("resuming in"), c.resumed);
        EXPECT_EQ(sink_->Count("starting over in"), c.startedOver);
    }
}

// Whatever a server does, what ends up at the target is the package or nothing:
// an answer that is not exactly the rest asked for, or that ends at another
// length than the known total, is an interrupted attempt; more bytes than the
// package has end the download.
TEST_F(Download, HostileServersNeverLeaveAWrongPackage) {
    constexpr std::int64_t kSize = 1'000'000;
    const std::string v1 = "\"v1\"";
    struct Case {
        std::string name;
        HttpRoute route;
        std::optional<std::int64_t> size;  // as an upgrade command names it
        std::vector<std::string> ranges;   // the Range of each request after the first ("" for none)
        std::string error;                 // "": the package arrives whole
        bool targetKept = false;           // failed before the old file went
    };
    std::vector<Case> cases = {
        {"short-206",
         {.bodySize = kSize,
          .ranges = true,
          .rangeLengthDelta = -250'000,
          .etags = {v1},
          .dropAt = {500'000}},
         std::nullopt,
         {"bytes=500000-", ""},
         ""},
        {"long-206",
         {.bodySize = kSize, .ranges = true, .rangeLengthDelta = 200'000, .etags = {v1}, .dropAt = {500'000}},
         std::nullopt,
         {"bytes=500000-", ""},
         ""},
        // A balancer's error page after the drop: the stored bytes stand, the range is asked again.
        {"503-after-a-drop",
         {.statuses = {200, 503, 200}, .bodySize = kSize, .ranges = true, .etags = {v1}, .dropAt = {300'000}},
         std::nullopt,
         {"bytes=300000-", "bytes=300000-"},
         ""},
        {"503-after-a-drop-without-ranges",
         {.statuses = {200, 503, 200}, .bodySize = kSize, .dropAt = {300'000}},
         std::nullopt,
         {"", ""},
         ""},
        // A close-delimited body cannot tell a drop from its end; the size can.
        {"206-past-its-range",
         {.bodySize = kSize,
          .noLength = true,
          .ranges = true,
          .rangeExtra = 100'000,
          .etags = {v1},
          .dropAt = {500'000}},
         kSize,
         {"bytes=500000-"},
         "larger than announced: more than 1000000 bytes"},
        {"announces-more-than-size",
         {.bodySize = kSize},
         600'000,
         {},
         "larger than announced: more than 600000 bytes",
         true},
        {"sends-more-than-size",
         {.bodySize = kSize, .chunked = true},
         600'000,
         {},
         "larger than announced: more than 600000 bytes"},
        {"sends-less-than-size",
         {.bodySize = kSize},
         kSize + 1,
         {""},
         "download ended at 1000000 of 1000001 bytes"},
        {"chunked-of-the-size", {.bodySize = kSize, .chunked = true}, kSize, {}, ""},
        // An error page is no package, refused at its head: the old file stays.
        {"404-with-size",
         {.status = 404, .body = "<html>gone</html>"},
         kSize,
         {},
         "HTTP 404 Not Found",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sink_->Clear();
        std::string path = "/hostile/" + c.name;
        http().SetRoute(path, c.route);
        std::string target = dir_ / (c.name + ".zip");
        WriteFile(target, "old package");
        auto o = Fetch(http().Url(path), target, TestLimits(), c.size);
        if (c.error.empty()) {
            ASSERT_TRUE(o.result) << o.result.error().message;
            EXPECT_TRUE(ReadFile(target) == PatternBytes(0, kSize)) << "the file is not the package";
            EXPECT_FALSE(Exists(target + ".download"));
        } else {
            ASSERT_FALSE(o.result);
            EXPECT_EQ(o.result.error().message, c.error);
            EXPECT_EQ(Exists(target), c.targetKept);
            if (c.targetKept) {
                EXPECT_EQ(ReadFile(target), "old package");
            }
            EXPECT_FALSE(Exists(target + ".download"));
        }
        ExpectSteadyProgress(o.calls, c.size.value_or(kSize));
        auto seen = RequestsFor(http(), path);
        ASSERT_EQ(seen.size(), c.ranges.size() + 1);
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            const auto &h = seen[i + 1].headers;
            EXPECT_EQ(h.count("Range") ? h.at("Range") : "", c.ranges[i]) << "request " << i + 2;
        }
    }
}

// The deadline covers the whole download, pauses between attempts included.
TEST_F(Download, DeadlineEndsTheWholeDownload) {
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        HttpRoute route;
        milliseconds deadline;
        // Used for all five waits, so a case can put the end of the deadline inside a pause.
        milliseconds retryWait;
        std::string error;  // "": it arrives
        size_t requests;
    };
    // The trickle would need about 5 s for its 100 pieces and is cut at 0.5 s. In the second case
    // the drop comes quickly, but the 5 s pause runs past the 1 s deadline, so no second request
    // is made. The last one has room for its pause and resumes.
    std::vector<Case> cases = {
        // Never slow enough for the stall or the speed rule, never done in time.
        {"trickle",
         {.bodySize = 100'000, .chunkSize = 1000, .intervalSeconds = 0.05},
         milliseconds(500),
         milliseconds(20),
         "download not finished within 0.5 s",
         1},
        {"pause-past-the-deadline",
         {.bodySize = 100'000, .ranges = true, .etags = {"\"v1\""}, .dropAt = {50'000}},
         milliseconds(1000),
         milliseconds(5000),
         "download not finished within 1 s",
         1},
        {"resumed-in-time",
         {.bodySize = 100'000, .ranges = true, .etags = {"\"v1\""}, .dropAt = {50'000}},
         milliseconds(10'000),
         milliseconds(20),
         "",
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "/deadline/" + c.name;
        http().SetRoute(path, c.route);
        HttpLimits limits = TestLimits();
        limits.deadline = c.deadline;
        limits.retryWaits.assign(5, c.retryWait);
        auto o = Fetch(http().Url(path), dir_ / (c.name + ".zip"), limits);
        if (c.error.empty()) {
            ASSERT_TRUE(o.result) << o.result.error().message;
            EXPECT_TRUE(ReadFile(dir_ / (c.name + ".zip")) == PatternBytes(0, 100'000));
        } else {
            ASSERT_FALSE(o.result);
            EXPECT_EQ(o.result.error().message, c.error);
        }
        // Tells apart an end during a transfer or a pause from an end after another attempt.
        EXPECT_EQ(RequestsFor(http(), path).size(), c.requests);
    }
}

TEST_F(Download, BelowTheMinimumSpeedIsBrokenOff) {
    // 1000 bytes a second, for 100 s if nothing stopped it.
    http().SetRoute("/slow/pkg.zip", {.bodySize = 100'000, .chunkSize = 200, .intervalSeconds = 0.2});
    HttpLimits limits = TestLimits();
    // A piece comes each 0.2 s, so the transfer doesn't count as stalled; what ends it is the rate
    // of 1000 bytes a second against the 5000 demanded.
    limits.stallTimeout = std::chrono::seconds(1);
    limits.minSpeed = 5000;
    // Without waits there is no second attempt, so the error below is that of the first one.
    limits.retryWaits.clear();
    auto o = Fetch(http().Url("/slow/pkg.zip"), dir_ / "slow.zip", limits);
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().message.find("Operation too slow. Less than 5000 bytes/sec"),
              std::string::npos)
        << o.result.error().message;
}

// Success with no value and failure are different answers: an empty text means that the command
// gave no size, while anything but plain digits within 64 bits is an error. Signs are refused, so
// "+5" fails here although a Content-Length of "+12" is read.
TEST_F(Download, PackageSizeFromACommand) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> size;
        bool ok;
    };
    std::vector<Case> cases = {
        {"", std::nullopt, true},
        {"0", 0, true},
        {"1000000", 1'000'000, true},
        {"9223372036854775807", 9223372036854775807, true},
        {"9223372036854775808", std::nullopt, false},
        {"-1", std::nullopt, false},
        {"+5", std::nullopt, false},
        {"1.5", std::nullopt, false},
        {" 5", std::nullopt, false},
        {"abc", std::nullopt, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ParsePackageSize(c.text);
        // Has to be fatal, as the next lines read either the value or the error according to c.ok.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.size);
        } else {
            EXPECT_EQ(r.error().message, "size \"" + c.text + "\" is not a whole number of bytes");
        }
    }
}

TEST_F(Download, ResumeLogNamesTheOffsetAndTheError) {
    http().SetRoute("/resume/logged",
                    {.bodySize = 100'000, .ranges = true, .etags = {"\"v1\""}, .dropAt = {50'000}});
    auto o = Fetch(http().Url("/resume/logged"), dir_ / "logged.zip");
    ASSERT_TRUE(o.result) << o.result.error().message;
    // The opening bracket is left unclosed because curl's own text goes on after these words.
    EXPECT_EQ(sink_->Count("download interrupted at 50000 bytes (Transferred a partial file"), 1u)
        << sink_->Last();
    EXPECT_EQ(sink_->Count("resuming in 0.02 s"), 1u) << sink_->Last();
}

TEST_F(Download, StalledTransferResumes) {
    http().SetRoute("/resume/stall",
                    {.bodySize = 200'000, .ranges = true, .etags = {"\"v1\""}, .stallAt = {70'000}});
    HttpLimits limits = TestLimits();
    limits.stallTimeout = std::chrono::seconds(1);
    auto o = Fetch(http().Url("/resume/stall"), dir_ / "stall-resume.zip", limits);
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_TRUE(ReadFile(dir_ / "stall-resume.zip") == PatternBytes(0, 200'000));
    ExpectSteadyProgress(o.calls, 200'000);
    auto seen = RequestsFor(http(), "/resume/stall");
    ASSERT_EQ(seen.size(), 2u);
    // The same offset the stall happened at: the bytes received before the time ran out are kept,
    // not fetched again.
    EXPECT_EQ(seen[1].headers["Range"], "bytes=70000-");
    EXPECT_EQ(sink_->Count("Timeout"), 1u);
}

TEST_F(Download, FilesFromTheRootResume) {
    // Starts at 3 so that a route's default body, which starts at 0, couldn't pass for the file.
    std::string data = PatternBytes(3, 300'000);
    WriteFile(http().Root() + "/files/resumable.zip", data);
    // The file itself is served by the root; the route only drops the first request.
    http().SetRoute(
        "/files/resumable.zip",
        {.bodyFile = "files/resumable.zip", .ranges = true, .etags = {"\"f1\""}, .dropAt = {123'456}});
    auto o = Fetch(http().Url("/files/resumable.zip"), dir_ / "resumable.zip");
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_TRUE(ReadFile(dir_ / "resumable.zip") == data);
    auto seen = RequestsFor(http(), "/files/resumable.zip");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].headers["Range"], "bytes=123456-");
}

TEST_F(Download, SpentResumesFailWithTheLastError) {
    http().SetRoute("/resume/hopeless", {.bodySize = 1'000'000,
                                         .ranges = true,
                                         .etags = {"\"v1\""},
                                         .dropAt = {100'000, 200'000, 300'000, 400'000, 500'000, 600'000}});
    WriteFile(dir_ / "hopeless.zip", "old package");
    auto o = Fetch(http().Url("/resume/hopeless"), dir_ / "hopeless.zip");
    ASSERT_FALSE(o.result);
    EXPECT_NE(o.result.error().message.find("partial"), std::string::npos) << o.result.error().message;
    EXPECT_EQ(RequestsFor(http(), "/resume/hopeless").size(), 6u);
    EXPECT_EQ(sink_->Count("resuming in"), 5u);
    EXPECT_FALSE(Exists(dir_ / "hopeless.zip"));
    EXPECT_FALSE(Exists(dir_ / "hopeless.zip.download"));
    EXPECT_FALSE(Exists(ResumeRecordPath(dir_ / "hopeless.zip")));
    ExpectSteadyProgress(o.calls, 1'000'000);
}

TEST_F(Download, ServerGoneWhileResumingFailsWithTheLastError) {
    // The server goes away in the middle of the first answer; every resume finds
    // nothing listening, and the last attempt's error is what the caller gets.
    HttpServer gone;
    // A server of its own, because stopping the shared one would break the tests that follow.
    ASSERT_TRUE(gone.Start());
    // About 31 pieces at 0.05 s take some 1.5 s, so the transfer is still running when the second
    // callback stops the server.
    gone.SetRoute("/pkg.zip", {.bodySize = 1'000'000,
                               .chunkSize = 32768,
                               .intervalSeconds = 0.05,
                               .ranges = true,
                               .etags = {"\"v1\""}});
    std::vector<Call> calls;
    // Called directly and not through Fetch, as the callback has to stop the server as well as
    // record.
    auto r = DownloadFile(
        gone.Url("/pkg.zip"), dir_ / "gone.zip",
        [&](std::int64_t fsize, std::int64_t written) {
            calls.push_back({fsize, written});
            // True for one call alone, since the list has just grown; later callbacks, for data
            // already received, don't stop the server again.
            if (calls.size() == 2) {
                gone.Stop();
            }
        },
        TestLimits());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("Couldn't connect to server"), std::string::npos) << r.error().message;
    // A refused connection ends the very first attempt of UnreachableServerKeepsTheTarget with the
    // target kept; here, after data has arrived, it uses up the five waits.
    EXPECT_EQ(sink_->Count("resuming in"), 5u);
    ExpectSteadyProgress(calls, 1'000'000);
}

TEST_F(Download, NoRetriesWhenTheLimitsHaveNoWaits) {
    http().SetRoute("/resume/once",
                    {.bodySize = 100'000, .ranges = true, .etags = {"\"v1\""}, .dropAt = {50'000}});
    HttpLimits limits = TestLimits();
    // An empty list is how retries are switched off: the download ends with its first error even
    // though the server would take a range.
    limits.retryWaits.clear();
    auto o = Fetch(http().Url("/resume/once"), dir_ / "once.zip", limits);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(RequestsFor(http(), "/resume/once").size(), 1u);
}

TEST_F(Download, DownloadLimitsWaitOneTwoFourEightSixteenSeconds) {
    using std::chrono::seconds;
    // Five waits that double, 31 s in total, so an outage of about half a minute can be bridged.
    EXPECT_EQ(DownloadLimits().retryWaits, (std::vector<std::chrono::milliseconds>{
                                               seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)}));
    EXPECT_EQ(DownloadLimits().stallTimeout, seconds(120));
    // Short platform requests go out once; repeating them is up to their caller.
    EXPECT_TRUE(PlatformRequestLimits().retryWaits.empty());
}

TEST_F(Download, BaseConfigSetsTheDeadlineAndTheMinimumSpeed) {
    using std::chrono::seconds;
    // The built-in defaults, checked before SetDownloadBounds is called below; the same two
    // numbers are what a rejected config value falls back to.
    EXPECT_EQ(DownloadLimits().deadline, seconds(3600));
    EXPECT_EQ(DownloadLimits().minSpeed, 256);
    struct Case {
        std::string json;
        std::int64_t timeout;
        std::int64_t minSpeed;
        std::string badKey;  // the key of the one error line, "" for none
        std::string badValue;
    };
    // Whole numbers from 0 to 2147483647 are taken, also as text; null counts as absent and is
    // silent. Anything else, such as "", -5, 1.5 or 2147483648, leaves the default and logs one
    // line with the key and the value as text.
    std::vector<Case> cases = {
        {"{}", 3600, 256, "", ""},
        {R"({"downloadTimeout":60,"downloadMinSpeed":0})", 60, 0, "", ""},
        {R"({"downloadTimeout":"120","downloadMinSpeed":"1024"})", 120, 1024, "", ""},
        {R"({"downloadTimeout":null,"downloadMinSpeed":null})", 3600, 256, "", ""},
        {R"({"downloadTimeout":0,"downloadMinSpeed":2147483647})", 0, 2147483647, "", ""},
        {R"({"downloadTimeout":"abc"})", 3600, 256, "downloadTimeout", "abc"},
        {R"({"downloadTimeout":-5})", 3600, 256, "downloadTimeout", "-5"},
        {R"({"downloadTimeout":""})", 3600, 256, "downloadTimeout", ""},
        {R"({"downloadMinSpeed":1.5})", 3600, 256, "downloadMinSpeed", "1.5"},
        {R"({"downloadMinSpeed":2147483648})", 3600, 256, "downloadMinSpeed", "2147483648"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        sink_->Clear();
        // Each case overwrites the same file, which works because ReadBaseConfig reads it anew on
        // each call.
        WriteFile(dir_ / "baseconfig.json", c.json);
        BaseConfig config = ReadBaseConfig(dir_.Path());
        EXPECT_EQ(config.DownloadTimeout, c.timeout);
        EXPECT_EQ(config.DownloadMinSpeed, c.minSpeed);
        if (c.badKey.empty()) {
            EXPECT_TRUE(sink_->Lines().empty()) << sink_->Last();
            // The lines below look for the one error line, which a valid config doesn't have.
            continue;
        }
        ASSERT_EQ(sink_->Lines().size(), 1u);
        EXPECT_EQ(sink_->CountMessage("baseconfig " + c.badKey + " \"" + c.badValue +
                                      "\" is not a whole number from 0 to 2147483647, using " +
                                      (c.badKey == "downloadTimeout" ? "3600" : "256")),
                  1)
            << sink_->Last();
        EXPECT_EQ(sink_->Count("level=error"), 1) << sink_->Last();
    }
    // Reading the config doesn't change the limits by itself; they follow once the bounds are set
    // here. A speed of 0 is kept as 0 and not replaced by the default.
    SetDownloadBounds({seconds(60), 0});
    EXPECT_EQ(DownloadLimits().deadline, seconds(60));
    EXPECT_EQ(DownloadLimits().minSpeed, 0);
    // The bounds outlast the test, so they are put back for later ones. The checks in between use
    // EXPECT, which doesn't return early and skip this.
    SetDownloadBounds({});
    EXPECT_EQ(DownloadLimits().deadline, seconds(3600));
}

// --- DeleteFile ---

// --- The disk's reserve ---

// The rule over a file system of a given capacity that fills as it is written.
TEST(DiskRoomRule, RefusesWhatDoesNotFitAndStopsWhereItNoLongerFits) {
    constexpr std::int64_t MiB = 1024 * 1024;
    struct Disk {
        std::int64_t capacity;
        std::int64_t used{0};
        int readings{0};
    };
    Disk disk{64 * MiB};
    DiskRoom::FreeFn freeBytes = [&]() -> Expected<std::int64_t> {
        ++disk.readings;
        return disk.capacity - disk.used;
    };
    DiskRoom room(freeBytes, "the package", 16 * MiB);
    auto refused = room.CheckAhead(160 * MiB);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().message,
        "no room for the package: 167772160 bytes announced, 50331648 free beyond the 16777216 reserved");
    EXPECT_TRUE(room.CheckAhead(48 * MiB)) << "exactly what is free beyond the reserve fits";
    EXPECT_FALSE(room.CheckAhead(48 * MiB + 1));

    // Written in buffers of 32 KiB: it stops at the reserve, having looked at
    // the disk every few MiB rather than at every buffer.
    disk.readings = 0;
    DiskRoom stream(freeBytes, "the package", 16 * MiB);
    std::int64_t written = 0;
    Result r = Ok();
    while (written < 100 * MiB) {
        r = stream.BeforeWrite(32768, written);
        if (!r) break;
        written += 32768;
        disk.used += 32768;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(written, 48 * MiB);
    EXPECT_EQ(r.error().message,
              "no room for the package: stopped at 50331648 bytes, 0 free beyond the 16777216 reserved");
    EXPECT_LE(disk.readings, 16) << "1,536 buffers";

    // Already below the reserve: nothing fits, and the figure is never negative.
    Disk full{10 * MiB};
    DiskRoom none([&]() -> Expected<std::int64_t> { return full.capacity; }, "the package's files", 16 * MiB);
    auto below = none.CheckAhead(1, "to unpack");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().message,
              "no room for the package's files: 1 bytes to unpack, 0 free beyond the 16777216 reserved");
}

// On a real small disk: a download that does not fit is refused or stopped,
// and the space it took is given back.
class DownloadOnASmallDisk : public Download {
protected:
    static constexpr std::int64_t kDisk = 2 * 1024 * 1024;
    static constexpr std::int64_t kReserve = 1024 * 1024;
    void SetUp() override {
        Download::SetUp();
        std::string why;
        if (!testing::MountSmallDisk(dir_.Path(), kDisk, &why)) {
            GTEST_SKIP() << why;
        }
        mounted_ = true;
        SetDiskReserve(kReserve);
    }
    void TearDown() override {
        SetDiskReserve(kDefaultDiskReserve);
        if (mounted_) testing::UnmountSmallDisk(dir_.Path());
        Download::TearDown();
    }
    bool mounted_ = false;
};

TEST_F(DownloadOnASmallDisk, WhatDoesNotFitIsRefusedOrStoppedAndGivesTheSpaceBack) {
    struct Case {
        std::string name;
        HttpRoute route;
        std::optional<std::int64_t> size;
        std::string error;  // its start; "": the package arrives
    };
    const std::vector<Case> cases = {
        {"announced",
         {.bodySize = 1'500'000},
         std::nullopt,
         "no room for the package: 1500000 bytes announced, 1048576 free beyond the 1048576 reserved"},
        {"sized",
         {.bodySize = 1'500'000, .chunked = true},
         1'500'000,
         "no room for the package: 1500000 bytes announced, 1048576 free beyond the 1048576 reserved"},
        {"no-length",
         {.bodySize = 1'500'000, .noLength = true},
         std::nullopt,
         "no room for the package: stopped at "},
        {"chunked",
         {.bodySize = 1'500'000, .chunked = true},
         std::nullopt,
         "no room for the package: stopped at "},
        {"fits", {.bodySize = 900'000, .chunked = true}, std::nullopt, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/small/" + c.name;
        http().SetRoute(path, c.route);
        const std::string target = dir_ / "pkg.zip";
        auto o = Fetch(http().Url(path), target, TestLimits(), c.size);
        if (c.error.empty()) {
            ASSERT_TRUE(o.result) << o.result.error().message;
            EXPECT_EQ(testing::FileSize(target), 900'000);
            ::unlink(target.c_str());
        } else {
            ASSERT_FALSE(o.result);
            EXPECT_EQ(o.result.error().message.substr(0, c.error.size()), c.error)
                << o.result.error().message;
            EXPECT_NE(o.result.error().message.find(" free beyond the 1048576 reserved"), std::string::npos);
            EXPECT_EQ(RequestsFor(http(), path).size(), 1u) << "no room is not retried";
        }
        EXPECT_FALSE(Exists(target + ".download"));
        EXPECT_FALSE(Exists(ResumeRecordPath(target)));
        auto free = FreeBytes(dir_.Path());
        ASSERT_TRUE(free);
        EXPECT_EQ(*free, kDisk) << "the space is given back";
    }
}

// --- Across a restart ---

class DownloadResume : public Download {
protected:
    static constexpr std::int64_t kSize = 1'000'000;
    // The bytes the server wrote for each request of `path`.
    std::vector<std::int64_t> Sent(const std::string &path) {
        std::vector<std::int64_t> out;
        for (const auto &[line, bytes] : http().BytesSent()) {
            if (line == "GET " + path + " HTTP/1.1") out.push_back(bytes);
        }
        return out;
    }
};

// A download killed in the middle leaves its partial file and record; the
// next call for the same package fetches only the rest.
TEST_F(DownloadResume, AKilledDownloadIsContinuedByTheNextCall) {
    const std::string path = "/restart/pkg";
    http().SetRoute(path, {.bodySize = kSize, .ranges = true, .etags = {"\"v1\""}, .stallAt = {400'000}});
    const std::string target = dir_ / "pkg.zip";
    const std::string url = http().Url(path);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HttpLimits limits = TestLimits();
        limits.stallTimeout = std::chrono::seconds(30);
        (void)DownloadFile(
            url, target, [](std::int64_t, std::int64_t) {}, limits);
        ::_exit(0);
    }
    // Killed as a power cut would: once the full buffers before the stall are stored.
    const bool stored = testing::WaitFor(
        [&] { return testing::FileSize(target + ".download") == 12 * 32768; }, std::chrono::seconds(20));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(stored);
    auto record = ReadResumeRecord(ResumeRecordPath(target));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->url, url);
    EXPECT_EQ(record->validatorName, "ETag");
    EXPECT_EQ(record->validator, "\"v1\"");
    EXPECT_EQ(record->total, kSize);

    auto o = Fetch(url, target);
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_TRUE(ReadFile(target) == PatternBytes(0, kSize)) << "the file is not the package";
    EXPECT_FALSE(Exists(target + ".download"));
    EXPECT_FALSE(Exists(ResumeRecordPath(target)));
    auto seen = RequestsFor(http(), path);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].headers["Range"], "bytes=393216-");
    EXPECT_EQ(seen[1].headers["If-Range"], "\"v1\"");
    auto sent = Sent(path);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_LE(sent[1], kSize - 393'216 + 1024) << "more than the rest was served";
    ExpectSteadyProgress(o.calls, kSize);
    EXPECT_EQ(sink_->Count("download continues at 393216 bytes of an earlier attempt"), 1u);
}

// What was left behind is continued only when its record still names the same
// package; anything else starts over, and a failure removes it.
TEST_F(DownloadResume, ALeftoverThatNoLongerMatchesStartsOver) {
    constexpr std::int64_t kStored = 300'000;
    struct Case {
        std::string name;
        HttpRoute route;
        std::optional<std::string> recordUrl;  // none: no record at all
        std::string validator;
        std::optional<std::int64_t> size;  // as the call names it
        std::string range;                 // the first request's Range
        std::string error;                 // "": the package arrives whole
        int requests = 1;
    };
    const std::vector<Case> cases = {
        {"matches",
         {.bodySize = kSize, .ranges = true, .etags = {"\"v1\""}},
         "",
         "\"v1\"",
         std::nullopt,
         "bytes=300000-",
         ""},
        {"no-record",
         {.bodySize = kSize, .ranges = true, .etags = {"\"v1\""}},
         std::nullopt,
         "\"v1\"",
         std::nullopt,
         "",
         ""},
        {"other-url",
         {.bodySize = kSize, .ranges = true, .etags = {"\"v1\""}},
         "http://elsewhere/pkg",
         "\"v1\"",
         std::nullopt,
         "",
         ""},
        {"other-size",
         {.bodySize = kSize, .ranges = true, .etags = {"\"v1\""}},
         "",
         "\"v1\"",
         kSize + 1,
         "",
         "download ended at 1000000 of 1000001 bytes"},
        // The package changed on the server: If-Range fails and the body comes whole.
        {"changed",
         {.bodySize = kSize, .ranges = true, .etags = {"\"v2\""}},
         "",
         "\"v1\"",
         std::nullopt,
         "bytes=300000-",
         ""},
        // Ranges no longer honoured: the range request costs no attempt.
        {"gone",
         {.status = 404, .body = "<html>gone</html>"},
         "",
         "\"v1\"",
         std::nullopt,
         "bytes=300000-",
         "HTTP 404 Not Found",
         2},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/leftover/" + std::to_string(n++);
        http().SetRoute(path, c.route);
        const std::string url = http().Url(path);
        const std::string target = dir_ / (c.name + ".zip");
        WriteFile(target + ".download", PatternBytes(0, kStored));
        if (c.recordUrl) {
            ASSERT_TRUE(
                WriteResumeRecord(ResumeRecordPath(target),
                                  {c.recordUrl->empty() ? url : *c.recordUrl, "ETag", c.validator, kSize}));
        }
        HttpLimits limits = TestLimits();
        limits.retryWaits.clear();
        auto o = Fetch(url, target, limits, c.size);
        auto seen = RequestsFor(http(), path);
        ASSERT_EQ(seen.size(), static_cast<size_t>(c.requests));
        EXPECT_EQ(seen[0].headers.count("Range") ? seen[0].headers["Range"] : "", c.range);
        if (c.error.empty()) {
            ASSERT_TRUE(o.result) << o.result.error().message;
            EXPECT_TRUE(ReadFile(target) == PatternBytes(0, kSize)) << "the file is not the package";
        } else {
            ASSERT_FALSE(o.result);
            EXPECT_EQ(o.result.error().message, c.error);
        }
        EXPECT_FALSE(Exists(target + ".download"));
        EXPECT_FALSE(Exists(ResumeRecordPath(target)));
    }
}

TEST(ResumeRecordFile, ReadsWhatWasWrittenAndNothingElse) {
    TempDir dir("vantor-resume");
    const std::string path = dir / "pkg.zip.download.resume";
    const std::vector<ResumeRecord> good = {
        {"http://h/p?q=1", "ETag", "\"abc\"", 123},
        {"https://h/p", "Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    };
    for (const auto &r : good) {
        ASSERT_TRUE(WriteResumeRecord(path, r));
        auto back = ReadResumeRecord(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->url, r.url);
        EXPECT_EQ(back->validatorName, r.validatorName);
        EXPECT_EQ(back->validator, r.validator);
        EXPECT_EQ(back->total, r.total);
        EXPECT_FALSE(Exists(path + ".tmp"));
    }
    EXPECT_FALSE(WriteResumeRecord(path, {"http://h/p\nx", "ETag", "\"a\"", 1})) << "a URL of two lines";
    const std::vector<std::string> bad = {
        "",
        "vantor download resume 1\nhttp://h/p\nETag\n\"a\"\n",       // cut
        "vantor download resume 2\nhttp://h/p\nETag\n\"a\"\n5\n",    // another format
        "vantor download resume 1\nhttp://h/p\nDigest\n\"a\"\n5\n",  // another validator
        "vantor download resume 1\nhttp://h/p\nETag\n\"a\"\n-5\n",   // no size
        "vantor download resume 1\nhttp://h/p\nETag\n\"a\"\n5\nmore\n",
    };
    for (const auto &text : bad) {
        WriteFile(path, text);
        EXPECT_FALSE(ReadResumeRecord(path)) << text;
    }
    EXPECT_FALSE(ReadResumeRecord(dir / "missing"));
}

TEST_F(Download, DeleteFile) {
    WriteFile(dir_ / "file", "x");
    WriteFile(dir_ / "target", "t");
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
    // "gone" is never created, so this link points nowhere.
    ASSERT_EQ(::symlink((dir_ / "gone").c_str(), (dir_ / "dangling").c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ / "emptydir").c_str(), 0755), 0);
    WriteFile(dir_ / "fulldir/a", "a");

    // existsAfter is about the name itself and not about what a link leads to, so a dangling link
    // counts as existing.
    struct Case {
        std::string name;
        bool existsAfter;
        size_t logLines;
    };
    // One line is logged when nothing is found at the path. The dangling link is treated like a
    // missing file, so it stays; a non-empty directory stays too, but without a line.
    std::vector<Case> cases = {
        {"missing", false, 1},  {"file", false, 0},   {"link", false, 0},  // the link goes, its target stays
        {"dangling", true, 1},                         // looked up through the link: nothing there
        {"emptydir", false, 0}, {"fulldir", true, 0},  // can't go; silently kept
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The sink isn't cleared between the cases, so the lines of this deletion are found by
        // subtraction.
        auto before = sink_->Lines().size();
        DeleteFile(dir_ / c.name);
        EXPECT_EQ(Exists(dir_ / c.name), c.existsAfter);
        EXPECT_EQ(sink_->Lines().size() - before, c.logLines);
    }
    // Deleting the link must not reach through to the file it points to.
    EXPECT_EQ(ReadFile(dir_ / "target"), "t");
    EXPECT_TRUE(Exists(dir_ / "fulldir/a"));
}

}  // namespace
}  // namespace vantor
