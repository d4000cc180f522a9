// test-links: vantor_utils
// PathExists and Unzip on real archives made with python3's zipfile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "support/rawZip.hpp"
#include "support/testing.hpp"
#include "utils/archive.hpp"
#include "utils/diskRoom.hpp"

namespace vantor {
namespace {

using testing::Exists;
using testing::FileSize;
using testing::HexBytes;
using testing::MakeRawZip;
using testing::RawEntry;
using testing::ReadFile;
using testing::Shell;
using testing::TempDir;
using testing::WriteFile;

// ZIP compression method numbers, written into each entry as they stand. The third is here to
// build an entry that Unzip must turn down.
constexpr int kStored = 0;
constexpr int kDeflated = 8;
constexpr int kBzip2 = 12;

// One archive record as MakeZip writes it. The defaults describe a deflated regular file made on
// Unix with mode 0644, so a test names just the fields it is about; designated initialisers must
// keep this field order.
struct Entry {
    std::string name;
    std::string data;
    int method{kDeflated};
    int creator{3};                             // high byte of "version made by"
    // Holds the file type bits as well as the permissions, so 0100755 is a regular file and 040755
    // a directory. With nullopt the upper half stays zero; leaving the field out keeps 0100644,
    // even for a creator that is not Unix.
    std::optional<unsigned> unixMode{0100644};  // the mode in the upper 16 bits
    unsigned lowAttributes{0};                  // MS-DOS attribute bits
    bool corruptCrc{false};                     // record a CRC-32 that does not match the data
};

// Writes a ZIP archive with exactly these central directory records, in order.
void MakeZip(const std::string &path, const std::vector<Entry> &entries, const std::string &trailer = {}) {
    // The generated script lives in its own directory, so nothing but the archive appears beside
    // the path under test.
    TempDir work("vantor-mkzip");
    // The archive is built by a generated Python script. Paths, names and data go in as hex, so
    // quotes, newlines or NUL bytes in them cannot break the script's source. Warnings are
    // silenced because zipfile warns about duplicate names, which some tests write on purpose.
    std::string py =
        "import struct, zipfile, zlib, warnings\n"
        "warnings.simplefilter('ignore')\n"
        "path = bytes.fromhex('" +
        HexBytes(path) +
        "').decode()\n"
        "bad = []\n"
        "z = zipfile.ZipFile(path, 'w')\n";
    for (const auto &e : entries) {
        // Builds the external attributes field: 0100644 is 0x81A4, so together with a low value of
        // 0x20 the field becomes 0x81A40020.
        unsigned attr = e.lowAttributes;
        if (e.unixMode) {
            attr |= *e.unixMode << 16;
        }
        // The "if True:" line gives each entry an indented block of its own. The creator is set
        // after construction because ZipInfo fills it in from the platform the script runs on.
        py +=
            "if True:\n"
            "    zi = zipfile.ZipInfo(bytes.fromhex('" +
            HexBytes(e.name) +
            "').decode('utf-8', 'surrogateescape'))\n"
            "    zi.create_system = " +
            std::to_string(e.creator) +
            "\n"
            "    zi.external_attr = " +
            std::to_string(attr) +
            "\n"
            "    zi.compress_type = " +
            std::to_string(e.method) +
            "\n"
            "    data = bytes.fromhex('" +
            HexBytes(e.data) +
            "')\n"
            "    z.writestr(zi, data)\n";
        // Remembers the right CRC-32 of the plain data; the script looks for it in the finished
        // archive below.
        if (e.corruptCrc) {
            py += "    bad.append(zlib.crc32(data))\n";
        }
    }
    // zipfile cannot be told to write a wrong checksum, so the closed archive is patched. The
    // little-endian CRC is replaced wherever its four bytes occur, which changes the local header
    // and the central directory alike; XOR with a nonzero constant makes the new value differ. An
    // intact entry with the same data would be changed too, so corrupt entries need data of their
    // own. The trailer is added last and is not patched.
    py +=
        "z.close()\n"
        "raw = open(path, 'rb').read()\n"
        "for crc in bad:\n"
        "    raw = raw.replace(struct.pack('<I', crc), struct.pack('<I', crc ^ 0x5a5a5a5a))\n"
        "raw += bytes.fromhex('" +
        HexBytes(trailer) +
        "')\n"
        "open(path, 'wb').write(raw)\n";
    WriteFile(work / "mk.py", py);
    auto r = Shell("/usr/bin/python3 " + (work / "mk.py") + " 2>&1");
    // ASSERT_EQ needs a function that returns void, which is why the path is returned by the
    // fixture's Zip and not from here. A failure leaves this function but not the calling test.
    ASSERT_EQ(r.status, 0) << r.output;
}

// Uses lstat, so a symbolic link would be reported as a link and not as its target. The check is
// an EXPECT because the function returns a value; after a failed lstat the zeroed struct gives
// mode 0.
mode_t ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Gives each test a fresh directory, a destination inside it that does not exist yet, and a fixed
// umask, so the expected permissions do not depend on the shell that started the tests.
class UnzipTest : public ::testing::Test {
protected:
    // With 022 a requested 0777 becomes 0755 and 0666 becomes 0644. The umask belongs to the whole
    // process, so TearDown puts the old one back for later tests.
    void SetUp() override { oldMask_ = ::umask(022); }
    void TearDown() override { ::umask(oldMask_); }

