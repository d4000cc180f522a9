// test-links: vantor_utils
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "support/logCapture.hpp"
#include "support/testing.hpp"
#include "utils/baseConfig.hpp"
#include "utils/commonUtils.hpp"
#include "utils/jsonFileUtil.hpp"

namespace vantor {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// One baseconfig.json and what ReadBaseConfig must make of it. An unreadable file gives the same
// values as one without any keys; readable tells the two apart by the log.
struct ReadCase {
    const char *name;
    const char *content;  // nullptr: no file at all
    bool readable;        // false: the defaults, and the failure logged
    const char *softwareType;
    const char *domain;
    // nullopt means that the key is absent or null, an empty text that it is there and empty. The
    // reader must keep these two apart.
    std::optional<std::string> mqttSalt;
    std::string upgradePublicKey;  // "DIR" stands for the install directory
};

// The capture is a member, so it is in place before the test body runs and holds the lines of this
// one case.
class ReadConfig : public ::testing::TestWithParam<ReadCase> {
protected:
    testing::LogCapture sink;
};

TEST_P(ReadConfig, KeysAndDefaults) {
    const auto &c = GetParam();
    TempDir dir;
    if (c.content != nullptr) WriteFile(dir / "baseconfig.json", c.content);
    BaseConfig config = ReadBaseConfig(dir.Path());
    EXPECT_EQ(config.SoftwareType, c.softwareType);
    EXPECT_EQ(config.Domain, c.domain);
    EXPECT_EQ(config.MqttSalt, c.mqttSalt);
    const std::string &key = c.upgradePublicKey;
    // \"DIR/keys/upgrade.pub\" loses its first three characters and becomes the temporary
    // directory's path followed by \"/keys/upgrade.pub\". The real path isn't known when the table
    // is built.
    EXPECT_EQ(config.UpgradePublicKey, key.starts_with("DIR") ? dir.Path() + key.substr(3) : key);

    auto lines = sink->Lines();
    if (c.readable) {
        // The streamed part is evaluated only when the check fails. Then there is at least one
        // line, so front() is not called on an empty vector.
        EXPECT_TRUE(lines.empty()) << lines.front();
        return;
    }
    // The reader's own line, then the caller's, with the same error text.
    ASSERT_EQ(lines.size(), 2u);
    // The error text: what stands between `lead` and the end of the message.
    auto text = [](const std::string &line, const std::string &lead) {
        // From msg=\"decode failured, exception->X\" func=... this cuts out X. When either marker
        // is missing, the result is empty.
        auto at = line.find(lead);
        if (at == std::string::npos) return std::string();
        at += lead.size();
        auto stop = line.find("\" func=", at);
        return stop == std::string::npos ? std::string() : line.substr(at, stop - at);
    };
    // A missing file fails on opening, the other unreadable cases on decoding, and the reader
    // words the two differently.
    const std::string first =
        c.content == nullptr ? "msg=\"open file failured, exception->" : "msg=\"decode failured, exception->";
    EXPECT_NE(lines[0].find("level=error " + first), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("func=Vantor/utils.ReadJson2Map "), std::string::npos) << lines[0];
    const std::string second = "msg=\"read baseconfig file failured, exception->";
    EXPECT_NE(lines[1].find("level=error " + second), std::string::npos) << lines[1];
    // Without this check the comparison below would also pass with two empty texts, that is, when
    // neither could be cut out.
    EXPECT_FALSE(text(lines[0], first).empty()) << lines[0];
    EXPECT_EQ(text(lines[0], first), text(lines[1], second));
    // Written as the caller's line: its routine and source position, not the reader's.
    EXPECT_NE(lines[1].find("config_test.cpp:"), std::string::npos) << lines[1];
    // The line is written inside the reader but must point to the code that called it, so that the
    // log shows who needed the file.
    EXPECT_EQ(lines[1].find("baseConfig.cpp"), std::string::npos) << lines[1];
}

// Absent and null keys give the defaults, while an empty text stays empty, even for softwareType.
// Other kinds become text: 1.50 gives \"1.5\", 1e21 is written out in digits, and an object
// becomes JSON with sorted keys. A relative key path is put under the install directory, so the
// number 7 becomes \"DIR/7\". Text behind the first value is ignored, but an array, an empty file
// or a cut one is an error. The case names become test names and so may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    BaseConfig, ReadConfig,
    ::testing::Values(
        ReadCase{"every_key",
                 R"({"softwareType":"hvac","domain":"https://p.example:8443","mqttSalt":"Ab3dE6gH",)"
                 R"("upgradePublicKey":"keys/upgrade.pub","extra":1})",
                 true, "hvac", "https://p.example:8443", "Ab3dE6gH", "DIR/keys/upgrade.pub"},
        ReadCase{"absolute_key_path", R"({"upgradePublicKey":"/etc/vantor/upgrade.pub"})", true, "vantor", "",
                 std::nullopt, "/etc/vantor/upgrade.pub"},
        ReadCase{"missing_keys", R"({"other":"x"})", true, "vantor", "", std::nullopt, ""},
        ReadCase{"null_values",
                 R"({"softwareType":null,"domain":null,"mqttSalt":null,"upgradePublicKey":null})", true,
                 "vantor", "", std::nullopt, ""},
        ReadCase{"empty_texts_stay_empty",
                 R"({"softwareType":"","domain":"","mqttSalt":"","upgradePublicKey":""})", true, "", "", "",
                 ""},
        ReadCase{"numbers_as_text",
                 R"({"softwareType":2,"domain":1.50,"mqttSalt":12345678,"upgradePublicKey":7})", true, "2",
                 "1.5", "12345678", "DIR/7"},
        ReadCase{"other_kinds_as_json",
                 R"({"softwareType":true,"domain":{"b":1,"a":[false,null]},"mqttSalt":1e21})", true, "true",
                 R"({"a":[false,null],"b":1})", "1000000000000000000000", ""},
        ReadCase{"trailing_text_ignored", R"({"softwareType":"hvac"} trailing {{{)", true, "hvac", "",
                 std::nullopt, ""},
        ReadCase{"top_level_null", "null", true, "vantor", "", std::nullopt, ""},
        ReadCase{"duplicate_last_wins", R"({"softwareType":"vantor","softwareType":"hvac"})", true, "hvac",
                 "", std::nullopt, ""},
        ReadCase{"domain_slash_kept", R"({"domain":"http://x/"})", true, "vantor", "http://x/", std::nullopt,
                 ""},
        ReadCase{"missing_file", nullptr, false, "vantor", "", std::nullopt, ""},
        ReadCase{"array_is_error", R"([{"softwareType":"hvac"}])", false, "vantor", "", std::nullopt, ""},
        ReadCase{"empty_file_is_error", "", false, "vantor", "", std::nullopt, ""},
        ReadCase{"cut_file_is_error", R"({"softwareType":"hvac","domain":"http://x")", false, "vantor", "",
                 std::nullopt, ""}),
    [](const auto &p) { return std::string(p.param.name); });

