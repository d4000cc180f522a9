// Built without _TIME_BITS=64 (see src/CMakeLists.txt): zip_stat_t holds a
// time_t, and on 32-bit ARM Debian's libzip is built with the 32-bit one, so a
// 64-bit time_t here would move every field after `mtime` (comp_method among
// them). The archive itself is read through a source of our own with 64-bit
// offsets, because libzip's file source there is limited to 2 GiB. For the same
// reason nothing here calls stat(): with that time_t it fails with EOVERFLOW on
// any file dated after 2038, so file types and sizes come from statx(), whose
// record holds no time_t.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "utils/archive.hpp"
#include "utils/diskRoom.hpp"
#include "utils/fileOps.hpp"
#include "utils/uniqueFd.hpp"

// The zip_stat_t we compile against must be the one libzip was built with:
// Debian builds libzip with the platform's default time_t, which is `long`.
static_assert(sizeof(std::time_t) == sizeof(long), "zip_stat_t must keep libzip's own time_t");
static_assert(sizeof(off64_t) == 8);
#if defined(__arm__)
// libzip's own layout on armhf: a 4-byte mtime, so comp_method at 48 and 56 in all.
static_assert(sizeof(zip_stat_t) == 56 && offsetof(zip_stat_t, comp_method) == 48);
#endif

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

// A read-only, seekable libzip source over a file descriptor with 64-bit
// offsets throughout, so packages past 2 GiB read on 32-bit devices too.
class FileSource {
public:
    FileSource(int fd, zip_uint64_t size) : fd_(fd), size_(size) { zip_error_init(&error_); }
    ~FileSource() { zip_error_fini(&error_); }
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;

    // Takes `fd` over in every case: libzip closes it through FREE once the
    // source is freed, and a source that cannot be made closes it at once.
    static zip_source_t *Create(int fd, zip_uint64_t size, zip_error_t *error) {
        auto *self = new FileSource(fd, size);
        zip_source_t *src = zip_source_function_create(&FileSource::Callback, self, error);
        if (src == nullptr) {
            delete self;
        }
        return src;
    }

private:
    static zip_int64_t Callback(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<FileSource *>(userdata)->Handle(data, len, cmd);
    }

    zip_int64_t Handle(void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                offset_ = 0;
                return 0;
            case ZIP_SOURCE_READ:
                return Read(static_cast<char *>(data), len);
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                // Only `valid` and `size`, which lie before `mtime` on every platform.
                auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
                if (st == nullptr) return -1;
                st->size = size_;
                st->valid |= ZIP_STAT_SIZE;
                return 0;
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, len);
            case ZIP_SOURCE_FREE:
                delete this;
                return 0;
            case ZIP_SOURCE_SEEK: {
                zip_int64_t to = zip_source_seek_compute_offset(offset_, size_, data, len, &error_);
                if (to < 0) return -1;
                offset_ = static_cast<zip_uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(offset_);
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
                    ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    zip_int64_t Read(char *out, zip_uint64_t len) {
        if (offset_ >= size_) return 0;
        // libzip asks for at most what fits its buffers; keep each pread well inside ssize_t.
        const zip_uint64_t want = std::min<zip_uint64_t>({len, size_ - offset_, zip_uint64_t{1} << 30});
        while (true) {
            ssize_t n = ::pread64(fd_.Get(), out, static_cast<size_t>(want), static_cast<off64_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                zip_error_set(&error_, ZIP_ER_READ, errno);
                return -1;
            }
            offset_ += static_cast<zip_uint64_t>(n);
            return n;
        }
    }

    UniqueFd fd_;
    zip_uint64_t size_;
    zip_uint64_t offset_{0};
    zip_error_t error_;
};

// Type and size of what `path` names, links followed.
int StatPath(const std::string &path, struct statx &st) {
    return ::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_SIZE, &st);
}

int StatFd(int fd, struct statx &st) {
    return ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &st);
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
            // The nine permission bits alone: a package must not plant a set-user-id
            // (or set-group-id, or sticky) file that the root daemon then owns.
            k.permission = mode & 0777;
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

// The nearest directory at or above `dir` that exists: where `dir` will be made.
std::string ExistingAncestor(std::string dir) {
    while (!IsDirectory(dir) && dir != "." && dir != "/") {
        dir = ParentDir(dir);
    }
    return dir;
}