    // The counter gives every archive of a test its own file name, so a second call does not
    // overwrite the first.
    std::string Zip(const std::vector<Entry> &entries, const std::string &trailer = {}) {
        std::string path = dir_ / ("archive" + std::to_string(count_++) + ".zip");
        MakeZip(path, entries, trailer);
        return path;
    }

    TempDir dir_{"vantor-unzip"};
    // Initialised from dir_, so it has to stay declared after it. Nothing here creates the
    // directory: several tests check that Unzip did not create it either.
    std::string dest_ = dir_ / "out";
    int count_{0};
    mode_t oldMask_{0};
};

TEST_F(UnzipTest, ExtractsFilesAndDirectoriesInArchiveOrder) {
    std::string big;
    // Makes about 1.2 million bytes of varied text, so that inflating involves much more than one
    // short run. The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i) {
        big += std::to_string(i * 7919 % 100003) + ",";
    }
    auto src = Zip({
        {.name = "ready.sh", .data = "#!/bin/sh\necho ok\n", .unixMode = 0100755},
        {.name = "bin/", .data = "", .unixMode = 040755},
        {.name = "bin/hvac", .data = big, .method = kDeflated, .unixMode = 0100644},
        {.name = "deep/er/file.txt",
         .data = "no directory entries above me",
         .method = kStored,
         .unixMode = 0100644},
    });
    auto r = Unzip(src, dest_);
    ASSERT_FALSE(r.error) << r.error->message;
    // The list follows the archive's order, and "bin/" is reported without its slash. The parents
    // "deep" and "deep/er" have no entries, so they are created but not listed.
    EXPECT_EQ(r.filenames, (std::vector<std::string>{dest_ + "/ready.sh", dest_ + "/bin", dest_ + "/bin/hvac",
                                                     dest_ + "/deep/er/file.txt"}));
    EXPECT_EQ(ReadFile(dest_ + "/ready.sh"), "#!/bin/sh\necho ok\n");
    EXPECT_EQ(ReadFile(dest_ + "/bin/hvac"), big);
    EXPECT_EQ(ReadFile(dest_ + "/deep/er/file.txt"), "no directory entries above me");
    EXPECT_EQ(ModeOf(dest_ + "/deep/er") & 07777, 0755u);
    EXPECT_TRUE(S_ISDIR(ModeOf(dest_ + "/bin")));
}

// A name is refused unless its cleaned path lies strictly below the destination. Extraction stops
// there: earlier files stay, while the refused entry is neither written nor listed and later ones
// are not reached.
TEST_F(UnzipTest, NamesThatLeaveTheDestinationAreRefused) {
    struct Case {
        std::string name;
        std::string fpath;  // relative to the test dir; the error names it
    };
    // In the sibling case the result ".../out2/x" begins with ".../out", so comparing bare
    // prefixes would let it through. The names that resolve to "out" would replace the destination
    // itself.
    std::vector<Case> cases = {
        {"../x", "x"},
        {"a/../../x", "x"},
        {"../out2/x", "out2/x"},  // a sibling whose name starts like dest
        {"./", "out"},
        {".", "out"},
        {"/", "out"},
        {"a/..", "out"},
        {"a/../", "out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory per case, so a file left by one case cannot affect the checks of the
        // next.
        TempDir scratch("vantor-unzip-case");
        std::string dest = scratch / "out";
        auto src = Zip({{.name = "first.txt", .data = "1"},
                        {.name = c.name, .data = "evil"},
                        {.name = "after.txt", .data = "3"}});
        auto r = Unzip(src, dest);
        // Fatal, because the next line reads the message through r.error, which must hold a value.
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message, (scratch / c.fpath) + ": illegal file path");
        EXPECT_EQ(r.filenames, std::vector<std::string>{dest + "/first.txt"});
        EXPECT_EQ(ReadFile(dest + "/first.txt"), "1");
        EXPECT_FALSE(Exists(dest + "/after.txt"));
        // Where the refused path is the destination itself, it exists already because first.txt
        // was extracted into it, so absence can be checked just for the others.
        if (c.fpath != "out") {
            EXPECT_FALSE(Exists(scratch / c.fpath));
        }
    }
}

// The accepted counterparts: a leading slash does not make a name absolute, and ".." is fine while
// the result stays inside. The reported paths are clean even when the destination was passed with
// extra slashes or a ".." in it.
TEST_F(UnzipTest, NamesAreJoinedUnderTheDestination) {
    struct Case {
        std::string name;
        std::string dest;   // as passed
        std::string lands;  // relative to the test dir
    };
    std::vector<Case> cases = {
        {"/etc/x", "out", "out/etc/x"}, {"a//b/./c", "out", "out/a/b/c"}, {"a/../b", "out", "out/b"},
        {"x", "out/", "out/x"},         {"x", "./out//", "out/x"},        {"x", "sub/../out", "out/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " in " + c.dest);
        TempDir scratch("vantor-unzip-case");
        auto src = Zip({{.name = c.name, .data = "here", .unixMode = 0100644}});
        // For "./out//" just the dot is dropped, giving the scratch path followed by "/out//", so
        // the doubled trailing slash still reaches Unzip.
        std::string dest = c.dest.starts_with("./") ? scratch.Path() + c.dest.substr(1) : scratch / c.dest;
        auto r = Unzip(src, dest);
        ASSERT_FALSE(r.error) << r.error->message;
        EXPECT_EQ(r.filenames, std::vector<std::string>{scratch / c.lands});
        EXPECT_EQ(ReadFile(scratch / c.lands), "here");
    }
}

// A ZIP file with no entries is valid, so this succeeds, and the destination is not made in
// advance of a first entry.
TEST_F(UnzipTest, EmptyArchiveCreatesNothing) {
    auto src = Zip({});
    auto r = Unzip(src, dest_);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.filenames.empty());
    EXPECT_FALSE(Exists(dest_));
}

// The second text is 6 bytes and the first 17, so leftovers would show if the file were not
// truncated. The path is listed once per entry, not once per file.
TEST_F(UnzipTest, LaterDuplicateOverwritesTheEarlier) {
    auto src = Zip({{.name = "dup.txt", .data = "first, and longer"}, {.name = "dup.txt", .data = "second"}});
    auto r = Unzip(src, dest_);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(r.filenames, (std::vector<std::string>{dest_ + "/dup.txt", dest_ + "/dup.txt"}));
    EXPECT_EQ(ReadFile(dest_ + "/dup.txt"), "second");
}

// The creator decides which half of the attributes counts. For 3 and 19 the Unix mode in the upper
// half is used; for 0, 11 and 14 the MS-DOS read-only bit 0x01 picks 0444 over 0666, which the
// umask makes 0644; the other creators in the table get no permissions at all. For 0104755 the
// type and set-user-id bits are dropped, leaving 0755.
TEST_F(UnzipTest, PermissionsFromTheCreatorSystem) {
    struct Case {
        std::string name;
        int creator;
        std::optional<unsigned> unixMode;
        unsigned low;
        mode_t expected;  // with umask 022
    };
    std::vector<Case> cases = {
        {"unix755", 3, 0100755, 0, 0755},
        {"unix600", 3, 0100600, 0, 0600},
        {"unix777", 3, 0100777, 0, 0755},
        // Never set-user-id, set-group-id or sticky: the daemon runs as root.
        {"setuid", 3, 0104755, 0, 0755},
        {"setgid", 3, 0102755, 0, 0755},
        {"setuid-setgid-sticky", 3, 0107777, 0, 0755},
        {"sticky", 3, 0101777, 0, 0755},
        {"osx", 19, 0100750, 0, 0750},
        {"unix-nomode", 3, 0, 0x20, 0},  // python's zipfile puts 0600 in an all-zero field
        {"dos", 0, std::nullopt, 0x20, 0644},
        {"dos-readonly", 0, std::nullopt, 0x01, 0444},
        {"ntfs", 11, std::nullopt, 0, 0644},
        {"ntfs-readonly", 11, std::nullopt, 0x21, 0444},
        {"vfat-readonly", 14, std::nullopt, 0x01, 0444},
        {"vfat", 14, std::nullopt, 0x20, 0644},
        {"creator-10", 10, std::nullopt, 0x20, 0},
        {"other-system", 7, 0100755, 0, 0},
        {"symlink", 3, 0120777, 0, 0755},
        {"fifo", 3, 010644, 0, 0644},
    };
    std::vector<Entry> entries;
    for (const auto &c : cases) {
        // All cases share one archive, so each name must be unique: it is also the file name and
        // part of the expected content.
        entries.push_back({.name = c.name,
                           .data = "data of " + c.name,
                           .creator = c.creator,
                           .unixMode = c.unixMode,
                           .lowAttributes = c.low});
    }
    auto r = Unzip(Zip(entries), dest_);
    ASSERT_FALSE(r.error) << r.error->message;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mode_t m = ModeOf(dest_ + "/" + c.name);
        // Links and special files become regular files holding the stored data.
        EXPECT_TRUE(S_ISREG(m));
        EXPECT_EQ(m & 07777, c.expected);
        // Files with mode 0 are read back as well, which takes the right to bypass file
        // permissions, as root has.
        EXPECT_EQ(ReadFile(dest_ + "/" + c.name), "data of " + c.name);
    }
}

