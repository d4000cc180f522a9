// test-links: vantor_software vantor_test_support nlohmann_json::nlohmann_json
// Signed manifests as the device judges them, with real keys made by the
// openssl command line at test time and signatures made by it too: what a
// signer outside the daemon would send.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/command.hpp"
#include "server/cmd/linuxProcess.hpp"
#include "server/software/context.hpp"
#include "server/software/upgradeSteps.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"
#include "utils/installedVersions.hpp"
#include "utils/packageCheck.hpp"

namespace vantor {
namespace {

using nlohmann::json;
using testing::Shell;
using testing::ShellQuote;

// Upper case on purpose of the table below: one accepted manifest lists this address as
// aa:bb:cc:dd:ee:01, so the device match has to ignore letter case.
constexpr const char *kMac = "AA:BB:CC:DD:EE:01";
// A fixed clock keeps the expiry cases exact: a notAfter equal to this value is still accepted,
// one second less is expired.
constexpr std::int64_t kNow = 1800000000;

// One RSA and one EC key pair, made once for the whole file.
class Keys {
public:
    // The function-local static is built on the first call and reused afterwards. The fixture is
    // constructed anew for each test, so keys held there directly would be generated again every
    // time.
    static Keys &Get() {
        static Keys keys;
        return keys;
    }
    std::string RsaKey() const { return dir_ / "rsa.pem"; }
    std::string RsaPub() const { return dir_ / "rsa.pub"; }
    std::string EcKey() const { return dir_ / "ec.pem"; }
    std::string EcPub() const { return dir_ / "ec.pub"; }
    // A second EC private key whose public half is not written out. Its signatures are well formed
    // but verify against neither RsaPub() nor EcPub().
    std::string OtherKey() const { return dir_ / "other.pem"; }
    // Stays false unless the whole openssl chain in the constructor succeeds; SetUp() asserts it
    // before a test uses a key.
    bool ok{false};

    // base64 of openssl's SHA-256 signature of `bytes` with the PEM key `key`.
    std::string Sign(const std::string &bytes, const std::string &key) const {
        testing::TempDir tmp("vantor-sign");
        // The message reaches openssl through a file, so its bytes need no quoting on the command
        // line.
        testing::WriteFile(tmp / "m", bytes);
        // -w0 keeps the base64 on one line without a final newline. The status of a pipeline is
        // that of its last command, so an openssl failure shows up as empty text rather than as a
        // bad status.
        return Shell("openssl dgst -sha256 -sign " + ShellQuote(key) + " " + ShellQuote(tmp / "m") +
                     " | base64 -w0")
            .output;
    }

private:
    Keys() {
        const std::string d = ShellQuote(dir_.Path());
        // The steps are joined with &&, so the first failure stops the chain and leaves ok false.
        // dir_ already exists here, although it is declared last, because members are initialised
        // before the constructor body runs.
        ok = Shell("cd " + d +
                   " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>/dev/null"
                   " && openssl pkey -in rsa.pem -pubout -out rsa.pub"
                   " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ec.pem"
                   " && openssl pkey -in ec.pem -pubout -out ec.pub"
                   " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.pem")
                 .status == 0;
    }
    testing::TempDir dir_{"vantor-keys"};
};

// The package the manifests speak of, and its digest by sha256sum.
class ManifestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() makes gtest skip the test body, so no test goes on to report
        // misleading signature errors from missing keys.
        ASSERT_TRUE(keys.ok) << "openssl could not make the keys";
        // These are 16 bytes, the number the accepted manifest with every field gives as "size".
        testing::WriteFile(package, "PK package bytes");
        // sha256sum prints the digest, then the file name. cut keeps the 64 hex digits and tr
        // drops the newline that would otherwise end up inside the manifest.
        sha = Shell("sha256sum " + ShellQuote(package) + " | cut -c1-64 | tr -d '\\n'").output;
        ASSERT_EQ(sha.size(), 64u);
    }
    // The canonical text: keys sorted, no whitespace (nlohmann's dump()).
    json Fields() const { return {{"sha256", sha}, {"softwareType", "hvac"}, {"version", "2.10.3"}}; }