// Streams one file entry into `fpath` through `buffer`, within the disk's room.
Result ExtractFile(zip_t *za, zip_uint64_t index, const std::string &fpath, mode_t permission, char *buffer,
                   DiskRoom &disk, std::int64_t &unpacked) {
    if (auto r = MakeDirs(ParentDir(fpath), 0777); !r) {
        return r;
    }
    UniqueFd out(::open(fpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_LARGEFILE, permission));
    if (out.Get() < 0) {
        return SystemError("open " + fpath);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) {
        return std::unexpected(ZipError(zip_get_error(za)));
    }
    // An entry of an archive opened read-only always has its method and sizes
    // from the central directory. libzip also reads bzip2, xz and others, but
    // packages are made of stored and deflated entries only, and the device must
    // refuse the rest the same way.
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
        return std::unexpected(ZipError(ZIP_ER_COMPNOTSUPP, ""));
    }
    // The CRC-32 is checked by libzip once the data has been read to its end.
    ZipFile in(zip_fopen_index(za, index, 0));
    if (!in) {
        return std::unexpected(ZipError(zip_get_error(za)));
    }
    // The recorded size is what the package claims; the data must match it both
    // ways, and no more than it ever reaches the disk (a few bytes recorded
    // must not inflate into a full flash).
    const zip_uint64_t recorded = st.size;
    zip_uint64_t copied = 0;
    while (true) {
        zip_int64_t n = zip_fread(in.get(), buffer, kCopyBufferSize);
        if (n < 0) {
            return std::unexpected(ZipError(zip_file_get_error(in.get())));
        }
        if (n == 0) {
            if (copied < recorded) {
                return MakeError(ErrorCode::Zip, "zip: entry data shorter than its recorded size");
            }
            return Ok();
        }
        const auto got = static_cast<zip_uint64_t>(n);
        const zip_uint64_t room = recorded - copied;
        const std::string_view chunk(buffer, static_cast<size_t>(std::min(got, room)));
        if (auto r = disk.BeforeWrite(static_cast<std::int64_t>(chunk.size()), unpacked); !r) {
            return r;
        }
        if (auto r = WriteAll(out.Get(), chunk, fpath); !r) {
            return r;
        }
        unpacked += static_cast<std::int64_t>(chunk.size());
        if (got > room) {
            return MakeError(ErrorCode::Zip, "zip: entry data longer than its recorded size");
        }
        copied += got;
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
    struct statx st {};
    if (StatPath(path, st) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return SystemError("stat " + path);
}

UnzipResult Unzip(const std::string &src, const std::string &dest) {
    UnzipResult result;
    // Explicitly 64-bit, whatever the build's default file offsets.
    UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (fd.Get() < 0) {
        result.error = SystemError("open " + src).error();
        return result;
    }
    struct statx st {};
    if (StatFd(fd.Get(), st) != 0) {
        result.error = SystemError("stat " + src).error();
        return result;
    }
    // libzip takes an empty file for an empty archive; it is no archive at all.
    // Anything but a regular file (a directory, a pipe) has no size to read by.
    if (!S_ISREG(st.stx_mode) || st.stx_size == 0) {
        result.error = ZipError(ZIP_ER_NOZIP, "");
        return result;
    }
    // The source owns a descriptor of its own, closed when libzip frees it.
    const int sourceFd = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0);
    if (sourceFd < 0) {
        result.error = SystemError("open " + src).error();
        return result;
    }
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *source = FileSource::Create(sourceFd, static_cast<zip_uint64_t>(st.stx_size), &err);
    if (source == nullptr) {
        result.error = ZipError(&err);
        zip_error_fini(&err);
        return result;
    }
    // No ZIP_CHECKCONS: it refuses archives that are fine to read, such as ones
    // with bytes after their end record or with two entries of the same name.
    ZipArchive za(zip_open_from_source(source, ZIP_RDONLY, &err));
    if (!za) {
        zip_source_free(source);
        result.error = ZipError(&err);
        zip_error_fini(&err);
        return result;
    }
    zip_error_fini(&err);

    // Joined names are tested against this prefix, so "dest/../x" and "dest" itself fail.
    std::string prefix = CleanPath(dest) + "/";
    auto buffer = std::make_unique<char[]>(kCopyBufferSize);
    zip_int64_t count = zip_get_num_entries(za.get(), 0);

    // The entries' recorded sizes must fit beside the disk's reserve before
    // anything is written; the writes are held to it as they go as well, since
    // the records may lie.
    std::int64_t announced = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t entry;
        zip_stat_init(&entry);
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &entry) == 0 &&
            (entry.valid & ZIP_STAT_SIZE) != 0) {
            const auto size = static_cast<std::int64_t>(std::min<zip_uint64_t>(entry.size, INT64_MAX / 2));
            announced = std::min<std::int64_t>(announced + size, INT64_MAX / 2);
        }
    }
    DiskRoom disk(ExistingAncestor(dest.empty() ? "." : dest), "the package's files");
    std::int64_t unpacked = 0;
    if (count > 0) {
        if (auto r = disk.CheckAhead(announced, "to unpack"); !r) {
            result.error = r.error();
            return result;
        }
    }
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
            (void)MakeDirs(fpath, 0777);
            continue;
        }
        if (auto r = ExtractFile(za.get(), index, fpath, kind.permission, buffer.get(), disk, unpacked); !r) {
            result.error = r.error();
            return result;
        }
    }
    return result;
}

}  // namespace vantor
