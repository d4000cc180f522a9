#include "server/software/rollback.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "server/software/softwareInfo.hpp"
#include "utils/baseConfig.hpp"
#include "utils/diskRoom.hpp"
#include "utils/fileOps.hpp"
#include "utils/installedVersions.hpp"
#include "utils/jsonFileUtil.hpp"

namespace vantor {

namespace fs = std::filesystem;

namespace {

constexpr const char *kAppEntry = "hvac";
constexpr const char *kConfigEntry = "baseconfig.json";
constexpr const char *kVersionsEntry = "installedVersions.json";
constexpr const char *kCompleteEntry = "complete";

// Whether anything is at `path` (a dangling link counts); an error when that
// cannot be told.
Expected<bool> Present(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return SystemError("stat " + path);
}

// The bytes a copy of the tree at `dir` takes: its regular files' sizes (links
// and directories are small beside them). Unreadable parts count as nothing:
// the copy itself reports them.
std::int64_t TreeBytes(const std::string &dir) {
    std::int64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code sizeEc;
        if (it->is_regular_file(sizeEc) && !it->is_symlink(sizeEc)) {
            const auto size = it->file_size(sizeEc);
            if (!sizeEc) total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

Expected<std::string> ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return SystemError("open " + path);
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return SystemError("read " + path);
    }
    return bytes;
}

Result CopyTree(Shell &shell, const std::string &from, const std::string &to, std::chrono::seconds limit) {
    auto r = shell.RunWithLimits("cp -a " + QuoteForShell(from) + " " + QuoteForShell(to),
                                 CommandLimits{.limit = limit});
    if (!r) {
        return MakeError(ErrorCode::Command, "copy " + from + " to " + to + ": " + r.error().message);
    }
    return Ok();
}

Result RemoveTree(const std::string &path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        return MakeError(ErrorCode::System, "remove " + path + ": " + ec.message(), ec.value());
    }
    return Ok();
}

// A file as it was: its bytes written back, or it removed when there was none.
Result RestoreFile(const std::string &snapshotDir, const char *entry, bool existed,
                   const std::string &target) {
    if (!existed) {
        std::error_code ec;
        fs::remove(target, ec);
        if (ec) {
            return MakeError(ErrorCode::System, "remove " + target + ": " + ec.message(), ec.value());
        }
        return Ok();
    }
    auto bytes = ReadBytes(snapshotDir + "/" + entry);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return WriteFileAtomically(target, *bytes);
}

}  // namespace

std::string ApplicationDir(const std::string &installDir) {
    return installDir + "/" + ParentDir(HVAC->StartFilePath);
}

std::string SnapshotDir(const std::string &installDir) {
    return installDir + "/download/rollback";
}

std::string RejectedDir(const std::string &installDir) {
    return installDir + "/download/rejected/hvac";
}

Result TakeSnapshot(Shell &shell, const std::string &installDir, const std::string &snapshotDir,
                    std::chrono::seconds limit) {
    if (::mkdir(snapshotDir.c_str(), 0700) != 0) {
        return SystemError("mkdir " + snapshotDir);
    }
    auto take = [&]() -> Result {
        std::string contents;
        const std::string app = ApplicationDir(installDir);
        auto appThere = Present(app);
        if (!appThere) return std::unexpected(appThere.error());
        if (*appThere) {
            // The copy keeps the disk's reserve like every other write of an upgrade.
            DiskRoom room(snapshotDir, "the snapshot");
            if (auto r = room.CheckAhead(TreeBytes(app), "to copy"); !r) return r;
            if (auto r = CopyTree(shell, app, snapshotDir + "/" + kAppEntry, limit); !r) return r;
            contents += std::string(kAppEntry) + "\n";
        }
        for (const auto &[entry, path] : {std::pair{kConfigEntry, BaseConfigPath(installDir)},
                                          std::pair{kVersionsEntry, InstalledVersionsPath(installDir)}}) {
            auto there = Present(path);
            if (!there) return std::unexpected(there.error());
            if (!*there) continue;
            auto bytes = ReadBytes(path);
            if (!bytes) return std::unexpected(bytes.error());
            if (auto r = WriteFileAtomically(snapshotDir + "/" + entry, *bytes); !r) return r;
            contents += std::string(entry) + "\n";
        }
        // Last: only a snapshot that holds everything says so.
        return WriteFileAtomically(snapshotDir + "/" + kCompleteEntry, contents);
    };
    auto r = take();
    if (!r) {
        (void)RemoveTree(snapshotDir);
    }
    return r;
}

Result RestoreSnapshot(Shell &shell, const std::string &installDir, const std::string &snapshotDir,
                       std::chrono::seconds limit, RestoreVersions versions) {
    auto listing = ReadBytes(snapshotDir + "/" + kCompleteEntry);
    if (!listing) {
        return MakeError(ErrorCode::NotFound, "no complete snapshot in " + snapshotDir);
    }
    auto kept = [&](const char *entry) {
        return listing->find(std::string(entry) + "\n") != std::string::npos;
    };

    const std::string app = ApplicationDir(installDir);
    const std::string aside = app + ".rollback-old";
    if (auto r = RemoveTree(aside); !r) return r;
    std::error_code ec;
    // Kept, but no longer in the snapshot: an earlier restore moved it back
    // already, and what is at `app` is the old application.
    auto keptThere = Present(snapshotDir + "/" + kAppEntry);
    if (!keptThere) return std::unexpected(keptThere.error());
    const bool appBack = kept(kAppEntry) && !*keptThere;
    // The new application is moved aside whole first, so what comes back is
    // exactly what was kept, with nothing of the new one mixed in. It is kept
    // in the download area, for whoever asks why it failed, until the next
    // upgrade empties it; on another file system it goes.
    if (auto there = Present(app); !appBack && there && *there) {
        const std::string rejected = RejectedDir(installDir);
        (void)RemoveTree(rejected);
        bool moved = false;
        if (MakeDirs(ParentDir(rejected), 0700)) {
            fs::rename(app, rejected, ec);
            moved = !ec;
        }
        if (!moved) {
            ec.clear();
            fs::rename(app, aside, ec);
            if (ec) {
                return MakeError(ErrorCode::System, "move " + app + " aside: " + ec.message(), ec.value());
            }
        }
    }
    if (kept(kAppEntry) && !appBack) {
        fs::rename(snapshotDir + "/" + kAppEntry, app, ec);
        if (ec) {
            // Another file system: copied instead.
            if (auto r = CopyTree(shell, snapshotDir + "/" + kAppEntry, app, limit); !r) {
                // Whatever is there is better than nothing: the new one goes back.
                (void)RemoveTree(app);
                fs::rename(aside, app, ec);
                return r;
            }
        }
    }
    (void)RemoveTree(aside);
    if (auto r = RestoreFile(snapshotDir, kConfigEntry, kept(kConfigEntry), BaseConfigPath(installDir)); !r) {
        return r;
    }
    if (versions == RestoreVersions::No) {
        return Ok();
    }
    return RestoreFile(snapshotDir, kVersionsEntry, kept(kVersionsEntry), InstalledVersionsPath(installDir));
}

}  // namespace vantor