// The three TLS paths as they should come out of ReadBaseConfig. An empty text means that the path
// is not set.
struct TlsKeysCase {
    const char *name;
    const char *content;
    // "DIR" stands for the install directory.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

class ReadTlsKeys : public ::testing::TestWithParam<TlsKeysCase> {};

TEST_P(ReadTlsKeys, PathsMadeAbsolute) {
    const auto &c = GetParam();
    TempDir dir;
    WriteFile(dir / "baseconfig.json", c.content);
    BaseConfig config = ReadBaseConfig(dir.Path());
    // Replaces a leading DIR with the temporary directory and leaves absolute and empty paths as
    // they are.
    auto expand = [&](const std::string &p) { return p.starts_with("DIR") ? dir.Path() + p.substr(3) : p; };
    EXPECT_EQ(config.CaFile, expand(c.caFile));
    EXPECT_EQ(config.CertFile, expand(c.certFile));
    EXPECT_EQ(config.KeyFile, expand(c.keyFile));
}

// Relative paths are put under the install directory and absolute ones kept. When just one of
// certFile and keyFile is set, the other takes the same path: {\"certFile\":\"dev.pem\"} gives
// DIR/dev.pem for both. caFile stands alone and fills in nothing.
INSTANTIATE_TEST_SUITE_P(
    BaseConfig, ReadTlsKeys,
    ::testing::Values(
        TlsKeysCase{"absent", R"({"domain":"https://p"})", "", "", ""},
        TlsKeysCase{"null_and_empty", R"({"caFile":null,"certFile":"","keyFile":null})", "", "", ""},
        TlsKeysCase{"relative_and_absolute",
                    R"({"caFile":"pki/ca.pem","certFile":"/etc/vantor/dev.crt","keyFile":"dev.key"})",
                    "DIR/pki/ca.pem", "/etc/vantor/dev.crt", "DIR/dev.key"},
        // One file with both the certificate and the key, named by either key.
        TlsKeysCase{"cert_file_alone_holds_the_key", R"({"certFile":"dev.pem"})", "", "DIR/dev.pem",
                    "DIR/dev.pem"},
        TlsKeysCase{"key_file_alone_holds_the_cert", R"({"keyFile":"dev.pem"})", "", "DIR/dev.pem",
                    "DIR/dev.pem"},
        TlsKeysCase{"ca_file_alone", R"({"caFile":"/ca.pem"})", "/ca.pem", "", ""}),
    [](const auto &p) { return std::string(p.param.name); });

// A plain TEST beside the parameterised suite: that one is registered as BaseConfig/ReadTlsKeys,
// so the two names don't collide.
TEST(ReadTlsKeys, UnreadableFilesNamedOnceEach) {
    TempDir dir;
    WriteFile(dir / "ca.pem", "roots");
    WriteFile(dir / "dev.pem", "cert and key");
    BaseConfig config;
    EXPECT_TRUE(UnreadableTlsFiles(config).empty()) << "nothing configured, nothing to read";

    config.CaFile = dir / "ca.pem";
    // One file for both roles, the form that ReadBaseConfig produces when just one of the two keys
    // is given.
    config.CertFile = config.KeyFile = dir / "dev.pem";
    EXPECT_TRUE(UnreadableTlsFiles(config).empty());

    // A file that is gone and a directory: each named with its key and the reason.
    config.CaFile = dir / "gone.pem";
    config.CertFile = config.KeyFile = dir.Path();
    // Three unreadable settings but two entries: the path shared by certFile and keyFile is
    // reported once, under certFile. In these expressions / binds tighter than +, so each path is
    // joined before the text around it is added.
    EXPECT_EQ(UnreadableTlsFiles(config),
              (std::vector<std::string>{"caFile " + dir / "gone.pem" + ": No such file or directory",
                                        "certFile " + dir.Path() + ": Is a directory"}));

    // Now the two paths differ and the certificate can be read, so the key file is reported under
    // its own name.
    config.CertFile = dir / "dev.pem";
    config.KeyFile = dir / "dev.key";
    EXPECT_EQ(UnreadableTlsFiles(config),
              (std::vector<std::string>{"caFile " + dir / "gone.pem" + ": No such file or directory",
                                        "keyFile " + dir / "dev.key" + ": No such file or directory"}));
}

// For the time zone an empty text counts as absent and gives Asia/Shanghai, unlike softwareType,
// where an empty text is kept. The interface has no default and stays empty.
TEST(ReadConfig, DeviceIdentityAndPlatformZone) {
    struct Case {
        const char *content;
        const char *interface;
        const char *zone;
    };
    for (const auto &c : std::vector<Case>{
             {R"({})", "", "Asia/Shanghai"},
             {R"({"interface":null,"platformTimeZone":null})", "", "Asia/Shanghai"},
             {R"({"interface":"","platformTimeZone":""})", "", "Asia/Shanghai"},
             {R"({"interface":"end0","platformTimeZone":"Europe/Berlin"})", "end0", "Europe/Berlin"},
         }) {
        TempDir dir;
        WriteFile(dir / "baseconfig.json", c.content);
        BaseConfig config = ReadBaseConfig(dir.Path());
        EXPECT_EQ(config.Interface, c.interface) << c.content;
        EXPECT_EQ(config.PlatformTimeZone, c.zone) << c.content;
    }
}

TEST(ReadConfig, ReadyTimeoutIsWholeSecondsAboveZeroElse1800) {
    struct Case {
        const char *content;
        long long seconds;
    };
    // A whole number counts whether it is written as a number or as text, so \"45\" gives 45.
    // Zero, negative, fractional, suffixed, empty and boolean values fall back to 1800; they are
    // not rounded or cut, so 2.5 doesn't become 2.
    for (auto c : {Case{R"({"readyTimeout":120})", 120}, Case{R"({"readyTimeout":"45"})", 45},
                   Case{R"({})", 1800}, Case{R"({"readyTimeout":null})", 1800},
                   Case{R"({"readyTimeout":0})", 1800}, Case{R"({"readyTimeout":-5})", 1800},
                   Case{R"({"readyTimeout":2.5})", 1800}, Case{R"({"readyTimeout":"10s"})", 1800},
                   Case{R"({"readyTimeout":""})", 1800}, Case{R"({"readyTimeout":true})", 1800}}) {
        TempDir dir;
        WriteFile(dir / "baseconfig.json", c.content);
        EXPECT_EQ(ReadBaseConfig(dir.Path()).ReadyTimeout.count(), c.seconds) << c.content;
    }
}

TEST(ReadConfig, LogMaxBytesIsAWholeNumberAboveZeroElse64MiB) {
    struct Case {
        const char *content;
        // 64 bits wide, because one case, 8000000000, doesn't fit in 32. The default is 64 << 20 =
        // 67108864.
        std::uint64_t bytes;
        // An absent or null key takes the default silently. A value that is there but can't be
        // used takes it too, with an error line so that the setting isn't ignored unnoticed.
        bool said;  // one error line naming the value
    };
    for (auto c :
         {Case{R"({"logMaxBytes":1048576})", 1048576, false},
          Case{R"({"logMaxBytes":"8000000000"})", 8000000000, false}, Case{R"({})", 64 << 20, false},
          Case{R"({"logMaxBytes":null})", 64 << 20, false}, Case{R"({"logMaxBytes":0})", 64 << 20, true},
          Case{R"({"logMaxBytes":-1})", 64 << 20, true}, Case{R"({"logMaxBytes":"64M"})", 64 << 20, true}}) {
        // Made anew in each round, so the count below covers this case alone.
        testing::LogCapture sink;
        TempDir dir;
        WriteFile(dir / "baseconfig.json", c.content);
        EXPECT_EQ(ReadBaseConfig(dir.Path()).LogMaxBytes, c.bytes) << c.content;
        EXPECT_EQ(sink->Count("level=error msg=\"baseconfig logMaxBytes "), c.said ? 1 : 0) << c.content;
    }
}

TEST(ReadConfig, EmptyInstallDirMeansTheRoot) {
    // The working directory could not be determined: the file is looked for at
    // the root.
    EXPECT_EQ(BaseConfigPath(""), "/baseconfig.json");
    // The path is the directory, a slash and the file name, which for an empty directory gives the
    // file at the root.
    EXPECT_EQ(BaseConfigPath("/opt/app/vantor"), "/opt/app/vantor/baseconfig.json");
}

TEST(ReadConfig, EachCallReadsTheFileAnew) {
    TempDir dir;
    WriteFile(dir / "baseconfig.json", R"({"domain":"http://a"})");
    EXPECT_EQ(ReadBaseConfig(dir.Path()).Domain, "http://a");
    WriteFile(dir / "baseconfig.json", R"({"domain":"http://b"})");
    EXPECT_EQ(ReadBaseConfig(dir.Path()).Domain, "http://b");
}

TEST(ReadConfig, MissingFileIsAnError) {
    TempDir dir;
    auto m = ReadJson2Map(dir / "nothing.json");
    ASSERT_FALSE(m.has_value());
    // The system's own wording has to be part of the error, since callers put this message in
    // their log line.
    EXPECT_NE(m.error().message.find("No such file or directory"), std::string::npos) << m.error().message;
}

TEST(WriteConfig, RewriteKeepsEveryKeySortedAndNormalised) {
    TempDir dir;
    std::string path = dir / "baseconfig.json";
    WriteFile(path, R"({"softwareType":"vantor", "domain":"x", "extra":1.50, "big":1e21,
                       "nested":{"b":[1,true,null],"a":"<&>"}})",
              0640);
    auto m = ReadJson2Map(path);
    ASSERT_TRUE(m.has_value());
    (*m)["softwareType"] = json::Value("hvac");
    ASSERT_TRUE(WriteMap2File(path, *m).has_value());
    EXPECT_EQ(
        ReadFile(path),
        R"({"big":1e+21,"domain":"x","extra":1.5,"nested":{"a":"\u003c\u0026\u003e","b":[1,true,null]},)"
        R"("softwareType":"hvac"})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. 0640 differs from what a usual
    // umask gives a new file, so a lost mode would be noticed.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the old file's permission bits are kept";
}

TEST(WriteConfig, NewFileGetsUmaskedMode) {
    TempDir dir;
    // The umask belongs to the whole process, so it is set to a known value and put back before
    // the first ASSERT can leave the test. With 022, a new file ends up as 0666 without those
    // bits: 0644.
    mode_t old = ::umask(022);
    auto r = WriteMap2File(dir / "new.json", ConfigMap{{"softwareType", json::Value("hvac")}});
    ::umask(old);
    ASSERT_TRUE(r.has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadFile(dir / "new.json"), R"({"softwareType":"hvac"})");
}

TEST(WriteConfig, FailedReplacementLeavesNoTemporaries) {
    // Something in the way that cannot be replaced (a non-empty directory): the
    // write fails, what was there stays, and no temporary file is left behind.
    TempDir dir;
    std::string path = dir / "baseconfig.json";
    // Writing a file below it makes baseconfig.json itself a directory. A file can't be renamed
    // over a directory, so the last step of the write fails.
    WriteFile(path + "/keep", "x");
    auto r = WriteMap2File(path, ConfigMap{{"domain", json::Value("y")}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ReadFile(path + "/keep"), "x");
    // ls -A also lists names that begin with a dot, so a hidden temporary left behind would appear
    // here.
    auto entries = testing::Shell("ls -A '" + dir.Path() + "'");
    EXPECT_EQ(entries.output, "baseconfig.json\n");
}

// Boards keep baseconfig.json on a persistent partition behind a link: the
// rewrite goes through the link, in the target's directory, and the target
// keeps its owner and mode.
TEST(WriteConfig, SymlinkedFileIsRewrittenThroughTheLinkKeepingOwnerAndMode) {
    struct Case {
        const char *name;
        bool relative;  // the link's target relative to the link's directory
        bool chain;     // a link to a link
    };
    for (auto c : {Case{"absolute link", false, false}, Case{"relative link", true, false},
                   Case{"link to a link", false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directories(dir / "install");
        std::filesystem::create_directories(dir / "persist");
        const std::string target = dir / "persist/config.json";
        WriteFile(target, R"({"softwareType":"vantor","domain":"x"})", 0640);
        // Giving the file to user and group 1000 needs privileges, unless the tests already run as
        // that user. A replacement made without care would belong to the running process instead.
        ASSERT_EQ(::chown(target.c_str(), 1000, 1000), 0) << std::strerror(errno);
        const std::string link = dir / "install/baseconfig.json";
        // The text stored in the link. A relative one is resolved from the link's own directory,
        // install, and not from the working directory, so the writer must do the same.
        std::string first = c.relative ? "../persist/config.json" : target;
        // Here the link points to current.json, which in turn points to config.json. The writer
        // has to follow both to find the file to replace.
        if (c.chain) {
            std::filesystem::create_symlink(target, dir / "persist/current.json");
            first = dir / "persist/current.json";
        }
        std::filesystem::create_symlink(first, link);

        auto m = ReadJson2Map(link);
        ASSERT_TRUE(m.has_value());
        (*m)["softwareType"] = json::Value("hvac");
        ASSERT_TRUE(WriteMap2File(link, *m).has_value());

        // A rename onto the link's path would replace the link with a regular file and leave the
        // target unchanged. The link must still be there, with the same stored text.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), first);
        EXPECT_EQ(ReadFile(target), R"({"domain":"x","softwareType":"hvac"})");
        struct stat st {};
        // lstat doesn't follow links, so this looks at the target itself and would notice if it
        // had become a link. The mask 07777 below also covers the setuid, setgid and sticky bits.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, 1000u);
        EXPECT_EQ(st.st_gid, 1000u);
        // The chained case has one more entry in this directory, the link in between. ls sorts by
        // name, which fixes the order.
        const std::string expected = c.chain ? "config.json\ncurrent.json\n" : "config.json\n";
        EXPECT_EQ(testing::Shell("ls -A '" + (dir / "persist") + "'").output, expected) << "no temporaries";
        EXPECT_EQ(testing::Shell("ls -A '" + (dir / "install") + "'").output, "baseconfig.json\n");

        // A temporary that a power cut left is found beside the target.
        const std::string leftover = dir / "persist/.config.json.tmp42.7";
        // The leftover carries the name of the target, config.json, and lies in the target's
        // directory. The clean-up is given the link, so it must resolve it first; a search beside
        // the link would find nothing.
        WriteFile(leftover, "{");
        RemoveLeftoverTempFiles(link);
        EXPECT_FALSE(testing::Exists(leftover));
    }
}

TEST(WriteConfig, ReplacementIsANewInodeNeverATruncation) {
    // A reader holding the old file sees the old content whole: the file was
    // replaced by rename, not truncated and rewritten in place.
    TempDir dir;
    std::string path = dir / "baseconfig.json";
    WriteFile(path, R"({"domain":"old"})");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Opened before the write but read after it. The open handle stays tied to the old file, so
    // the read below shows whether that file's content was touched.
    FILE *held = std::fopen(path.c_str(), "r");
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(WriteMap2File(path, ConfigMap{{"domain", json::Value("new")}}).has_value());
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, held);
    std::fclose(held);
    EXPECT_EQ(std::string(buf, n), R"({"domain":"old"})");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The new file was created while the old one was still held open, so the system couldn't give
    // it the same inode number. Equal numbers would mean that the file was rewritten in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(ReadFile(path), R"({"domain":"new"})");
}

// The s suffix matters: such a literal keeps its full length, including the NUL and what follows.
// As plain C strings the texts would end at the NUL, and the test would write something else.
TEST(ReadConfig, NulByteIsTextLikeAnyOther) {
    using namespace std::string_literals;
    TempDir dir;
    std::string path = dir / "baseconfig.json";
    // After the first value: never read.
    WriteFile(path, "{\"softwareType\":\"hvac\"}\0{\"domain\":\"x\"}"s);
    auto m = ReadJson2Map(path);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(Strval(FindValue(*m, "softwareType")), "hvac");
    // The second object stands behind the end of the first value, so its domain key must not show
    // up in the map.
    EXPECT_EQ(FindValue(*m, "domain"), nullptr);
    // Inside the value: an error, not the end of a shorter document.
    for (const std::string &cut : {"{\"softwareType\":\"hvac\"\0,\"domain\":\"x\"}"s, "{\"a\":1\0}"s}) {
        WriteFile(path, cut);
        auto bad = ReadJson2Map(path);
        ASSERT_FALSE(bad.has_value());
        EXPECT_NE(bad.error().message.find("unexpected NUL byte"), std::string::npos) << bad.error().message;
    }
}

TEST(WriteConfig, RewritesReachAFixedPoint) {
    TempDir dir;
    std::string path = dir / "baseconfig.json";
    // The number forms most likely to change from one rewrite to the next: several spellings of
    // negative zero, exponents on both sides, and \"-0\" as a text, which must keep its quotes.
    WriteFile(path, R"({"z":-0,"y":-0.0,"x":[-0.0,0,-1e-7,1e21,0.1],"w":{"v":-0e3},"u":"-0"})");
    std::string previous;
    for (int round = 0; round < 3; ++round) {
        auto m = ReadJson2Map(path);
        ASSERT_TRUE(m.has_value());
        ASSERT_TRUE(WriteMap2File(path, *m).has_value());
        std::string now = ReadFile(path);
        // Round 0 starts from the handwritten text, so there is nothing to compare yet. Rounds 1
        // and 2 read what was written before them and must reproduce it byte for byte.
        if (round > 0) {
            EXPECT_EQ(now, previous) << "round " << round;
        }
        previous = now;
    }
    // -0, -0.0 and -0e3 all come out as -0 with the sign kept, and 1e21 as 1e+21. The keys are
    // sorted, also inside the nested object.
    EXPECT_EQ(previous, R"({"u":"-0","w":{"v":-0},"x":[-0,0,-1e-7,1e+21,0.1],"y":-0,"z":-0})");
}

TEST(WriteConfig, StartUpRemovesOnlyLeftoverTemporaries) {
    TempDir dir;
    std::string path = dir / "baseconfig.json";
    WriteFile(path, R"({"domain":"x"})");
    // The form that is removed: a dot, the file's name, .tmp, digits, a dot, digits, and nothing
    // after that.
    const std::vector<std::string> leftovers = {".baseconfig.json.tmp1234.5678", ".baseconfig.json.tmp1.0"};
    // Near misses, each with one flaw: a number missing, a letter or sign where a digit belongs, a
    // third number, no leading dot, or another file's name. All of them must survive with their
    // content.
    const std::vector<std::string> others = {
        ".baseconfig.json.tmp",     ".baseconfig.json.tmp12",    ".baseconfig.json.tmp12.",
        ".baseconfig.json.tmp12.x", ".baseconfig.json.tmpa.1",   ".other.json.tmp1.2",
        "baseconfig.json.tmp1.2",   ".baseconfig.json.tmp1.2.3", ".hidden",
        ".baseconfig.json.tmp-1.2",
    };
    for (const auto &name : leftovers) WriteFile(dir / name, "{\"cut");
    for (const auto &name : others) WriteFile(dir / name, "keep");
    // The name fits the pattern, but it belongs to a directory, so the name alone must not decide.
    ASSERT_EQ(::mkdir((dir / ".baseconfig.json.tmp9.9").c_str(), 0755), 0);

    RemoveLeftoverTempFiles(path);

    for (const auto &name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto &name : others) EXPECT_EQ(ReadFile(dir / name), "keep") << name;
    EXPECT_TRUE(std::filesystem::exists(dir / ".baseconfig.json.tmp9.9")) << "a directory is not ours";
    EXPECT_EQ(ReadFile(path), R"({"domain":"x"})");
    RemoveLeftoverTempFiles(dir / "missing-dir/baseconfig.json");  // no directory: nothing to do
}

TEST(Strval, GeneralConversion) {
    // The cast picks the overload that takes a pointer to a JSON value. A null pointer, which is
    // what FindValue gives for an absent key, becomes an empty text.
    EXPECT_EQ(Strval(static_cast<const json::Value *>(nullptr)), "");
    EXPECT_EQ(Strval(json::Value()), "");
    EXPECT_EQ(Strval(json::Value("text")), "text");
    EXPECT_EQ(Strval(3.0), "3");
    EXPECT_EQ(Strval(2.5), "2.5");
    EXPECT_EQ(Strval(-0.25), "-0.25");
    // Numbers are written without an exponent in both directions, while WriteMap2File writes the
    // same value as 1e+21.
    EXPECT_EQ(Strval(1e21), "1000000000000000000000");
    EXPECT_EQ(Strval(1e-7), "0.0000001");
    // A float is widened to double first, so the digits show the nearest float to 0.1 and not
    // \"0.1\".
    EXPECT_EQ(Strval(0.1f), "0.10000000149011612");
    // A double can't hold this value exactly, so the conversion must not pass through floating
    // point.
    EXPECT_EQ(Strval(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(Strval(std::int64_t{-42}), "-42");
    EXPECT_EQ(Strval(true), "true");
    const std::uint8_t bytes[] = {'a', 'b'};
    // Bytes are taken as characters, not listed as numbers: 'a' and 'b' give \"ab\".
    EXPECT_EQ(Strval(std::span<const std::uint8_t>(bytes)), "ab");
    EXPECT_EQ(Strval(json::Value(json::Array{json::Value(1), json::Value(2)})), "[1,2]");
}

}  // namespace
}  // namespace vantor