// Three marks make an entry a directory: a trailing slash, the directory type in the Unix mode, or
// the MS-DOS bit 0x10. "dosdir" still carries the default regular-file mode in its upper half,
// which must not count for creator 0; otherwise the file inside it could not be created.
TEST_F(UnzipTest, DirectoryEntries) {
    auto src = Zip({
        {.name = "slash/", .data = "", .creator = 3, .unixMode = 040700},
        {.name = "unixdir", .data = "", .creator = 3, .unixMode = 040755},
        {.name = "dosdir", .data = "", .creator = 0, .lowAttributes = 0x10},
        {.name = "dosdir/inside.txt", .data = "in", .creator = 0},
    });
    auto r = Unzip(src, dest_);
    ASSERT_FALSE(r.error) << r.error->message;
    for (std::string d : {"slash", "unixdir", "dosdir"}) {
        SCOPED_TRACE(d);
        mode_t m = ModeOf(dest_ + "/" + d);
        EXPECT_TRUE(S_ISDIR(m));
        // Directories are made 0777 less the umask, whatever the entry says.
        EXPECT_EQ(m & 07777, 0755u);
    }
    EXPECT_EQ(ReadFile(dest_ + "/dosdir/inside.txt"), "in");
}

// The entry's mode matters just when the file is created; opening an existing file to overwrite it
// leaves its 0600 alone, although the archive says 0755. The old content is longer, so a missing
// truncation would show.
TEST_F(UnzipTest, ExistingFileKeepsItsPermissionAndIsTruncated) {
    WriteFile(dest_ + "/keep.txt", "a much longer old content", 0600);
    auto r = Unzip(Zip({{.name = "keep.txt", .data = "new", .unixMode = 0100755}}), dest_);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(ReadFile(dest_ + "/keep.txt"), "new");
    EXPECT_EQ(ModeOf(dest_ + "/keep.txt") & 07777, 0600u);
}

