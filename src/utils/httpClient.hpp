// HTTP GET over libcurl, for the platform's API calls and for package downloads.
// Every request gets a client of its own (one CURL handle, shared with nothing,
// connection closed at the end): HTTP/1.1, standard certificate and host name
// verification, up to 10 redirects, http and https only (redirects included).
// Requests go through the proxy that baseconfig.json names, else through the
// one the environment names as libcurl reads it (http_proxy for http://,
// https_proxy or HTTPS_PROXY for https://, else all_proxy or ALL_PROXY;
// no_proxy or NO_PROXY exempts hosts), else directly. The status code is not
// looked at here: HttpGet gives whatever body comes back. No request asks for
// a content coding, and a body is handed on as the server sent it, coded or
// not. Error texts are curl's own.
// The device's own TLS files (SetHttpTls) apply to every request once set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace vantor {

struct HttpLimits {
    // Time to set up the connection (TCP and TLS); zero leaves libcurl's own 300 s.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // Time for the whole request; zero means no limit.
    std::chrono::milliseconds totalTimeout{0};
    // The transfer fails once no byte has arrived for this long; zero means never.
    std::chrono::seconds stallTimeout{0};
    // With stallTimeout: the transfer also fails once it has moved fewer than this
    // many bytes a second for that long. Zero: only the stall rule.
    std::int64_t minSpeed{0};
    // HttpGet only: a longer body fails the request, so that a misbehaving server
    // cannot exhaust the device's memory.
    std::size_t maxBodySize{1 << 20};
    // DownloadFile only: the pauses before each new attempt after a transfer broke
    // off; their number bounds the attempts. Empty: no second attempt.
    std::vector<std::chrono::milliseconds> retryWaits{};
    // DownloadFile only: the time for the whole download, every attempt and pause
    // included; zero means no limit.
    std::chrono::milliseconds deadline{0};
};

// The platform's small API requests: 30 s to connect, 60 s in all.
HttpLimits PlatformRequestLimits();
// Package downloads: 30 s to connect; a transfer ends after 120 s without a byte,
// or below the minimum speed for 120 s; the whole download, attempts included,
// within the deadline (both from SetDownloadBounds). Up to 5 further attempts
// after a broken transfer, 1, 2, 4, 8 and 16 s apart.
HttpLimits DownloadLimits();

// The download bounds baseconfig.json may set: the deadline of a whole download
// (zero: none) and its minimum speed in bytes a second (zero: the stall rule
// alone). Set once at start-up; DownloadLimits() gives the value current then.
struct DownloadBounds {
    std::chrono::seconds deadline{3600};
    std::int64_t minSpeed{256};
};
void SetDownloadBounds(DownloadBounds bounds);

// TLS files of the device's own, for every request. Empty fields: the default
// (the system's roots alone, no client certificate).
struct HttpTls {
    // PEM roots trusted in addition to the system's directory of roots
    // (SystemCaDir). A file that cannot be read fails every https request.
    std::string caFile;
    // The client certificate (chain) and its key, PEM, presented when a server
    // asks for one. A file that cannot be read fails every https request.
    std::string certFile;
    std::string keyFile;
};

// Set once at start-up, before the first request; a request takes the value
// current when it starts.
void SetHttpTls(HttpTls tls);
HttpTls GetHttpTls();

// Takes http_proxy and https_proxy out of the process's environment and keeps
// them for the requests here: the MQTT library reads those two and would send
// the broker connection through them. Call once at start-up, before any other
// thread runs (it changes the environment). Without it, libcurl reads them
// from the environment itself.
void TakeProxyEnvironment();

// The proxy of baseconfig.json's "proxy" ("" for none): when set it serves
// every request, whatever the environment says. Set once at start-up.
void SetHttpProxy(std::string url);
// The proxy a request for `url` is sent through as far as this client decides
// it ("" when libcurl is left to read the environment, or for none); no_proxy
// still exempts hosts from it.
std::string HttpProxyFor(const std::string &url);

// A proxy URL fit for the log: the user and password in it replaced by "***"
// ("http://***@proxy:3128").
std::string MaskProxyCredentials(const std::string &url);

// OpenSSL's directory of hashed system roots: $SSL_CERT_DIR when set (a list
// separated by ':' is allowed), else the directory OpenSSL was built with.
std::string SystemCaDir();

// Head of the final response (after redirects).
struct HttpResponseHead {
    long status{0};
    // The reason phrase of the status line, as sent ("Not Found"; "" for none).
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, values trimmed

    // The first header of that name (case-insensitive), or none.
    std::optional<std::string> Header(std::string_view name) const;
};

// "HTTP 404 Not Found": the status and the reason phrase of its status line,
// or the standard phrase for the code when the server sent none.
std::string StatusText(const HttpResponseHead &head);
// The standard reason phrase of a status code ("" for a code without one).
std::string_view StandardReason(long status);

struct HttpStreamHandler {
    // Extra request header lines ("Range: bytes=100-").
    std::vector<std::string> requestHeaders;
    // Called once, when the final response's head is complete and before any byte
    // of its body. An error ends the transfer and becomes its result.
    std::function<Result(const HttpResponseHead &)> onResponse;
    // Called for each stretch of body as it arrives. An error ends the transfer
    // and becomes its result.
    std::function<Result(std::string_view)> onBody;
};

// The size of libcurl's receive buffer for a streaming GET: no stretch of body
// handed to onBody is longer.
inline constexpr std::size_t kHttpStreamBufferSize = 32768;

// GET `url`, streaming the body to `handler`. Fails with curl's error text when
// no response arrives (address, name lookup, connection, TLS, redirects) or the
// transfer breaks off (connection dropped before the announced length, a limit
// reached), or with the handler's error.
Result HttpGetStream(const std::string &url, const HttpLimits &limits, const HttpStreamHandler &handler);

// GET `url` and give the whole body, whatever the status. A failure before any
// response head arrived has ErrorCode::NoResponse; one after it (reading the
// body) keeps its own code.
Expected<std::string> HttpGet(const std::string &url, const HttpLimits &limits = PlatformRequestLimits());

}  // namespace vantor
