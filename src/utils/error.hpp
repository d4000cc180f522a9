// One error type for the whole daemon: a code and a text. Operations that can
// fail return Expected<T>; callers test it and log or report the text.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace vantor {

enum class ErrorCode {
    Generic,
    System,    // an errno from the operating system
    Json,      // JSON reading
    Command,   // a shell command failed
    Http,      // transfer errors from the HTTP client
    Mqtt,      // MQTT client errors
    Zip,       // archive reader
    NotFound,  // a lookup found nothing
    TimedOut,  // a shell command ran past its time limit (and was killed, or left running)
    // A platform request that got no response at all (no address, no
    // connection, TLS, nothing answered): unlike a response whose body failed.
    NoResponse,
};

struct Error {
    ErrorCode code{ErrorCode::Generic};
    std::string message;
    int sysErrno{0};

    Error() = default;
    Error(ErrorCode c, std::string msg, int err = 0) : code(c), message(std::move(msg)), sysErrno(err) {}

    const std::string &String() const { return message; }
};

template <typename T>
using Expected = std::expected<T, Error>;

// Expected<void> reads better as this.
using Result = std::expected<void, Error>;

inline std::unexpected<Error> MakeError(ErrorCode code, std::string msg, int err = 0) {
    return std::unexpected(Error(code, std::move(msg), err));
}

// The C library's text for an errno (strerror's wording, from strerror_r: no
// buffer shared between threads).
inline std::string ErrnoText(int err) {
    char buf[256];
    return ::strerror_r(err, buf, sizeof buf);
}

// An error from errno, with the text the C library gives for it, prefixed by what
// was being done ("open /x: No such file or directory").
inline std::unexpected<Error> SystemError(const std::string &what, int err = errno) {
    std::string text = what.empty() ? ErrnoText(err) : what + ": " + ErrnoText(err);
    return std::unexpected(Error(ErrorCode::System, std::move(text), err));
}

inline Result Ok() {
    return {};
}

}  // namespace vantor
