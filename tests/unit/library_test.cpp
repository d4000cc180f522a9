// test-links: vantor_utils
#include "utils/library.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/testing.hpp"

namespace vantor {
namespace {

// Checks the SHA-256, MD5 and MQTT password helpers in two ways: against fixed vectors and against
// what the openssl command line computes for the same input. The vectors pass through both the
// text and the raw-byte form of SHA-256, with a local hex encoder bridging the two. Inputs that
// have no listed digest go to openssl through a temporary file, and the password cases rebuild the
// whole calculation as a shell pipeline. The comparisons therefore need a shell with openssl and
// cut.
std::string hex(const std::array<std::uint8_t, 32> &d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        // The high nibble comes first and zeros are kept, so 0x0a gives "0a" and 32 bytes always
        // give 64 characters.
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores only.
struct Vector {
    const char *name;
    std::string input;
    const char *sha256;
    const char *md5;
};

class DigestVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(DigestVectors, KnownValues) {
    const auto &v = GetParam();
    EXPECT_EQ(SHA256EncryptString(v.input), v.sha256);
    // The raw bytes are encoded here, independently of the library's own hex text checked just
    // above.
    EXPECT_EQ(hex(SHA256Encrypt(v.input)), v.sha256);
    EXPECT_EQ(MD5Hex(v.input), v.md5);
}

// FIPS 180-2 and RFC 1321 vectors.
INSTANTIATE_TEST_SUITE_P(
    Known, DigestVectors,
    ::testing::Values(Vector{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                             "d41d8cd98f00b204e9800998ecf8427e"},
                      Vector{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                             "900150983cd24fb0d6963f7d28e17f72"},
                      Vector{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
                             "8215ef0796a20bcaaae116d3876c664a"},
                      Vector{"message_digest", "message digest",
                             "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650",
                             "f96b697d7cb7938d525a2f31aaf161d0"}),
    [](const auto &c) { return std::string(c.param.name); });

// Inputs without published values: compared with the command line's digests.
std::string opensslDigest(const std::string &algorithm, const std::string &input) {
    testing::TempDir dir;
    // The input travels in a file because a shell argument cannot carry a NUL byte, and one of the
    // inputs holds one.
    testing::WriteFile(dir / "in", input);
    auto r = testing::Shell("openssl dgst -" + algorithm + " -r < '" + (dir / "in") + "' | cut -d' ' -f1");
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(r.status, 0) << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(Digest, AgreesWithOpensslCommandForAnyBytes) {
    // The explicit lengths matter: without the 3, the first string would end at its NUL and hold
    // only "a".
    const std::string inputs[] = {std::string("a\0b", 3), "中文 secret", std::string(1000, 'x'),
                                  std::string("\xff\xfe\x80\x00\x01", 5)};
    for (const auto &in : inputs) {
        EXPECT_EQ(SHA256EncryptString(in), opensslDigest("sha256", in));
        EXPECT_EQ(MD5Hex(in), opensslDigest("md5", in));
    }
}

TEST(Digest, LowerCaseHexOfFixedLength) {
    for (const char *in : {"", "x", "vantor"}) {
        std::string s = SHA256EncryptString(in);
        std::string m = MD5Hex(in);
        // Two characters per byte: 32 bytes of SHA-256 make 64, 16 bytes of MD5 make 32.
        EXPECT_EQ(s.size(), 64u);
        EXPECT_EQ(m.size(), 32u);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        EXPECT_EQ(m.find_first_not_of("0123456789abcdef"), std::string::npos) << m;
    }
}

// The values are pasted between single quotes in a shell command, so none of them may contain a
// single quote.
struct PasswordCase {
    const char *name;
    const char *secret;
    const char *ts;
    const char *salt;
};

class Password : public ::testing::TestWithParam<PasswordCase> {};

// Recomputed with the command line: md5 of (hex sha256 of secret) + ts + salt.
TEST_P(Password, MatchesOpensslCommandLine) {
    const auto &c = GetParam();
    // printf %s adds no newline, which would change the digest. The hex digest in s and the quoted
    // ts and salt stand without a space between them, so the shell joins them into one argument.
    std::string cmd = std::string("s=$(printf %s '") + c.secret +
                      "' | openssl dgst -sha256 -r | cut -d' ' -f1) && printf %s \"$s\"'" + c.ts + c.salt +
                      "' | openssl dgst -md5 -r | cut -d' ' -f1";
    auto r = testing::Shell(cmd);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string want = r.output;
    while (!want.empty() && want.back() == '\n') want.pop_back();
    // Catches output that is no MD5 text, such as an empty one, before it is taken as the expected
    // value.
    ASSERT_EQ(want.size(), 32u) << want;
    EXPECT_EQ(MqttPassword(c.secret, c.ts, c.salt), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Password,
    ::testing::Values(PasswordCase{"typical", "9f8e7d6c5b4a", "1718000000123", "Vt8#salt"},
                      PasswordCase{"empty_secret_and_ts", "", "", "abcdefgh"},
                      PasswordCase{"utf8_secret", "密钥-secret", "1700000000", "12345678"}),
    [](const auto &c) { return std::string(c.param.name); });

TEST(Password, PartsAreJoinedInOrder) {
    // Moving a character between ts and salt changes nothing; swapping them does.
    EXPECT_EQ(MqttPassword("s", "12", "34"), MqttPassword("s", "1", "234"));
    // "1234" against "3412": the joined text differs, so the digest does too.
    EXPECT_NE(MqttPassword("s", "12", "34"), MqttPassword("s", "34", "12"));
    // The first step enters the second as its 64 hex characters, not as 32 raw bytes.
    EXPECT_EQ(MqttPassword("s", "t", "u"), MD5Hex(SHA256EncryptString("s") + "tu"));
}

}  // namespace
}  // namespace vantor