TEST_F(UnzipTest, DirectoryInTheWayOfAFile) {
    ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dest_ + "/blocker").c_str(), 0755), 0);
    auto src = Zip(
        {{.name = "a.txt", .data = "a"}, {.name = "blocker", .data = "b"}, {.name = "c.txt", .data = "c"}});
    auto r = Unzip(src, dest_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "open " + dest_ + "/blocker: Is a directory");
    // A path is listed before its file is opened, so the entry that failed is the last one in the
    // list. Callers cannot take a listed name as a file that was fully written.
    EXPECT_EQ(r.filenames, (std::vector<std::string>{dest_ + "/a.txt", dest_ + "/blocker"}));
    EXPECT_EQ(ReadFile(dest_ + "/a.txt"), "a");
    EXPECT_FALSE(Exists(dest_ + "/c.txt"));
}

TEST_F(UnzipTest, FileInTheWayOfADirectory) {
    // The directory entry's failure is ignored; the file below it fails.
    auto src =
        Zip({{.name = "f", .data = "plain file"}, {.name = "f/", .data = ""}, {.name = "f/g", .data = "g"}});
    auto r = Unzip(src, dest_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "mkdir " + dest_ + "/f: Not a directory");
    // "f/" cleans to the same path as "f" and is listed although no directory could be made. "f/g"
    // is listed too, before creating its parent fails with the error checked above.
    EXPECT_EQ(r.filenames, (std::vector<std::string>{dest_ + "/f", dest_ + "/f", dest_ + "/f/g"}));
    EXPECT_EQ(ReadFile(dest_ + "/f"), "plain file");
}

