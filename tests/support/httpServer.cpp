#include "httpServer.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vantor::testing {

namespace {

// Below 256, so each pattern value fits in one byte. It is not a power of two, so blocks 4096
// bytes apart differ: 4096 % 251 = 80.
constexpr std::int64_t kPatternPeriod = 251;

std::string JsonString(const std::string &s) {
    std::string out = "\"";
    // Read as unsigned, since a signed char of 0x80 or more would be negative and miss the range
    // test below.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    // Only ASCII goes in as text; arbitrary bytes travel as base64.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string Base64(const std::string &in) {
    static const char *kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
    while (i + 2 < in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
        i += 3;
    }
    // One or two bytes left over are padded with = to four characters: "Hi" becomes "SGk=". An
    // empty input gives an empty string.
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

// Writes only the settings that differ from their defaults, so a route with just the body "Hi"
// becomes {"body_b64":"SGk="}.
std::string HttpRoute::ToJson() const {
    std::ostringstream o;
    o << "{";
    bool first = true;
    // Puts the comma before each key but the first, then returns the stream so the caller can
    // append the value. Each call must be followed by exactly one value.
    auto key = [&](const char *k) -> std::ostringstream & {
        if (!first) {
            o << ",";
        }
        first = false;
        o << "\"" << k << "\":";
        return o;
    };
    // A list of statuses takes precedence over the single status.
    if (!statuses.empty()) {
        key("status") << "[";
        for (size_t i = 0; i < statuses.size(); ++i) o << (i ? "," : "") << statuses[i];
        o << "]";
    } else if (status) {
        key("status") << *status;
    }
    if (!headers.empty()) {
        key("headers") << "[";
        for (size_t i = 0; i < headers.size(); ++i) {
            o << (i ? "," : "") << "[" << JsonString(headers[i].first) << "," << JsonString(headers[i].second)
              << "]";
        }
        o << "]";
    }
    if (body) key("body_b64") << JsonString(Base64(*body));
    if (bodyFile) key("body_file") << JsonString(*bodyFile);
    if (bodySize) key("body_size") << *bodySize;
    // Sent as a JSON string, so a test can also give a length that is not a number.
    if (contentLength) key("content_length") << JsonString(*contentLength);
    if (noLength) key("no_length") << "true";
    if (chunked) key("chunked") << "true";
    if (chunkSize) key("chunk_size") << *chunkSize;
    // If both flags are set, gzip wins and the value is true; otherwise it is the text "if-asked".
    if (gzip || gzipIfAsked) key("gzip") << (gzip ? "true" : "\"if-asked\"");
    if (!redirect.empty()) key("redirect") << JsonString(redirect);
    if (delaySeconds > 0) key("delay") << delaySeconds;
    if (intervalSeconds > 0) key("interval") << intervalSeconds;
    if (stallAfter) key("stall_after") << *stallAfter;
    if (dropAfter) key("drop_after") << *dropAfter;
    if (close) key("close") << "true";
    // Here the second flag wins: rangesIgnored gives "ignore" even when ranges is also set.
    if (ranges || rangesIgnored) key("ranges") << (rangesIgnored ? "\"ignore\"" : "true");
    if (rangeShift != 0) key("range_shift") << rangeShift;
    if (rangeLengthDelta != 0) key("range_length_delta") << rangeLengthDelta;
    if (rangeExtra != 0) key("range_extra") << rangeExtra;
    auto texts = [&](const char *k, const std::vector<std::string> &v) {
        if (v.empty()) return;
        key(k) << "[";
        for (size_t i = 0; i < v.size(); ++i) o << (i ? "," : "") << JsonString(v[i]);
        o << "]";
    };
    auto numbers = [&](const char *k, const std::vector<std::int64_t> &v) {
        if (v.empty()) return;
        key(k) << "[";
        for (size_t i = 0; i < v.size(); ++i) {
            o << (i ? "," : "");
            // A negative number stands for no value at that position: {100, -1} becomes
            // [100,null].
            if (v[i] < 0) {
                o << "null";
            } else {
                o << v[i];
            }
        }
        o << "]";
    };
    texts("etag", etags);
    texts("last_modified", lastModified);
    numbers("pattern_offset", patternOffsets);
    numbers("drop_at", dropAt);
    numbers("stall_at", stallAt);
    o << "}";
    return o.str();
}

HttpServer::HttpServer() : ownRoot_(std::in_place, "vantor-httpd-root") {
    root_ = ownRoot_->Path();
}

// Serves the caller's directory, so no temporary root is created.
HttpServer::HttpServer(std::string root) : root_(std::move(root)) {}

HttpServer::~HttpServer() {
    Stop();
}

// The child gets these files at the next Start, but BaseUrl() changes to https at once, so call
// this before Start.
void HttpServer::UseTls(std::string certFile, std::string keyFile, std::string clientCaFile) {
    certFile_ = std::move(certFile);
    keyFile_ = std::move(keyFile);
    clientCaFile_ = std::move(clientCaFile);
}

bool HttpServer::Start(std::chrono::milliseconds timeout) {
    // Ends an earlier child first, so Start can also be used to restart. Routes are kept and
    // written again.
    Stop();
    writeControl();
    // A port file left from an earlier run must go, or the wait below could read the old port.
    std::string portFile = work_ / "port";
    ::unlink(portFile.c_str());
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     SupportDir() + "/httpd.py",
                                     "--port",
                                     "0",
                                     "--port-file",
                                     portFile,
                                     "--root",
                                     root_,
                                     "--control",
                                     work_ / "control.json",
                                     "--log",
                                     work_ / "requests.log",
                                     "--header-log",
                                     work_ / "headers.log"};
    // The client CA is passed on only together with a server certificate.
    if (!certFile_.empty()) {
        argv.insert(argv.end(), {"--cert", certFile_, "--key", keyFile_});
        if (!clientCaFile_.empty()) {
            argv.insert(argv.end(), {"--client-ca", clientCaFile_});
        }
    }
    if (!process_.Start(argv, {}, std::nullopt, work_ / "httpd.out")) {
        return false;
    }
    bool ready = WaitFor(
        [&] {
            if (!process_.Running()) {
                // Returning true just ends the wait early; the check after it sees that the
                // process is gone and reports failure.
                return true;  // gave up: it died
            }
            std::string text = ReadFile(portFile);
            if (text.empty()) {
                return false;
            }
            port_ = std::stoi(text);
            // A written port file is not enough: the wait ends once the port takes connections, so
            // a test can send its first request right away.
            return PortAccepts(port_);
        },
        timeout, std::chrono::milliseconds(20));
    if (!ready || !process_.Running()) {
        std::fprintf(stderr, "httpd did not start:\n%s\n", ReadFile(work_ / "httpd.out").c_str());
        Stop();
        return false;
    }
    return true;
}

void HttpServer::Stop() {
    process_.Stop(std::chrono::milliseconds(2000));
    port_ = -1;
}

std::string HttpServer::BaseUrl() const {
    return std::string(certFile_.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpServer::Url(const std::string &pathAndQuery) const {
    return BaseUrl() + pathAndQuery;
}

void HttpServer::SetRoute(const std::string &pathAndQuery, const HttpRoute &route) {
    // The route is rendered here, so changing the HttpRoute object afterwards has no effect.
    // Setting the same path again replaces the old answer.
    routes_[pathAndQuery] = route.ToJson();
    writeControl();
}

void HttpServer::ClearRoutes() {
    routes_.clear();
    writeControl();
}

void HttpServer::writeControl() {
    std::string json = "{";
    bool first = true;
    for (const auto &[path, route] : routes_) {
        // The stored route is already JSON and goes in unquoted; just the path needs escaping.
        json += (first ? "" : ",") + JsonString(path) + ":" + route;
        first = false;
    }
    json += "}";
    // The server re-reads the file on every request: replace it whole.
    std::string tmp = work_ / "control.json.tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename makes the file
        // visible.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << json;
    }
    // A rename within one directory replaces the old file in one step, so the server reads either
    // the old routes or the new ones, never half of them.
    std::rename(tmp.c_str(), (work_ / "control.json").c_str());
}

std::vector<std::string> HttpServer::Requests() const {
    return ReadLines(work_ / "requests.log");
}

std::vector<std::pair<std::string, std::int64_t>> HttpServer::BytesSent() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto &line : ReadLines(work_ / "requests.log.sent")) {
        const auto tab = line.rfind('\t');
        if (tab != std::string::npos) {
            out.emplace_back(line.substr(0, tab), std::stoll(line.substr(tab + 1)));
        }
    }
    return out;
}

std::vector<std::map<std::string, std::string>> HttpServer::RequestHeaders() const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto &line : ReadLines(work_ / "headers.log")) {
        // A line starting with "> " opens a new request, and the header lines after it belong to
        // that request.
        if (line.rfind("> ", 0) == 0) {
            out.emplace_back();
        } else if (!line.empty() && !out.empty()) {
            auto colon = line.find(": ");
            if (colon != std::string::npos) {
                // Splits at the first ": ", so later ones stay in the value. If a name repeats
                // within a request, the last value is kept.
                out.back()[line.substr(0, colon)] = line.substr(colon + 2);
            }
        }
    }
    return out;
}

// Gives the bytes a pattern has from offset on, so a slice can be checked without building the
// whole. Offset 250 with n = 3 gives 250, 0, 1. The offset must not be negative.
std::string PatternBytes(std::int64_t offset, std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>((offset + static_cast<std::int64_t>(i)) % kPatternPeriod);
    }
    return out;
}

bool MakeSelfSignedCert(const std::string &certFile, const std::string &keyFile) {
    auto r = Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                   keyFile + "' -out '" + certFile + "' 2>&1");
    return r.status == 0;
}

}  // namespace vantor::testing
