// Directory creation and whole writes to a descriptor. Header-only and free of
// logging, so the logger can use them too. Nothing here calls stat(): the
// unpacker is built with libzip's 32-bit time_t, where stat() fails on files
// dated after 2038, so types come from statx(), whose record holds no time_t.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantor {

// Everything before the last '/': "." when there is none, "/" for a name in the root.
inline std::string ParentDir(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

inline bool IsDirectory(const std::string &path) {
    struct statx st {};
    return ::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &st) == 0 && S_ISDIR(st.stx_mode);
}

// mkdir -p: creates `dir` and every missing directory above it with `mode` (less
// the umask). Fails with "mkdir <the directory that could not be made>".
inline Result MakeDirs(const std::string &dir, mode_t mode) {
    struct statx st {};
    if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_TYPE, &st) == 0) {
        if (S_ISDIR(st.stx_mode)) {
            return Ok();
        }
        return SystemError("mkdir " + dir, ENOTDIR);
    }
    std::string parent = ParentDir(dir);
    if (parent != dir && parent != "." && parent != "/") {
        if (auto r = MakeDirs(parent, mode); !r) {
            return r;
        }
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        int err = errno;
        // Someone else (another entry's parent, another thread) may have made it.
        if (IsDirectory(dir)) {
            return Ok();
        }
        return SystemError("mkdir " + dir, err);
    }
    return Ok();
}

// Writes all of `data` to `fd`, at most `chunk` bytes a call, again after an
// interrupt. Fails with "write <path>" ("write" for no path) and the errno, or
// with "short write" when a write takes nothing.
inline Result WriteAll(int fd, std::string_view data, std::string_view path = {},
                       std::size_t chunk = std::numeric_limits<std::size_t>::max()) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), std::min(chunk, data.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return SystemError(path.empty() ? std::string("write") : "write " + std::string(path));
        }
        if (n == 0) {
            return MakeError(ErrorCode::System, "short write");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
}

}  // namespace vantor