// The checksum is known to be wrong only once the data has been read, so bad.bin is already listed
// by then. Both methods are run, since stored data has no decompressor in between. Whether a
// partial bad.bin remains is left open here.
TEST_F(UnzipTest, ChecksumMismatch) {
    for (int method : {kStored, kDeflated}) {
        SCOPED_TRACE(method);
        TempDir scratch("vantor-unzip-case");
        std::string dest = scratch / "out";
        std::string data(100000, 'q');
        auto src = Zip({{.name = "good.txt", .data = "fine", .method = method},
                        {.name = "bad.bin", .data = data, .method = method, .corruptCrc = true},
                        {.name = "later.txt", .data = "later", .method = method}});
        auto r = Unzip(src, dest);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message, "zip: checksum error");
        EXPECT_EQ(r.filenames, (std::vector<std::string>{dest + "/good.txt", dest + "/bad.bin"}));
        EXPECT_EQ(ReadFile(dest + "/good.txt"), "fine");
        EXPECT_FALSE(Exists(dest + "/later.txt"));
    }
}

TEST_F(UnzipTest, OnlyStoredAndDeflatedEntries) {
    auto src = Zip({{.name = "ok.txt", .data = "ok", .method = kStored},
                    {.name = "packed.bz2", .data = std::string(5000, 'b'), .method = kBzip2},
                    {.name = "never.txt", .data = "n"}});
    auto r = Unzip(src, dest_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "zip: unsupported compression algorithm");
    EXPECT_EQ(r.filenames, (std::vector<std::string>{dest_ + "/ok.txt", dest_ + "/packed.bz2"}));
    EXPECT_EQ(ReadFile(dest_ + "/ok.txt"), "ok");
    // The output file is opened before the entry's data.
    EXPECT_TRUE(Exists(dest_ + "/packed.bz2"));
    // The failure comes before any data is written, so the file that was opened stays empty.
    EXPECT_EQ(ReadFile(dest_ + "/packed.bz2"), "");
    EXPECT_FALSE(Exists(dest_ + "/never.txt"));
}

