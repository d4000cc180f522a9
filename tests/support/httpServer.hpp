// A real HTTP/1.1 server on 127.0.0.1 for tests: tests/support/httpd.py run as a
// child process. It serves the files below its root directory and answers the
// paths given a scripted behaviour (HttpRoute) instead: fixed status and body,
// no or a false Content-Length, chunked or gzip bodies, redirects, stalls and
// dropped connections, ranges and validators, drops at chosen offsets per
// request, and the ways a hostile or broken server gets ranges wrong. Every request line is logged so tests
// can check paths and queries. The server is killed on destruction.
//
//   HttpServer http;
//   ASSERT_TRUE(http.Start());
//   WriteFile(http.Root() + "/pkg.zip", bytes);           // served as a file
//   http.SetRoute("/missing", {.status = 404, .body = "<html>gone</html>"});
//   Get(http.Url("/pkg.zip"), ...);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing.hpp"

namespace vantor::testing {

// One scripted answer. Unset fields take the server's defaults.
struct HttpRoute {
    std::optional<int> status{};  // 200, or 302 with `redirect`
    std::vector<int> statuses{};  // instead of `status`: one per request, the last repeating
    std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers
    std::optional<std::string> body{};                           // bytes (any content)
    std::optional<std::string> bodyFile{};                       // a file, relative to the root
    std::optional<std::int64_t> bodySize{};                      // PatternBytes(0, bodySize)
    std::optional<std::string> contentLength{};                  // announced instead of the real one
    bool noLength{false};                                        // no Content-Length, close at end
    bool chunked{false};
    std::optional<std::int64_t> chunkSize{};   // piece size for chunked and slow bodies
    bool gzip{false};                          // body gzip-compressed, Content-Encoding: gzip
    bool gzipIfAsked{false};                   // the same, only for a request that accepts gzip
    std::string redirect{};                    // Location header
    double delaySeconds{0};                    // before the response head
    double intervalSeconds{0};                 // between body pieces
    std::optional<std::int64_t> stallAfter{};  // body bytes sent before the server goes silent
    std::optional<std::int64_t> dropAfter{};   // body bytes sent before the connection closes
    bool close{false};                         // Connection: close
    // Range support: Accept-Ranges: bytes and 206 answers (an If-Range that does
    // not match the current validator gets the whole body), or advertised but
    // every answer the whole body with 200.
    bool ranges{false};
    bool rangesIgnored{false};
    std::int64_t rangeShift{0};  // a 206 starts this many bytes before the asked offset
    // A 206 ends this many bytes after (negative: before) the body's end; its
    // Content-Range and Content-Length say so.
    std::int64_t rangeLengthDelta{0};
    // A 206 sends this many bytes more than its Content-Range says (with
    // `noLength`, so that nothing else bounds it).
    std::int64_t rangeExtra{0};
    // One value per request of this route, the last repeating: ETag, Last-Modified,
    // and where bodySize's pattern starts (PatternBytes(offset, bodySize)).
    std::vector<std::string> etags{};
    std::vector<std::string> lastModified{};
    std::vector<std::int64_t> patternOffsets{};
    // Request k drops the connection (stalls) once the body up to dropAt[k]
    // (stallAt[k]) is sent, counted from the body's start; -1 or past the end of
    // the list: the request completes.
    std::vector<std::int64_t> dropAt{};
    std::vector<std::int64_t> stallAt{};

    std::string ToJson() const;
};

class HttpServer {
public:
    // Serves a fresh temporary directory of its own.
    HttpServer();
    // Serves `root`, which must outlive the server.
    explicit HttpServer(std::string root);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Serve over TLS with this certificate and key (PEM files); call before Start.
    // With `clientCaFile`, only clients presenting a certificate that CA signed
    // get through the handshake.
    void UseTls(std::string certFile, std::string keyFile, std::string clientCaFile = "");

    // Starts the server and waits (bounded) until it accepts connections.
    bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Stop();

    int Port() const { return port_; }
    const std::string &Root() const { return root_; }
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string BaseUrl() const;
    // BaseUrl() + pathAndQuery, which begins with "/".
    std::string Url(const std::string &pathAndQuery) const;

    // Adds or replaces the scripted answer for a path ("/a" or "/a?q=1"); takes
    // effect from the next request.
    void SetRoute(const std::string &pathAndQuery, const HttpRoute &route);
    void ClearRoutes();

    // Request lines received so far, in order: "GET /a?q=1 HTTP/1.1".
    std::vector<std::string> Requests() const;
    // For every request answered so far, in order: its request line and the
    // bytes the server wrote for it (head and body).
    std::vector<std::pair<std::string, std::int64_t>> BytesSent() const;
    // Headers of every request received so far, one map per request, names as sent.
    std::vector<std::map<std::string, std::string>> RequestHeaders() const;

private:
    void writeControl();

    std::optional<TempDir> ownRoot_;
    TempDir work_{"vantor-httpd"};
    std::string root_;
    std::string certFile_;
    std::string keyFile_;
    std::string clientCaFile_;
    std::map<std::string, std::string> routes_;  // path -> route JSON
    Process process_;
    int port_{-1};
};

// The bytes the server generates for HttpRoute::bodySize: byte i is i % 251.
std::string PatternBytes(std::int64_t offset, std::size_t n);

// Writes a self-signed certificate for 127.0.0.1 with the openssl command line.
bool MakeSelfSignedCert(const std::string &certFile, const std::string &keyFile);

}  // namespace vantor::testing
