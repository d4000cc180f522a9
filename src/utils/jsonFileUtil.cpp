#include "utils/jsonFileUtil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include "logger/logger.hpp"
#include "utils/fileOps.hpp"
#include "utils/uniqueFd.hpp"

namespace vantor {

namespace {

// Through a 4096-byte stretch at a time, as the file was always written.
constexpr size_t kWriteChunk = 4096;

// ".<name>.tmp" before the writer's pid and random number.
std::string TempPrefix(const std::filesystem::path &target) {
    return "." + target.filename().string() + ".tmp";
}

// The file a path names once its symbolic links are followed: a link to a file
// on another partition is rewritten there, the link left as it is. A path that
// is no link (or does not exist yet) is its own file.
Expected<std::string> FollowLinks(const std::string &path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return p;
        }
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
        if (n < 0) {
            return SystemError("readlink " + p);
        }
        target.resize(static_cast<size_t>(n));
        if (target.empty() || target.front() != '/') {
            std::filesystem::path link(p);
            target = (link.has_parent_path() ? link.parent_path().string() : std::string(".")) + "/" + target;
        }
        p = std::move(target);
    }
    return SystemError("follow " + path, ELOOP);
}

bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Expected<ConfigMap> ReadJson2Map(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        auto err = SystemError("open " + path);
        log::Error("open file failured, exception->", err.error());
        return err;
    }
    std::string content;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = SystemError("read " + path);
            log::Error("decode failured, exception->", err.error());
            return err;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    auto map = json::ParseMap(content, json::Extent::First);
    // The content is complete by now, so a failed close is only logged and does not change the
    // result.
    if (fd.Close() != 0) {
        log::Error("close file failured, exception->", SystemError("close " + path).error());
    }
    if (!map) {
        log::Error("decode failured, exception->", map.error());
        return std::unexpected(map.error());
    }
    return std::move(*map);
}

Result WriteMap2File(const std::string &filePath, const ConfigMap &data) {
    auto text = json::Encode(data);
    if (!text) {
        return std::unexpected(text.error());
    }
    return WriteFileAtomically(filePath, *text);
}

Result WriteFileAtomically(const std::string &filePath, std::string_view text) {
    auto resolved = FollowLinks(filePath);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    const std::string &file = *resolved;
    // An existing file keeps its owner and permission bits; a new one gets 0666
    // less the umask from the kernel (the process-wide mask is never touched:
    // other threads may be creating files or starting commands).
    std::optional<struct stat> keep;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        keep = st;
    }

    std::filesystem::path target(file);
    std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    std::string tmp = dir + "/" + TempPrefix(target) + std::to_string(::getpid()) + "." +
                      std::to_string(std::random_device{}());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep ? 0600 : 0666));
    if (fd.Get() < 0) {
        return SystemError("open " + tmp);
    }
    auto fail = [&](std::unexpected<Error> err) -> Result {
        fd.Close();
        ::unlink(tmp.c_str());
        return err;
    };
    // The owner before the mode: a change of owner clears set-id bits.
    if (keep && ::fchown(fd.Get(), keep->st_uid, keep->st_gid) != 0) {
        return fail(SystemError("chown " + tmp));
    }
    if (keep && ::fchmod(fd.Get(), keep->st_mode & 07777) != 0) {
        return fail(SystemError("chmod " + tmp));
    }
    if (auto w = WriteAll(fd.Get(), text, {}, kWriteChunk); !w) {
        return fail(std::unexpected(w.error()));
    }
    if (::fsync(fd.Get()) != 0) {
        return fail(SystemError("sync " + tmp));
    }
    if (fd.Close() != 0) {
        ::unlink(tmp.c_str());
        return SystemError("close " + tmp);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        auto err = SystemError("rename " + tmp + " " + file);
        ::unlink(tmp.c_str());
        return err;
    }
    // The rename itself reaches the disk with the directory.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() >= 0) {
        ::fsync(dirFd.Get());
    }
    return Ok();
}

void RemoveLeftoverTempFiles(const std::string &filePath) {
    // Beside the file the writes go to, past any link.
    std::filesystem::path target(FollowLinks(filePath).value_or(filePath));
    std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    const std::string prefix = TempPrefix(target);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // Exactly "<pid>.<number>" after the prefix: anything else is not ours.
        std::string_view rest = std::string_view(name).substr(prefix.size());
        const std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos || !AllDigits(rest.substr(0, dot)) ||
            !AllDigits(rest.substr(dot + 1))) {
            continue;
        }
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc)) continue;
        std::filesystem::remove(it->path(), typeEc);
    }
}

// A key present with a JSON null gives a pointer to that null value, not nullptr. The pointer
// refers into `map` and lasts only as long as its entry.
const json::Value *FindValue(const ConfigMap &map, const std::string &key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace vantor
