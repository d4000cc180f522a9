#include "utils/httpClient.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "utils/guarded.hpp"

namespace vantor {

namespace {

// The device's TLS files: written once by start-up, read by every request.
Guarded<HttpTls> gHttpTls;
// baseconfig.json's download bounds: written once by start-up, read by every download.
Guarded<DownloadBounds> gDownloadBounds;
// The proxies requests go through: baseconfig.json's, and the environment's
// http_proxy and https_proxy once TakeProxyEnvironment has taken them.
struct ProxySettings {
    std::string configured;
    std::optional<std::string> httpEnv;
    std::optional<std::string> httpsEnv;
};
Guarded<ProxySettings> gProxy;

// curl_global_init is not thread-safe and must run before any handle exists; the
// daemon's requests start on several threads.
Result GlobalInit() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) {
        return MakeError(ErrorCode::Http, curl_easy_strerror(rc));
    }
    return Ok();
}

struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct CurlDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// State of one transfer, reached from curl's callbacks.
struct Transfer {
    const HttpStreamHandler *handler{nullptr};
    bool followRedirects{true};
    HttpResponseHead head;  // the head being read
    bool hasLocation{false};
    bool responded{false};  // onResponse has run for the final response
    std::optional<Error> handlerError;

    // Returns false to abort the transfer.
    bool respond() {
        responded = true;
        if (handler->onResponse) {
            auto r = handler->onResponse(head);
            if (!r) {
                handlerError = r.error();
                return false;
            }
        }
        return true;
    }
};

// curl hands over every header line of every response, redirects and interim
// (1xx) responses included, then the trailers of a chunked body. Only the head of
// the final response counts; it is complete at its empty line.
size_t OnHeaderLine(char *data, size_t size, size_t count, void *userp) {
    auto *t = static_cast<Transfer *>(userp);
    size_t n = size * count;
    if (t->responded) {
        return n;
    }
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->head = HttpResponseHead{};
        t->hasLocation = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            t->head.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
            if (line.size() > sp + 4 && line[sp + 4] == ' ') {
                t->head.reason = std::string(Trim(line.substr(sp + 5)));
            }
        }
        return n;
    }
    std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
        long status = t->head.status;
        if (status >= 100 && status < 200) {
            return n;  // interim response; the real one follows
        }
        if (status >= 300 && status < 400 && t->hasLocation && t->followRedirects) {
            return n;  // curl follows this one (or fails on it)
        }
        return t->respond() ? n : 0;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) {
        return n;
    }
    std::string name(Trim(trimmed.substr(0, colon)));
    std::string value(Trim(trimmed.substr(colon + 1)));
    if (EqualsIgnoreCase(name, "Location") && !value.empty()) {
        t->hasLocation = true;
    }
    t->head.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

size_t OnBodyData(char *data, size_t size, size_t count, void *userp) {
    auto *t = static_cast<Transfer *>(userp);
    size_t n = size * count;
    if (!t->responded && !t->respond()) {
        return 0;
    }
    if (t->handler->onBody) {
        auto r = t->handler->onBody(std::string_view(data, n));
        if (!r) {
            t->handlerError = r.error();
            return 0;
        }
    }
    return n;
}

std::string CurlErrorText(CURLcode rc, const char *detail) {
    std::string text = curl_easy_strerror(rc);
    std::string_view d = Trim(detail);
    if (!d.empty() && d != text) {
        text += ": ";
        text += d;
    }
    return text;
}

// Option setting never fails with a valid handle and these values, short of an
// out-of-memory or a libcurl built without the feature; both must surface.
template <typename T>
Result SetOpt(CURL *h, CURLoption opt, T value) {
    CURLcode rc = curl_easy_setopt(h, opt, value);
    if (rc != CURLE_OK) {
        return MakeError(ErrorCode::Http, curl_easy_strerror(rc));
    }
    return Ok();
}