    Keys &keys = Keys::Get();
    // Must stay declared before package, whose initialiser builds its path from this directory.
    testing::TempDir dir{"vantor-manifest"};
    std::string package = dir / "hvac.zip";
    std::string sha;
};

// What the device decides about one upgrade: the signature and form of the
// manifest, then what it must fit, then (after the download) the digest.
Result Judge(const std::string &text, const std::string &signature, const std::string &publicKey,
             const ManifestTarget &target, const std::string &package) {
    // The first failing stage decides the message. A case meant to reach the digest check must
    // therefore carry a valid signature and fit the target, as "wrong_digest" does.
    auto manifest = OpenManifest(text, signature, publicKey);
    if (!manifest) return std::unexpected(manifest.error());
    if (auto r = CheckManifestTarget(*manifest, target); !r) return r;
    return CheckManifestDigest(package, *manifest);
}

TEST_F(ManifestTest, TheDeviceAcceptsOnlyWhatTheManifestAllows) {
    struct Case {
        const char *name;
        json fields;
        ManifestTarget target;
        std::string error;                                           // a part of the refusal; empty: accepted
        std::function<std::string(const std::string &)> alter = {};  // applied to the text after signing
    };
    // The last member is the installed version. With nullopt there is nothing to be newer than, so
    // rows using this target are not judged by version order.
    const ManifestTarget fresh{"hvac", kMac, kNow, std::nullopt};
    auto with = [&](json extra) {
        // update() overwrites keys that exist and adds those that don't, so each row departs from
        // a valid manifest only in the fields it names.
        json f = Fields();
        f.update(extra);
        return f;
    };
    // Passing std::nullopt for now stands for a clock that was never set; in that state a notAfter
    // in the past does not refuse the manifest.
    auto installed = [&](const char *version, std::optional<std::int64_t> now = kNow) {
        return ManifestTarget{"hvac", kMac, now, version};
    };
    const std::vector<Case> cases = {
        {"good", Fields(), fresh, ""},
        {"good_with_every_field",
         with({{"notAfter", kNow}, {"devices", {"aa:bb:cc:dd:ee:01", "02:00:00:00:00:02"}}, {"size", 16}}),
         installed("2.10.2"), ""},
        {"wrong_digest", with({{"sha256", std::string(64, 'a')}}), fresh,
         "manifest: package sha256 does not match"},
        {"wrong_type", with({{"softwareType", "vantor"}}), fresh,
         "manifest: softwareType \"vantor\" does not match the command's \"hvac\""},
        {"other_device", with({{"devices", {"02:00:00:00:00:02"}}}), fresh,
         "manifest: not for this device (AA:BB:CC:DD:EE:01)"},
        {"no_device_at_all", with({{"devices", json::array()}}), fresh, "manifest: not for this device"},
        {"expired_with_the_clock_set", with({{"notAfter", kNow - 1}}), fresh,
         "manifest: expired (notAfter 1799999999, now 1800000000)"},
        {"expired_but_the_clock_never_set", with({{"notAfter", kNow - 1}}), installed("2.0", std::nullopt),
         ""},
        {"replayed_older_version", with({{"version", "2.9.9"}}), installed("2.10.3"),
         "manifest: version 2.9.9 is not newer than 2.10.3, installed for hvac"},
        {"equal_version", Fields(), installed("2.10.3"), "is not newer than 2.10.3"},
        {"equal_version_with_a_trailing_zero", with({{"version", "2.10.3.0"}}), installed("2.10.3"),
         "is not newer"},
        {"newer_by_number_not_by_text", with({{"version", "2.10.0"}}), installed("2.9.12"), ""},
        {"allow_downgrade", with({{"version", "1.0.0"}, {"allowDowngrade", true}}), installed("2.10.3"), ""},
        {"allow_downgrade_false", with({{"version", "1.0.0"}, {"allowDowngrade", false}}),
         installed("2.10.3"), "is not newer"},
        {"bytes_altered_with_whitespace", Fields(), fresh, "manifest: signature does not match the manifest",
         [](const std::string &t) { return json::parse(t).dump(1); }},
        {"newer_version_swapped_in", Fields(), fresh, "manifest: signature does not match the manifest",
         [](const std::string &t) {
             // The result is still a well-formed manifest, so only the signature can give the
             // change away. The whitespace row above goes further: its parsed content is
             // identical, which shows that the signature covers the bytes and not the meaning.
             json j = json::parse(t);
             j["version"] = "9.0.0";
             return j.dump();
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string signedText = c.fields.dump();
        const std::string sig = keys.Sign(signedText, keys.RsaKey());
        // Guards against a failed openssl run, which would yield an empty signature and a refusal
        // for the wrong reason.
        ASSERT_FALSE(sig.empty());
        // The alteration comes after signing, so the signature still belongs to signedText while
        // the device is handed different bytes.
        const std::string sent = c.alter ? c.alter(signedText) : signedText;
        auto verdict = Judge(sent, sig, keys.RsaPub(), c.target, package);
        if (c.error.empty()) {
            // gtest evaluates the streamed message only when the expectation fails, so error() is
            // not read on an accepted verdict.
            EXPECT_TRUE(verdict) << verdict.error().message;
        } else {
            // Must be fatal: the next line reads error(), which is valid only when the verdict is
            // a refusal.
            ASSERT_FALSE(verdict);
            EXPECT_NE(verdict.error().message.find(c.error), std::string::npos) << verdict.error().message;
        }
    }
}

TEST_F(ManifestTest, SignaturesOfEitherKeyKindAndTheirFailures) {
    const std::string text = Fields().dump();
    const ManifestTarget target{"hvac", kMac, kNow, std::nullopt};
    // Sign() runs the same command for both kinds of key; the key file alone decides whether the
    // signature is RSA or EC. The RSA success is covered by the test above.
    EXPECT_TRUE(Judge(text, keys.Sign(text, keys.EcKey()), keys.EcPub(), target, package));
    struct Case {
        const char *name;
        std::string signature, publicKey, error;
    };
    // The signatures are all made while this list is built, before the loop starts.
    // "of_other_bytes" signs the text plus one space, the smallest difference, and
    // "key_file_not_a_key" points at the package, which exists and can be read but holds no PEM.
    for (const auto &c : std::vector<Case>{
             {"none", "", keys.RsaPub(), "manifest: the command carries no signature"},
             {"not_base64", "!!!", keys.RsaPub(), "manifest: signature is not base64"},
             {"of_other_bytes", keys.Sign(text + " ", keys.RsaKey()), keys.RsaPub(),
              "manifest: signature does not match the manifest"},
             {"by_another_key", keys.Sign(text, keys.OtherKey()), keys.EcPub(),
              "manifest: signature does not match the manifest"},
             {"rsa_signature_for_an_ec_key", keys.Sign(text, keys.RsaKey()), keys.EcPub(),
              "manifest: signature does not match the manifest"},
             {"key_file_missing", keys.Sign(text, keys.RsaKey()), dir / "none.pub",
              "manifest: open " + (dir / "none.pub") + ": No such file or directory"},
             {"key_file_not_a_key", keys.Sign(text, keys.RsaKey()), package, "holds no PEM public key"},
         }) {
        SCOPED_TRACE(c.name);
        auto verdict = Judge(text, c.signature, c.publicKey, target, package);
        ASSERT_FALSE(verdict);
        EXPECT_NE(verdict.error().message.find(c.error), std::string::npos) << verdict.error().message;
    }
}

TEST_F(ManifestTest, SignedTextThatIsNotAManifestIsRefused) {
    const std::string good = Fields().dump();
    // valueJson is JSON source rather than a plain string, so a row can pick the type as well as
    // the value: 2 becomes a number and "2.x" with its quotes a string. A key missing from
    // Fields(), such as notAfter, is added.
    auto replace = [&](const std::string &key, const std::string &valueJson) {
        json j = Fields();
        j[key] = json::parse(valueJson);
        return j.dump();
    };
    struct Case {
        std::string text, error;
    };
    // The row with two versions is written by hand because a json object cannot hold the same key
    // twice. It has to be refused, since readers could disagree on whether 1 or 9 counts.
    for (const auto &c : std::vector<Case>{
             {"[1,2]", "manifest: not a JSON object"},
             {good + "x", "manifest: not JSON"},
             {R"({"sha256":")" + sha + R"(","softwareType":"hvac","version":"1","version":"9"})",
              "manifest: key \"version\" given twice"},
             {json{{"sha256", sha}, {"softwareType", "hvac"}}.dump(), "\"version\" must be a string"},
             {replace("version", R"("2.x")"),
              "\"version\" must be a dotted number such as 2.10.3, not \"2.x\""},
             {replace("version", R"("2..1")"), "\"version\" must be a dotted number"},
             {replace("version", R"("1234567890")"), "\"version\" must be a dotted number"},
             {replace("version", "2"), "\"version\" must be a string"},
             {replace("sha256", R"("abc")"), "\"sha256\" must be 64 hex digits"},
             {replace("softwareType", "null"), "\"softwareType\" must be a string"},
             {replace("notAfter", "1.5"), "\"notAfter\" must be a whole number"},
             {replace("notAfter", R"("1800000000")"), "\"notAfter\" must be a whole number"},
             {replace("size", "-1"), "\"size\" must be a whole number of bytes"},
             {replace("allowDowngrade", R"("yes")"), "\"allowDowngrade\" must be true or false"},
             {replace("devices", R"("AA:BB:CC:DD:EE:01")"), "\"devices\" must be a list of MAC addresses"},
             {replace("devices", R"(["AA-BB-CC-DD-EE-01"])"), "\"devices\" must be a list of MAC addresses"},
         }) {
        SCOPED_TRACE(c.text);
        // Each text is signed correctly, even the ones that are not JSON, so the refusal has to
        // come from the form of the manifest and not from its signature.
        auto m = OpenManifest(c.text, keys.Sign(c.text, keys.RsaKey()), keys.RsaPub());
        ASSERT_FALSE(m);
        EXPECT_NE(m.error().message.find(c.error), std::string::npos) << m.error().message;
    }
    // Unknown keys are left for later versions of the format; "size" is kept
    // for the download.
    json j = Fields();
    j["comment"] = "rollout 7";
    j["size"] = 16;
    // Calls the parser directly, with no signature involved, because only the parsed fields matter
    // here.
    auto m = ParseManifest(j.dump());
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->size, 16);
    EXPECT_EQ(m->sha256, sha);
    // An absent allowDowngrade reads as false, so going back to an older version needs an explicit
    // true.
    EXPECT_FALSE(m->allowDowngrade);
    // An absent list is left unset, which differs from an empty list: unset places no limit on
    // devices, empty matches none.
    EXPECT_FALSE(m->devices);
}

TEST(Versions, CompareNumericallyComponentByComponent) {
    struct Case {
        const char *a, *b;
        int order;
    };
    for (auto c : {Case{"2.10.3", "2.9.99", 1}, Case{"2.1", "2.1.0", 0}, Case{"2.1.0.1", "2.1", 1},
                   Case{"02.1", "2.1", 0}, Case{"1", "10", -1}, Case{"999999999", "1.0", 1},
                   Case{"0.0.1", "0.0.0", 1}}) {
        EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign; rows with order 0 must stay 0 both ways.
        EXPECT_EQ(CompareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
    // Every component needs at least one digit and nothing but digits, which rules out empty
    // parts, prefixes, suffixes and spaces. The last entry is refused for its ten digits, while a
    // component of nine is compared above.
    for (const char *bad : {"", ".", "1.", ".1", "1..2", "v1", "1.2-rc1", " 1", "1234567890"}) {
        EXPECT_FALSE(IsVersion(bad)) << bad;
    }
}

TEST(InstalledVersions, KeptPerTypeAndNeverTakenAsAbsentWhenUnreadable) {
    testing::LogCapture sink;
    testing::TempDir dir("vantor-installed");
    const std::string file = InstalledVersionsPath(dir.Path());
    EXPECT_EQ(file, dir / "installedVersions.json");

    // The answer has two layers: the outer one says whether the record could be read, the inner
    // one whether the type has a version. A missing file is a readable record with nothing in it.
    auto none = InstalledVersion(file, "hvac");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(RecordInstalledVersion(file, "hvac", "2.10.3"));
    ASSERT_TRUE(RecordInstalledVersion(file, "vantor", "1.4"));
    ASSERT_TRUE(RecordInstalledVersion(file, "hvac", "2.11"));
    // The second "hvac" entry replaced the first and left "vantor" alone.
    EXPECT_EQ(testing::ReadFile(file), R"({"hvac":"2.11","vantor":"1.4"})");
    EXPECT_EQ(InstalledVersion(file, "hvac").value(), "2.11");
    // The file reads well but has no such type, so value() succeeds and yields an empty optional.
    EXPECT_FALSE(InstalledVersion(file, "box").value());
    // Written through a temporary file renamed into place: nothing else is left.
    EXPECT_EQ(Shell("ls -A " + ShellQuote(dir.Path())).output, "installedVersions.json\n");

    // In order: an empty file, JSON cut short, a list instead of an object, a version that is a
    // number, and a string that is not a dotted number. An empty file is not treated like a
    // missing one.
    for (const char *content : {"", "{\"hvac\":", "[]", R"({"hvac":3})", R"({"hvac":"new"})"}) {
        SCOPED_TRACE(content);
        testing::WriteFile(file, content);
        // The outer result must fail here. Reporting "nothing installed" instead would switch off
        // the newer-than check and let an old manifest through.
        EXPECT_FALSE(InstalledVersion(file, "hvac"));
    }
    // The next install that gets past it (allowing a downgrade) starts it afresh.
    ASSERT_TRUE(RecordInstalledVersion(file, "hvac", "1.0"));
    EXPECT_EQ(InstalledVersion(file, "hvac").value(), "1.0");
}

// Accepts and drops whatever is published, which is enough to fill the publisher that
// CommandContext asks for.
class NoPublisher final : public Publisher {
public:
    Result Publish(const std::string &, const std::string &) override { return Ok(); }
};

// The upgrade's check step over the command as it arrives and the device's own
// record of what it installed.
class CheckStep : public ManifestTest {
protected:
    // The outer result is an error when the command is refused. On success the optional holds the
    // judged manifest, or is empty when no check was made. The type is passed separately and is
    // not taken from the payload.
    Expected<std::optional<Manifest>> Check(const std::string &payload, const std::string &type = "hvac") {
        return checkManifest(ctx, ReadCommand(payload), type);
    }
    // The manifest travels as a JSON string inside the command. The outer dump() escapes its
    // quotes and parsing restores them, so the device checks exactly the bytes that were signed.
    std::string Payload(const json &fields, const std::string &key) const {
        const std::string text = fields.dump();
        return json{{"messageId", "m"},
                    {"softwareType", "hvac"},
                    {"software", "http://x/p.zip"},
                    {"manifest", text},
                    {"signature", keys.Sign(text, key)}}
            .dump();
    }

    testing::LogCapture sink;
    // Declared before ctx because the initialiser of ctx uses it.
    NoPublisher publisher;
    // installDir leads to the fixture's own temporary directory, so each test starts without a
    // record of installed versions and can write one there itself.
    CommandContext ctx{
        .publisher = publisher,
        .shell = SystemShell(),
        .timestamp = [] { return std::string("1"); },
        .installDir = [this] { return dir.Path(); },
        .macAddress = [] { return std::string(kMac); },
        .ip = [] { return std::string("192.0.2.10"); },
        .setSoftwareType = [](const std::string &) {},
    };
};

TEST_F(CheckStep, WithAKeyASignedManifestIsRequiredAndJudgedAgainstTheRecord) {
    // The setting holds the path of the key file, not the key. It must be set before Check(),
    // since without it nothing is verified.
    ctx.upgradePublicKey.Set(keys.RsaPub());
    const std::string good = Payload(Fields(), keys.RsaKey());
    struct Case {
        const char *name;
        std::string payload, error;
    };
    // A null manifest counts as none. One sent as an object is refused even though its fields are
    // valid, because the signature is over exact text and an object has no single spelling. The
    // stranger's row offers an EC signature to the RSA key.
    for (const auto &c : std::vector<Case>{
             {"no_manifest", R"({"messageId":"m","softwareType":"hvac","software":"http://x/p.zip"})",
              "manifest: the command carries none (upgradePublicKey is set"},
             {"the_old_package_signature_alone",
              R"({"messageId":"m","softwareType":"hvac","software":"u","signature":"AAAA"})",
              "manifest: the command carries none"},
             {"null_manifest", R"({"softwareType":"hvac","manifest":null})",
              "manifest: the command carries none"},
             {"manifest_as_an_object",
              json{{"softwareType", "hvac"}, {"manifest", Fields()}, {"signature", "AAAA"}}.dump(),
              "manifest: must be a JSON string"},
             {"signed_by_a_stranger", Payload(Fields(), keys.OtherKey()), "signature does not match"},
         }) {
        SCOPED_TRACE(c.name);
        auto r = Check(c.payload);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
    auto accepted = Check(good);
    ASSERT_TRUE(accepted) << accepted.error().message;
    // The first assertion covers the outer result, this one the optional inside it: with a key
    // set, success must come with a manifest.
    ASSERT_TRUE(*accepted);
    EXPECT_EQ((*accepted)->version, "2.10.3");

    // Once installed, the same command is a replay; a newer one goes through,
    // and so does an older one that says it may.
    ASSERT_TRUE(RecordInstalledVersion(InstalledVersionsPath(dir.Path()), "hvac", (*accepted)->version));
    EXPECT_EQ(testing::ReadFile(dir / "installedVersions.json"), R"({"hvac":"2.10.3"})");
    // The payload is byte for byte the one accepted above; only the record has changed, and 2.10.3
    // is not newer than itself.
    auto replay = Check(good);
    ASSERT_FALSE(replay);
    EXPECT_NE(replay.error().message.find("not newer than 2.10.3"), std::string::npos);
    json newer = Fields();
    newer["version"] = "2.11";
    // The test does not record this version, so the record still says 2.10.3 for the checks that
    // follow.
    EXPECT_TRUE(Check(Payload(newer, keys.RsaKey())));
    json back = Fields();
    back["version"] = "2.0";
    // The permission is part of the signed text, so only the holder of the key can grant it.
    back["allowDowngrade"] = true;
    EXPECT_TRUE(Check(Payload(back, keys.RsaKey())));
    // The record is per type: a "vantor" package is judged against its own.
    json vantor = Fields();
    vantor["softwareType"] = "vantor";
    vantor["version"] = "1.0";
    // The record holds only "hvac" at 2.10.3. Version 1.0 would be refused against that entry, but
    // "vantor" has none of its own.
    EXPECT_TRUE(Check(Payload(vantor, keys.RsaKey()), "vantor"));

    // A record that cannot be read refuses all but a downgrade-allowing manifest.
    testing::WriteFile(dir / "installedVersions.json", "{broken");
    // The same manifest passed a few lines earlier, so the refusal comes from the damaged record
    // alone.
    auto unreadable = Check(Payload(newer, keys.RsaKey()));
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().message.find("manifest: cannot tell the installed version"),
              std::string::npos);
    // With allowDowngrade the installed version does not matter, which leaves a way to install
    // again when the record is damaged.
    EXPECT_TRUE(Check(Payload(back, keys.RsaKey())));
}

TEST_F(CheckStep, WithoutAKeyNothingIsCheckedAndNoManifestIsGivenBack) {
    // The explicit std::string conversions give all three elements one type, which a braced list
    // in a range-for needs. The payloads go from no manifest, through one that could not be
    // parsed, to one correctly signed.
    for (const std::string &payload :
         {std::string(R"({"softwareType":"hvac","software":"u"})"),
          std::string(R"({"softwareType":"hvac","manifest":"not even json","signature":"!!"})"),
          Payload(Fields(), keys.RsaKey())}) {
        auto r = Check(payload);
        ASSERT_TRUE(r) << payload;
        // Even the correctly signed manifest is not handed back: an empty optional tells the
        // caller that nothing was verified, so it cannot mistake the fields for checked ones.
        EXPECT_FALSE(*r) << payload;
    }
}

}  // namespace
}  // namespace vantor