TEST_F(UnzipTest, NotAZipArchive) {
    struct Case {
        std::string name;
        std::string content;
    };
    // The end record takes at least 22 bytes, so "PK" is too short to hold one. The 70000 bytes
    // exceed the 65557 (22 plus a comment of at most 65535) in which that record can begin at the
    // end of a file, so the search has to give up without reaching the start.
    std::vector<Case> cases = {
        {"html", "<html><body><h1>404 Not Found</h1></body></html>\n"},
        {"empty", ""},
        {"short", "PK"},
        {"random", std::string(70000, '\x17')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / c.name, c.content);
        auto r = Unzip(dir_ / c.name, dest_);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message, "zip: not a valid zip file");
        EXPECT_TRUE(r.filenames.empty());
        EXPECT_FALSE(Exists(dest_));
    }
}

// A failure to open keeps the system's reason and the path, unlike a file that opens but is not an
// archive.
TEST_F(UnzipTest, MissingArchive) {
    auto r = Unzip(dir_ / "nope.zip", dest_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "open " + (dir_ / "nope.zip") + ": No such file or directory");
    EXPECT_TRUE(r.filenames.empty());
}

// The end record states an empty comment, so these bytes belong to nothing in the archive; the
// reader must find the record before them and not insist that it ends the file.
TEST_F(UnzipTest, BytesAfterTheArchiveAreTolerated) {
    auto src = Zip({{.name = "a.txt", .data = "a"}}, "trailing junk after the end record");
    auto r = Unzip(src, dest_);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(ReadFile(dest_ + "/a.txt"), "a");
}