// Adds the device's TLS files to a request. Without a CA file of our own curl
// keeps its default roots; with one, the system's directory is named beside it
// so that both are trusted.
void AddTlsOptions(CURL *h, const HttpTls &tls, std::vector<Result> &set) {
    if (!tls.caFile.empty()) {
        set.push_back(SetOpt(h, CURLOPT_CAINFO, tls.caFile.c_str()));
        set.push_back(SetOpt(h, CURLOPT_CAPATH, SystemCaDir().c_str()));
    }
    if (!tls.certFile.empty()) {
        set.push_back(SetOpt(h, CURLOPT_SSLCERT, tls.certFile.c_str()));
    }
    if (!tls.keyFile.empty()) {
        set.push_back(SetOpt(h, CURLOPT_SSLKEY, tls.keyFile.c_str()));
    }
}

}  // namespace

void SetHttpTls(HttpTls tls) {
    gHttpTls.Set(std::move(tls));
}

HttpTls GetHttpTls() {
    return gHttpTls.Get();
}

void TakeProxyEnvironment() {
    ProxySettings p = gProxy.Get();
    auto take = [](const char *name) -> std::optional<std::string> {
        const char *value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        std::string kept = value;
        ::unsetenv(name);
        return kept;
    };
    p.httpEnv = take("http_proxy");
    p.httpsEnv = take("https_proxy");
    gProxy.Set(std::move(p));
}

void SetHttpProxy(std::string url) {
    ProxySettings p = gProxy.Get();
    p.configured = std::move(url);
    gProxy.Set(std::move(p));
}

std::string HttpProxyFor(const std::string &url) {
    const ProxySettings p = gProxy.Get();
    if (!p.configured.empty()) {
        return p.configured;
    }
    auto scheme = [&](std::string_view prefix) {
        return url.size() >= prefix.size() &&
               EqualsIgnoreCase(std::string_view(url).substr(0, prefix.size()), prefix);
    };
    // What libcurl would have read for this scheme, had the variable stayed;
    // when it is not set, libcurl goes on to HTTPS_PROXY and all_proxy itself.
    if (scheme("https://")) {
        return p.httpsEnv.value_or("");
    }
    if (scheme("http://")) {
        return p.httpEnv.value_or("");
    }
    return "";
}

std::string MaskProxyCredentials(const std::string &url) {
    const size_t start = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) {
        return url;
    }
    return url.substr(0, start) + "***" + url.substr(at);
}

