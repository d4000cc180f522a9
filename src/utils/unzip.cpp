#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "utils/archive.hpp"
#include "utils/uniqueFd.hpp"

namespace vantor {

namespace {

constexpr size_t kCopyBufferSize = 32768;

constexpr zip_uint8_t kCreatorMsDos = 0;
constexpr zip_uint8_t kCreatorNtfs = 11;
constexpr zip_uint8_t kCreatorVfat = 14;

// Read-only, so nothing is ever written back: discard, never zip_close.
struct ZipArchiveDeleter {
    void operator()(zip_t *za) const { zip_discard(za); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveDeleter>;

struct ZipFileDeleter {
    void operator()(zip_file_t *zf) const { (void)zip_fclose(zf); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileDeleter>;


Error ZipError(int code, const std::string &text) {
    // The texts callers and the platform already know for these two.
    switch (code) {
        case ZIP_ER_NOZIP:
            return Error(ErrorCode::Zip, "zip: not a valid zip file");
        case ZIP_ER_CRC:
            return Error(ErrorCode::Zip, "zip: checksum error");
        case ZIP_ER_COMPNOTSUPP:
            return Error(ErrorCode::Zip, "zip: unsupported compression algorithm");
        default:
            return Error(ErrorCode::Zip, text);
    }
}

Error ZipError(zip_error_t *err) {
    return ZipError(zip_error_code_zip(err), zip_error_strerror(err));
}

std::string ParentPath(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// Creates `path` and every missing directory above it (0777 less the umask).
Result MakeDirs(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return Ok();
        }
        return SystemError("mkdir " + path, ENOTDIR);
    }
    std::string parent = ParentPath(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto r = MakeDirs(parent); !r) {
            return r;
        }
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        // Someone else (another entry's parent, another thread) may have made it.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return Ok();
        }
        return SystemError("mkdir " + path, err);
    }
    return Ok();
}

struct EntryKind {
    bool directory{false};
    mode_t permission{0};
};

// From the creator system and external attributes of the central directory record.
EntryKind KindOf(const std::string &name, zip_uint8_t opsys, zip_uint32_t attributes) {
    EntryKind k;
    switch (opsys) {
        case ZIP_OPSYS_UNIX:
        case ZIP_OPSYS_OS_X: {
            mode_t mode = attributes >> 16;
            k.permission = mode & 07777;
            k.directory = (mode & S_IFMT) == S_IFDIR;
            break;
        }
        // MS-DOS attributes for 0, 11 and 14: the numbers packages have always been
        // judged by, so 11 counts as NTFS (APPNOTE gives it to MVS) and 10 does not.
        case kCreatorMsDos:
        case kCreatorNtfs:
        case kCreatorVfat:
            k.permission = (attributes & 0x01) != 0 ? 0444 : 0666;
            k.directory = (attributes & 0x10) != 0;
            break;
        default:
            k.permission = 0;
            break;
    }
    if (!name.empty() && name.back() == '/') {
        k.directory = true;
    }
    return k;
}

Result WriteAll(int fd, const char *p, size_t n, const std::string &path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return SystemError("write " + path);
        }
        if (w == 0) {
            return MakeError(ErrorCode::System, "short write");
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return Ok();
}

// Streams one file entry into `fpath` through `buffer`.
Result ExtractFile(zip_t *za, zip_uint64_t index, const std::string &fpath, mode_t permission, char *buffer) {
    if (auto r = MakeDirs(ParentPath(fpath)); !r) {
        return r;
    }
    UniqueFd out(::open(fpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permission));
    if (out.Get() < 0) {
        return SystemError("open " + fpath);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) {
        return std::unexpected(ZipError(zip_get_error(za)));
    }
    // libzip also reads bzip2, xz and others, but packages are made of stored and
    // deflated entries only, and the device must refuse the rest the same way.
    if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE) {
        return std::unexpected(ZipError(ZIP_ER_COMPNOTSUPP, ""));
    }
    // The CRC-32 is checked by libzip once the data has been read to its end.
    ZipFile in(zip_fopen_index(za, index, 0));
    if (!in) {
        return std::unexpected(ZipError(zip_get_error(za)));
    }
    while (true) {
        zip_int64_t n = zip_fread(in.get(), buffer, kCopyBufferSize);
        if (n < 0) {
            return std::unexpected(ZipError(zip_file_get_error(in.get())));
        }
        if (n == 0) {
            return Ok();
        }
        if (auto r = WriteAll(out.Get(), buffer, static_cast<size_t>(n), fpath); !r) {
            return r;
        }
    }
}

}  // namespace

std::string CleanPath(const std::string &path) {
    if (path.empty()) {
        return ".";
    }
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view elem = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (elem.empty() || elem == ".") {
            continue;
        }
        if (elem == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

Expected<bool> PathExists(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return SystemError("stat " + path);
}

UnzipResult Unzip(const std::string &src, const std::string &dest) {
    UnzipResult result;
    // libzip takes an empty file for an empty archive; it is no archive at all.
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) {
        result.error = SystemError("open " + src).error();
        return result;
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        result.error = ZipError(ZIP_ER_NOZIP, "");
        return result;
    }
    // No ZIP_CHECKCONS: it refuses archives that are fine to read, such as ones
    // with bytes after their end record or with two entries of the same name.
    int code = 0;
    ZipArchive za(zip_open(src.c_str(), ZIP_RDONLY, &code));
    if (!za) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        result.error = ZipError(&err);
        zip_error_fini(&err);
        return result;
    }

    // Joined names are tested against this prefix, so "dest/../x" and "dest" itself fail.
    std::string prefix = CleanPath(dest) + "/";
    auto buffer = std::make_unique<char[]>(kCopyBufferSize);
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char *rawName = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
        if (rawName == nullptr) {
            result.error = ZipError(zip_get_error(za.get()));
            return result;
        }
        std::string name(rawName);
        std::string joined = dest.empty() ? name : name.empty() ? dest : dest + "/" + name;
        std::string fpath = CleanPath(joined);
        if (!fpath.starts_with(prefix)) {
            result.error = Error(ErrorCode::Zip, fpath + ": illegal file path");
            return result;
        }
        result.filenames.push_back(fpath);

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes) != 0) {
            result.error = ZipError(zip_get_error(za.get()));
            return result;
        }
        EntryKind kind = KindOf(name, opsys, attributes);
        if (kind.directory) {
            // A directory that can't be made fails the first file put inside it.
            (void)MakeDirs(fpath);
            continue;
        }
        if (auto r = ExtractFile(za.get(), index, fpath, kind.permission, buffer.get()); !r) {
            result.error = r.error();
            return result;
        }
    }
    return result;
}

}  // namespace vantor