// Checks against an archive from another writer, with directory entries added by the recursive
// option. Both modes, 0755 and 0640, pass through umask 022 unchanged, so they can be compared
// directly. The zip command has to be installed.
TEST_F(UnzipTest, ArchiveMadeByTheZipCommand) {
    WriteFile(dir_ / "tree/ready.sh", "#!/bin/sh\nexit 0\n", 0755);
    WriteFile(dir_ / "tree/conf/app.json", "{\"a\":1}", 0640);
    auto r0 = Shell("cd " + (dir_ / "tree") + " && zip -qr " + (dir_ / "pkg.zip") + " . 2>&1");
    ASSERT_EQ(r0.status, 0) << r0.output;
    auto r = Unzip(dir_ / "pkg.zip", dest_);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(ReadFile(dest_ + "/ready.sh"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(ModeOf(dest_ + "/ready.sh") & 07777, 0755u);
    EXPECT_EQ(ReadFile(dest_ + "/conf/app.json"), "{\"a\":1}");
    EXPECT_EQ(ModeOf(dest_ + "/conf/app.json") & 07777, 0640u);
}

// ---------------------------------------------------------------- hand-made archives

// An entry whose data does not match its recorded size fails, and no more than
// the recorded size is ever written for it.
TEST_F(UnzipTest, DataMustMatchTheRecordedSize) {
    struct Case {
        std::string name;
        RawEntry entry;
        bool ok;
    };
    const std::string kib(1024, '\0');
    // An unset recordedSize stands for the true size in the truthful cases. 0xFFFFFFFE is the
    // largest size a plain 32-bit field can state, because 0xFFFFFFFF refers the reader to a ZIP64
    // record.
    const std::vector<Case> cases = {
        {"truthful_deflated", {.name = "x", .data = kib, .repeat = 64}, true},
        {"truthful_stored", {.name = "x", .data = "twelve bytes", .method = kStored}, true},
        // 1,000 bytes recorded, 64 MiB inside.
        {"bomb_deflated", {.name = "x", .data = kib, .recordedSize = 1000, .repeat = 65536}, false},
        {"bomb_stored",
         {.name = "x", .data = kib, .method = kStored, .recordedSize = 1000, .repeat = 64},
         false},
        {"one_byte_more", {.name = "x", .data = "twelve bytes", .recordedSize = 11}, false},
        // 4 GiB recorded, 12 bytes inside.
        {"short_deflated", {.name = "x", .data = "twelve bytes", .recordedSize = 0xFFFFFFFE}, false},
        {"short_stored",
         {.name = "x", .data = "twelve bytes", .method = kStored, .recordedSize = 0xFFFFFFFE},
         false},
        {"one_byte_less", {.name = "x", .data = "twelve bytes", .recordedSize = 13}, false},
        {"empty_recorded_full", {.name = "x", .data = "", .recordedSize = 5}, false},
        {"full_recorded_empty", {.name = "x", .data = "data", .recordedSize = 0}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch("vantor-unzip-case");
        const std::string src = scratch / "p.zip";
        const std::string dest = scratch / "out";
        MakeRawZip(src,
                   {{.name = "before.txt", .data = "before"}, c.entry, {.name = "after.txt", .data = "a"}});
        auto r = Unzip(src, dest);
        // The data is repeated inside the entry, so the first case holds 1024 * 64 = 65536 bytes.
        const unsigned long long trueSize = c.entry.data.size() * c.entry.repeat;
        if (c.ok) {
            ASSERT_FALSE(r.error) << r.error->message;
            EXPECT_EQ(FileSize(dest + "/x"), static_cast<long long>(trueSize));
            EXPECT_EQ(ReadFile(dest + "/after.txt"), "a");
            continue;
        }
        ASSERT_TRUE(r.error);
        // Just the error code is compared, so the wording may differ between too much data, too
        // little and a failed checksum.
        EXPECT_EQ(r.error->code, ErrorCode::Zip) << r.error->message;
        EXPECT_EQ(r.filenames, (std::vector<std::string>{dest + "/before.txt", dest + "/x"}));
        EXPECT_EQ(ReadFile(dest + "/before.txt"), "before");
        // The file can hold neither more than was recorded nor more than there was: at most 1000
        // bytes for bomb_deflated, and at most 12 for short_deflated. A smaller file is accepted,
        // since extraction may stop early.
        EXPECT_LE(FileSize(dest + "/x"),
                  std::min<long long>(c.entry.recordedSize, static_cast<long long>(trueSize)));
        EXPECT_FALSE(Exists(dest + "/after.txt"));
    }
}

// Offsets past 4 GiB (ZIP64 records) are read through the unpacker's own
// 64-bit file access; the hole before the entries is a sparse stretch.
TEST_F(UnzipTest, EntriesPastFourGiB) {
    const std::string src = dir_ / "far.zip";
    MakeRawZip(src,
               {{.name = "far/a.txt", .data = "far away"}, {.name = "b.bin", .data = "xy", .repeat = 5000}},
               (5ULL << 30));
    // Some file systems cannot hold a file this large; then there is nothing to test, and the case
    // is skipped instead of failed.
    if (FileSize(src) < (5LL << 30)) GTEST_SKIP() << "no sparse 5 GiB file here";
    auto r = Unzip(src, dest_);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(ReadFile(dest_ + "/far/a.txt"), "far away");
    EXPECT_EQ(FileSize(dest_ + "/b.bin"), 10000);
}

// On Linux a directory can be opened for reading, so this does not fail like a missing archive; it
// has to be rejected as no valid ZIP file.
TEST_F(UnzipTest, ArchiveThatIsNoRegularFile) {
    ASSERT_EQ(::mkdir((dir_ / "adir").c_str(), 0755), 0);
    auto r = Unzip(dir_ / "adir", dest_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "zip: not a valid zip file");
    EXPECT_TRUE(r.filenames.empty());
}

// Cleaning works on the text alone. "a/b/../../../c" drops b, then a, and keeps the remaining
// "..", giving "../c"; in a rooted path a surplus ".." disappears, as "/" has no parent. An empty
// result becomes ".".
TEST(CleanPath, Table) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"//", "/"},
        {"a/", "a"},
        {"a//b", "a/b"},
        {"./a", "a"},
        {"a/./b/.", "a/b"},
        {"a/../b", "b"},
        {"a/..", "."},
        {"../a", "../a"},
        {"../../a/..", "../.."},
        {"/..", "/"},
        {"/../a", "/a"},
        {"/a/b/../../..", "/"},
        {"a/b/../../../c", "../c"},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(CleanPath(in), out) << in;
    }
}