std::string_view StandardReason(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

std::string StatusText(const HttpResponseHead &head) {
    std::string text = "HTTP " + std::to_string(head.status);
    const std::string_view reason = head.reason.empty() ? StandardReason(head.status) : head.reason;
    if (!reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

std::string SystemCaDir() {
    // Read on each call: tests point it elsewhere, and it is only a getenv.
    const char *env = std::getenv(X509_get_default_cert_dir_env());
    return env != nullptr && *env != '\0' ? env : X509_get_default_cert_dir();
}

std::optional<std::string> HttpResponseHead::Header(std::string_view name) const {
    for (const auto &[k, v] : headers) {
        if (EqualsIgnoreCase(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

HttpLimits PlatformRequestLimits() {
    HttpLimits l;
    l.connectTimeout = std::chrono::seconds(30);
    l.totalTimeout = std::chrono::seconds(60);
    return l;
}

void SetDownloadBounds(DownloadBounds bounds) {
    gDownloadBounds.Set(bounds);
}

HttpLimits DownloadLimits() {
    const DownloadBounds bounds = gDownloadBounds.Get();
    HttpLimits l;
    l.connectTimeout = std::chrono::seconds(30);
    l.stallTimeout = std::chrono::seconds(120);
    l.minSpeed = bounds.minSpeed;
    l.deadline = bounds.deadline;
    l.retryWaits = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
                    std::chrono::seconds(8), std::chrono::seconds(16)};
    return l;
}

Result HttpGetStream(const std::string &url, const HttpLimits &limits, const HttpStreamHandler &handler) {
    if (auto r = GlobalInit(); !r) {
        return r;
    }
    // Declared before the handle: curl holds pointers to them until its cleanup.
    HeaderList requestHeaders;
    for (const auto &line : handler.requestHeaders) {
        curl_slist *l = curl_slist_append(requestHeaders.get(), line.c_str());
        if (l == nullptr) {
            return MakeError(ErrorCode::Http, "out of memory for request headers");
        }
        (void)requestHeaders.release();
        requestHeaders.reset(l);
    }
    // Copied out, so that no lock is held while the request runs.
    const HttpTls tls = gHttpTls.Get();
    const std::string proxy = HttpProxyFor(url);
    Transfer t;
    t.handler = &handler;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlHandle handle(curl_easy_init());
    if (!handle) {
        return MakeError(ErrorCode::Http, "curl_easy_init failed");
    }
    CURL *h = handle.get();

    std::vector<Result> set = {
        SetOpt(h, CURLOPT_URL, url.c_str()),
        SetOpt(h, CURLOPT_ERRORBUFFER, errbuf),
        // Timeouts must not use signals: requests run on many threads.
        SetOpt(h, CURLOPT_NOSIGNAL, 1L),
        SetOpt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
        SetOpt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
        SetOpt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
        SetOpt(h, CURLOPT_FOLLOWLOCATION, 1L),
        SetOpt(h, CURLOPT_MAXREDIRS, 10L),
        SetOpt(h, CURLOPT_SSL_VERIFYPEER, 1L),
        SetOpt(h, CURLOPT_SSL_VERIFYHOST, 2L),
        SetOpt(h, CURLOPT_FORBID_REUSE, 1L),
        SetOpt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpStreamBufferSize)),
        SetOpt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count())),
        SetOpt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count())),
        SetOpt(h, CURLOPT_HEADERFUNCTION, &OnHeaderLine),
        SetOpt(h, CURLOPT_HEADERDATA, static_cast<void *>(&t)),
        SetOpt(h, CURLOPT_WRITEFUNCTION, &OnBodyData),
        SetOpt(h, CURLOPT_WRITEDATA, static_cast<void *>(&t)),
    };
    if (limits.stallTimeout.count() > 0) {
        // Below 1 byte/s for the whole period: nothing arrived at all.
        const std::int64_t speed =
            std::clamp<std::int64_t>(limits.minSpeed, 1, std::numeric_limits<long>::max());
        set.push_back(SetOpt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(speed)));
        set.push_back(SetOpt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallTimeout.count())));
    }
    // Left unset, libcurl reads what remains of the environment's proxy settings.
    if (!proxy.empty()) {
        set.push_back(SetOpt(h, CURLOPT_PROXY, proxy.c_str()));
    }
    AddTlsOptions(h, tls, set);
    if (requestHeaders) {
        set.push_back(SetOpt(h, CURLOPT_HTTPHEADER, requestHeaders.get()));
    }
    for (const auto &r : set) {
        if (!r) {
            return r;
        }
    }

    CURLcode rc = curl_easy_perform(h);
    if (t.handlerError) {
        return std::unexpected(*t.handlerError);
    }
    if (rc != CURLE_OK) {
        return MakeError(ErrorCode::Http, CurlErrorText(rc, errbuf));
    }
    if (!t.responded && !t.respond()) {
        // A head that never reached its empty line (curl accepted it anyway).
        return std::unexpected(*t.handlerError);
    }
    return Ok();
}

Expected<std::string> HttpGet(const std::string &url, const HttpLimits &limits) {
    std::string body;
    HttpStreamHandler handler;
    bool responded = false;
    handler.onResponse = [&responded](const HttpResponseHead &) {
        responded = true;
        return Ok();
    };
    handler.onBody = [&](std::string_view chunk) -> Result {
        if (body.size() + chunk.size() > limits.maxBodySize) {
            return MakeError(ErrorCode::Http,
                             "response body exceeds " + std::to_string(limits.maxBodySize) + " bytes");
        }
        body.append(chunk);
        return Ok();
    };
    if (auto r = HttpGetStream(url, limits, handler); !r) {
        Error err = r.error();
        if (!responded) {
            err.code = ErrorCode::NoResponse;
        }
        return std::unexpected(std::move(err));
    }
    return body;
}

}  // namespace vantor
