// test-links: vantor_logger
#include "utils/fileOps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>

#include "support/testing.hpp"

namespace vantor {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs the path, directory and write helpers against the real file system, with a TempDir for each
// test that touches it. Directory modes are compared with values worked out from a umask the test
// sets itself, so the caller's mask has no effect. Failures are pinned by their exact message and
// errno. ModeOf drops the file type from st_mode, so its result compares directly with a mode
// given to MakeDirs.
mode_t ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Restores the process's file-creation mask on the way out.
class Umask {
public:
    // umask() sets the new mask and returns the old one in a single call, so the value to restore
    // is caught here.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(ParentDir, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a", "."}, {"/a", "/"}, {"a/b", "a"}, {"/a/b/c", "/a/b"}, {"a/b/", "a/b"}, {"/", "/"},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(ParentDir(in), out) << in;
    }
}

TEST(MakeDirs, CreatesEveryMissingLevelWithItsMode) {
    TempDir dir;
    Umask mask(022);
    for (mode_t mode : {0755, 0777, 0700}) {
        SCOPED_TRACE(mode);
        const std::string base = dir / ("m" + std::to_string(mode));
        ASSERT_TRUE(MakeDirs(base + "/x/y", mode));
        // With 022 masked out, 0777 becomes 0755, while 0755 and 0700 stay as they are.
        const mode_t want = mode & ~022;
        EXPECT_EQ(ModeOf(base), want);
        EXPECT_EQ(ModeOf(base + "/x"), want);
        EXPECT_EQ(ModeOf(base + "/x/y"), want);
        // Already there: nothing to do, nothing changed.
        ASSERT_TRUE(MakeDirs(base + "/x/y", 0700));
        EXPECT_EQ(ModeOf(base + "/x/y"), want);
    }
}

TEST(MakeDirs, NamesTheDirectoryThatCouldNotBeMade) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    struct Case {
        std::string path;
        std::string error;
    };
    // The message names the file in the way, not the path asked for, and both cases end in
    // ENOTDIR.
    const std::vector<Case> cases = {
        {dir / "file", "mkdir " + (dir / "file") + ": Not a directory"},
        {dir / "file/sub/leaf", "mkdir " + (dir / "file") + ": Not a directory"},
    };
    for (const auto &c : cases) {
        auto r = MakeDirs(c.path, 0755);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(r.error().code, ErrorCode::System);
        EXPECT_EQ(r.error().sysErrno, ENOTDIR);
    }
}

TEST(WriteAll, WritesEverythingInChunks) {
    TempDir dir;
    std::string data;
    // The i / 256 term shifts the pattern by one every 256 bytes, so a chunk written twice or left
    // out changes the content.
    for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7 + i / 256);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20, SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        const std::string path = dir / "out";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // One-byte chunks mean one write per byte, so that size gets 5000 bytes instead of 100000.
        const std::string_view part = chunk == 1 ? std::string_view(data).substr(0, 5000) : data;
        EXPECT_TRUE(WriteAll(fd, part, path, chunk));
        ::close(fd);
        EXPECT_EQ(ReadFile(path), part);
    }
}

TEST(WriteAll, FailureNamesThePath) {
    TempDir dir;
    // The file is created but opened read-only, so writing to it fails with EBADF.
    int fd = ::open((dir / "ro").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto named = WriteAll(fd, "abc", "/some/file");
    auto unnamed = WriteAll(fd, "abc");
    ::close(fd);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "write /some/file: Bad file descriptor");
    EXPECT_EQ(named.error().sysErrno, EBADF);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message, "write: Bad file descriptor");
    // Nothing to write is no write at all, even on a descriptor that can't take one.
    EXPECT_TRUE(WriteAll(-1, ""));
}

}  // namespace
}  // namespace vantor