// Links are followed, so a link to a directory exists and a dangling one does not. A missing part
// anywhere in the path is a plain "no", while a regular file used as a directory is an error: the
// result then holds no answer at all, and callers must test it before reading the value.
TEST(PathExists, Table) {
    TempDir dir("vantor-exists");
    WriteFile(dir / "file", "x");
    ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "dir").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    struct Case {
        std::string path;
        bool exists;
        bool error;
    };
    std::vector<Case> cases = {
        {dir / "dir", true, false},        {dir / "file", true, false},
        {dir / "link", true, false},       {dir / "missing", false, false},
        {dir / "dangling", false, false},  {dir / "missing/below", false, false},
        {dir / "file/below", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto r = PathExists(c.path);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "stat " + c.path + ": Not a directory");
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, c.exists);
        }
    }
}

// The destination on a small disk: what the records say must fit beside the
// reserve before anything is written.
TEST_F(UnzipTest, EntriesThatDoNotFitBesideTheReserveAreRefusedBeforeAnyIsWritten) {
    constexpr std::int64_t kDisk = 2 * 1024 * 1024;
    constexpr std::int64_t kReserve = 1024 * 1024;
    const std::string disk = dir_ / "disk";
    ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
    std::string why;
    if (!testing::MountSmallDisk(disk, kDisk, &why)) {
        GTEST_SKIP() << why;
    }
    SetDiskReserve(kReserve);
    const std::string big =
        Zip({{"a.bin", std::string(600'000, 'a')}, {"b/c.bin", std::string(600'000, 'c')}});
    const std::string small =
        Zip({{"a.bin", std::string(500'000, 'a')}, {"b/c.bin", std::string(400'000, 'c')}});
    auto refused = Unzip(big, disk + "/out");
    auto fits = Unzip(small, disk + "/fits");
    SetDiskReserve(kDefaultDiskReserve);
    testing::UnmountSmallDisk(disk);

    ASSERT_TRUE(refused.error);
    EXPECT_EQ(
        refused.error->message,
        "no room for the package's files: 1200000 bytes to unpack, 1048576 free beyond the 1048576 reserved");
    EXPECT_TRUE(refused.filenames.empty());
    EXPECT_FALSE(fits.error) << fits.error->message;
    EXPECT_EQ(fits.filenames.size(), 2u);
}

}  // namespace
}  // namespace vantor
