// test-links: vantor_test_support nlohmann_json::nlohmann_json
// Input that lies or was left half-done, end to end with the real binary: an
// upgrade package whose records misstate its entries' sizes, a configuration
// temporary left by a power cut, and a command payload with text after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

std::string Hex(const std::string &s) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A one-entry deflated package whose headers record `recorded` bytes while the
// entry inflates to `repeat` copies of 1 KiB of zeros. Headers are written by
// hand since no archiver writes a lie.
void MakeLyingZip(const std::string &path, const std::string &name, unsigned long long recorded, int repeat) {
    TempDir tmp("vantor-zip");
    const std::string py =
        "import struct, zlib\n"
        "name = bytes.fromhex('" +
        Hex(name) +
        "')\n"
        "c = zlib.compressobj(9, zlib.DEFLATED, -15); comp = b''; crc = 0\n"
        "for _ in range(" +
        std::to_string(repeat) +
        "):\n"
        "    crc = zlib.crc32(bytes(1024), crc); comp += c.compress(bytes(1024))\n"
        "comp += c.flush()\n"
        "f = open(bytes.fromhex('" +
        Hex(path) +
        "').decode(), 'wb')\n"
        "f.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(comp), " +
        std::to_string(recorded) +
        ", len(name), 0) + name + comp)\n"
        "cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x0314, 20, 0, 8, 0, 0x21, crc, len(comp), " +
        std::to_string(recorded) +
        ", len(name), 0, 0, 0, 0, 0o100644 << 16, 0) + name\n"
        "at = f.tell(); f.write(cd)\n"
        "f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), at, 0))\n";
    WriteFile(tmp / "mk.py", py);
    auto r = Shell("python3 " + (tmp / "mk.py") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
}

long long SizeOf(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class HostileInput : public PlatformDaemonFixture {
protected:
    // Sends an upgrade and returns its progress messages once one fails or the
    // last one arrives.
    std::vector<json> Upgrade(const std::string &url) {
        BrokerSubscriber sub(*broker, Topic("/upgrade/progress"));
        EXPECT_TRUE(sub.WaitReady());
        EXPECT_TRUE(
            Send("/upgrade", R"({"messageId":"u1","softwareType":"hvac","software":")" + url + "\"}"));
        std::vector<json> out;
        WaitFor(
            [&] {
                out.clear();
                for (const auto &m : sub.Messages()) out.push_back(json::parse(m.payload));
                return !out.empty() && (out.back()["retCode"] != 0 || (out.back()["stage"] == "reset" &&
                                                                       out.back()["detail"] == "success"));
            },
            60s, 100ms);
        return out;
    }
};

TEST_F(HostileInput, PackageWhoseRecordsLieFailsAtUnzipWithNothingOversized) {
    ASSERT_TRUE(StartConnected("vantor"));
    struct Case {
        std::string name;
        unsigned long long recorded;
        int repeat;  // KiB really inside
    };
    const std::vector<Case> cases = {
        {"bomb", 1000, 64 * 1024},    // 1,000 bytes recorded, 64 MiB inside
        {"short", 0xFFFFFFFEULL, 1},  // 4 GiB recorded, 1 KiB inside
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MakeLyingZip(http.Root() + "/" + c.name + ".zip", "ready.sh", c.recorded, c.repeat);
        auto msgs = Upgrade(http.Url("/" + c.name + ".zip"));
        ASSERT_FALSE(msgs.empty());
        const json &last = msgs.back();
        EXPECT_EQ(last["retCode"], -8) << last.dump();
        EXPECT_EQ(last["stage"], "unzip") << last.dump();
        EXPECT_NE(last["retMsg"].get<std::string>().find("recorded size"), std::string::npos) << last.dump();
        const long long onDisk = SizeOf(install.WorkDir() + "/download/hvac/ready.sh");
        EXPECT_LE(onDisk,
                  static_cast<long long>(std::min<unsigned long long>(c.recorded, c.repeat * 1024ULL)));
    }
    EXPECT_EQ(json::parse(ReadFile(install.WorkDir() + "/baseconfig.json"))["softwareType"], "vantor");
    EXPECT_TRUE(daemon.Running());
}

TEST_F(HostileInput, StartUpRemovesALeftoverConfigurationTemporary) {
    const std::string leftover = install.WorkDir() + "/.baseconfig.json.tmp4242.123456789";
    const std::string other = install.WorkDir() + "/.baseconfig.json.keep";
    WriteFile(leftover, R"({"softwareType":"hv)");
    WriteFile(other, "mine");
    ASSERT_TRUE(StartConnected("vantor"));
    EXPECT_FALSE(Exists(leftover));
    EXPECT_EQ(ReadFile(other), "mine");
    EXPECT_TRUE(daemon.Running());
}

TEST_F(HostileInput, CommandWithTextAfterANulByteIsRefused) {
    ASSERT_TRUE(StartConnected("vantor"));
    BrokerSubscriber sub(*broker, Topic("/software/reply"));
    ASSERT_TRUE(sub.WaitReady());
    ASSERT_TRUE(Send("/software", std::string(R"({"messageId":"n1"})") + '\0' + "trailing"));
    ASSERT_TRUE(sub.WaitForMessages(1, 15s));
    json reply = json::parse(sub.Messages()[0].payload);
    EXPECT_EQ(reply["retCode"], -1) << reply.dump();
    EXPECT_NE(reply["retMsg"].get<std::string>().find("unexpected NUL byte"), std::string::npos)
        << reply.dump();
}

}  // namespace
}  // namespace vantor
