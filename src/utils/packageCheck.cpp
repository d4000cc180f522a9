/*
 * Decides whether an upgrade package may be installed, by digest and by signed manifest.
 * OpenManifest verifies the signature over the raw text and only then passes it to ParseManifest,
 * which checks the fields and brings them to one letter case. CheckManifestTarget compares the
 * resulting Manifest with the device and the command, and CheckManifestDigest compares it with the
 * downloaded file. The digest checks share FileSha256, which reads the file through StreamFile.
 * Later steps compare strings exactly and so rely on the case that ParseManifest set.
 */
#include "utils/packageCheck.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "utils/hex.hpp"
#include "utils/json.hpp"

namespace vantor {

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so fclose never receives the null of a
// failed fopen.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Feeds the file to `update` in fixed stretches.
template <typename Update>
Result StreamFile(const std::string &path, Update update) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        return SystemError("open " + path);
    }
    std::vector<unsigned char> buf(32768);
    while (true) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        // `update` sees a stretch before the stream is tested for errors, so after a failure the
        // caller must discard what it has gathered.
        if (n > 0 && !update(buf.data(), n)) {
            return MakeError(ErrorCode::Generic, "digest failed");
        }
        // A short read means end of file or an error, and only ferror tells them apart. A file of
        // 40000 bytes arrives as 32768 and 7232; one of exactly 65536 needs a third read that
        // returns 0.
        if (n < buf.size()) {
            if (std::ferror(f.get())) return SystemError("read " + path);
            break;
        }
    }
    return Ok();
}

// Whitespace is dropped first, so base64 wrapped over several lines is accepted. What remains must
// be whole groups of four characters, each standing for three bytes.
Expected<std::vector<unsigned char>> DecodeBase64(const std::string &text) {
    std::string clean;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
    }
    if (clean.empty() || clean.size() % 4 != 0) {
        return MakeError(ErrorCode::Generic, "signature is not base64");
    }
    std::vector<unsigned char> out(clean.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0) {
        return MakeError(ErrorCode::Generic, "signature is not base64");
    }
    // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are cut off here. A
    // 256-byte signature is 344 characters ending in "==": n is 258, pad is 2, and 256 bytes
    // remain. Left in place, the extra zeros would make the signature the wrong length.
    size_t pad = 0;
    if (clean.back() == '=') ++pad;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool IsHex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Accepts six pairs of hex digits in either case, with colons at indexes 2, 5, 8, 11 and 14. Other
// separators are refused.
bool IsMac(std::string_view s) {
    if (s.size() != 17) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool colon = i % 3 == 2;
        if (colon ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

std::unexpected<Error> ManifestError(const std::string &text) {
    return MakeError(ErrorCode::Generic, "manifest: " + text);
}

// A whole number as JSON writes one: no fraction, no exponent, and small enough
// that a double holds it exactly.
std::optional<std::int64_t> WholeNumber(const json::Value &v) {
    const double *d = v.AsNumber();
    // The null test must come first because the later conditions read through `d`. The bound also
    // keeps the cast below within the range of int64.
    if (d == nullptr || !v.IsIntegerLiteral() || std::fabs(*d) > 9007199254740992.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*d);
}

// Components without their leading zeros, so that numbers of any length compare
// by length first and then digit by digit.
std::vector<std::string_view> VersionParts(std::string_view v) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = v.find('.', start);
        std::string_view part =
            v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
        parts.push_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

Expected<std::string> FileSha256(const std::string &file) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return MakeError(ErrorCode::Generic, "digest unavailable");
    }
    auto streamed = StreamFile(
        file, [&](const unsigned char *p, size_t n) { return EVP_DigestUpdate(ctx.get(), p, n) == 1; });
    // A read error leaves the context holding the digest of only part of the file, so it is
    // dropped without being finalised.
    if (!streamed) {
        return std::unexpected(streamed.error());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex::Encode({md, len});
}

Result CheckPackageSha256(const std::string &file, const std::string &expectedHex) {
    // The comparison below is between strings, so the expected digest is lowered to match
    // FileSha256's form. Its shape is checked before the file is opened, which spares reading a
    // large package for a malformed command.
    const std::string want = Lower(expectedHex);
    if (!IsHex64(want)) {
        return MakeError(ErrorCode::Generic,
                         "sha256 check failed: \"" + expectedHex + "\" is not 64 hex digits");
    }
    auto got = FileSha256(file);
    if (!got) {
        return MakeError(ErrorCode::Generic, "sha256 check failed: " + got.error().message);
    }
    if (*got != want) {
        return MakeError(ErrorCode::Generic,
                         "sha256 check failed: package has " + *got + ", command names " + want);
    }
    return Ok();
}

Expected<Manifest> OpenManifest(std::string_view text, const std::string &signatureBase64,
                                const std::string &publicKeyFile) {
    // The checks run from the signature's presence through key and encoding to the verification
    // itself, and each failure returns at once, so no later step works with a missing key or
    // signature.
    if (signatureBase64.empty()) {
        return ManifestError("the command carries no signature");
    }
    File keyFile(std::fopen(publicKeyFile.c_str(), "r"));
    if (!keyFile) {
        return ManifestError(SystemError("open " + publicKeyFile).error().message);
    }
    Pkey key(PEM_read_PUBKEY(keyFile.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return ManifestError(publicKeyFile + " holds no PEM public key");
    }
    auto sig = DecodeBase64(signatureBase64);
    if (!sig) {
        return ManifestError(sig.error().message);
    }
    MdCtx ctx(EVP_MD_CTX_new());
    // The digest is fixed to SHA-256 here and not taken from the manifest or the command. Keys
    // that do not work with a separate digest, such as Ed25519, fail at this call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        return ManifestError("key type not supported");
    }
    // The bytes as they came: nothing is read out of them before they are known
    // to be the signer's, and no re-encoding can make other bytes pass.
    if (EVP_DigestVerifyUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestVerifyFinal(ctx.get(), sig->data(), sig->size()) != 1) {
        // EVP_DigestVerifyFinal returns 0 for a mismatch and can return a negative value for other
        // failures, so only exactly 1 counts as verified.
        return ManifestError("signature does not match the manifest");
    }
    return ParseManifest(text);
}

Expected<Manifest> ParseManifest(std::string_view text) {
    auto doc = json::ParseWhole(text);
    if (!doc) {
        return ManifestError("not JSON: " + doc.error().message);
    }
    const json::Object *object = doc->AsObject();
    if (object == nullptr) {
        return ManifestError("not a JSON object");
    }
    // Readers that keep the first or the last of two equal keys would see
    // different manifests in the same signed bytes.
    std::set<std::string_view> seen;
    for (const auto &member : object->members) {
        if (!seen.insert(member.key).second) {
            return ManifestError("key \"" + member.key + "\" given twice");
        }
    }
    Manifest m;
    auto string = [&](const char *key, std::string &field) -> Result {
        const json::Value *v = object->Find(key);
        if (v == nullptr || v->AsString() == nullptr) {
            return ManifestError(std::string("\"") + key + "\" must be a string");
        }
        field = *v->AsString();
        return Ok();
    };
    // All three fields are read before the loop looks at any result. If several are bad, the error
    // names the first in this order.
    for (auto r :
         {string("sha256", m.sha256), string("softwareType", m.softwareType), string("version", m.version)}) {
        if (!r) return std::unexpected(r.error());
    }
    if (!IsHex64(m.sha256)) {
        return ManifestError("\"sha256\" must be 64 hex digits");
    }
    m.sha256 = Lower(m.sha256);
    if (!IsVersion(m.version)) {
        return ManifestError("\"version\" must be a dotted number such as 2.10.3, not \"" + m.version + "\"");
    }
    if (const json::Value *v = object->Find("notAfter")) {
        // A value that is present but unusable is an error. Treating it as absent would turn a
        // mistyped expiry into a manifest that never expires.
        m.notAfter = WholeNumber(*v);
        if (!m.notAfter) {
            return ManifestError("\"notAfter\" must be a whole number of Unix seconds");
        }
    }
    if (const json::Value *v = object->Find("size")) {
        m.size = WholeNumber(*v);
        if (!m.size || *m.size < 0) {
            return ManifestError("\"size\" must be a whole number of bytes");
        }
    }
    if (const json::Value *v = object->Find("allowDowngrade")) {
        if (v->AsBool() == nullptr) {
            return ManifestError("\"allowDowngrade\" must be true or false");
        }
        m.allowDowngrade = *v->AsBool();
    }
    if (const json::Value *v = object->Find("devices")) {
        const json::Array *list = v->AsArray();
        if (list == nullptr) {
            return ManifestError("\"devices\" must be a list of MAC addresses");
        }
        // Creating the list before filling it keeps an empty "devices" apart from a missing one:
        // an empty list matches no device, a missing one allows any.
        m.devices.emplace();
        for (const auto &item : *list) {
            const std::string *mac = item.AsString();
            if (mac == nullptr || !IsMac(*mac)) {
                return ManifestError("\"devices\" must be a list of MAC addresses");
            }
            // Upper case matches the form CheckManifestTarget gives the device's own address.
            m.devices->push_back(Upper(*mac));
        }
    }
    return m;
}

// `digits` counts the current component and restarts at each dot. That refuses an empty text,
// ".1", "1..2" and, through the final test, "1.". A tenth digit in one component is refused as
// well.
bool IsVersion(std::string_view version) {
    size_t digits = 0;
    for (char c : version) {
        if (c == '.') {
            if (digits == 0) return false;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 9) return false;
        } else {
            return false;
        }
    }
    return digits > 0;
}

int CompareVersions(std::string_view a, std::string_view b) {
    auto pa = VersionParts(a);
    auto pb = VersionParts(b);
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        std::string_view x = i < pa.size() ? pa[i] : "0";
        std::string_view y = i < pb.size() ? pb[i] : "0";
        // With leading zeros gone, the longer number is the larger, so 2.10 beats 2.9 because "10"
        // has two digits. Equal lengths compare as text, which for digits is numeric order. No
        // conversion takes place, so nothing can overflow.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

Result CheckManifestTarget(const Manifest &manifest, const ManifestTarget &target) {
    if (manifest.softwareType != target.softwareType) {
        return ManifestError("softwareType \"" + manifest.softwareType +
                             "\" does not match the command's \"" + target.softwareType + "\"");
    }
    if (manifest.devices) {
        const std::string mac = Upper(target.macAddress);
        bool listed = false;
        for (const auto &d : *manifest.devices) listed = listed || d == mac;
        if (!listed) {
            return ManifestError("not for this device (" + mac + ")");
        }
    }
    // The manifest still holds in the second named by notAfter: with notAfter 1000, a clock at
    // 1000 passes and 1001 is refused. Without `now` the expiry is not judged.
    if (manifest.notAfter && target.now && *target.now > *manifest.notAfter) {
        return ManifestError("expired (notAfter " + std::to_string(*manifest.notAfter) + ", now " +
                             std::to_string(*target.now) + ")");
    }
    // Equality is refused too, so reinstalling 2.1 over 2.1.0 needs allowDowngrade. With no
    // recorded version there is nothing to compare, and the manifest passes.
    if (!manifest.allowDowngrade && target.installedVersion &&
        CompareVersions(manifest.version, *target.installedVersion) <= 0) {
        return ManifestError("version " + manifest.version + " is not newer than " +
                             *target.installedVersion + ", installed for " + manifest.softwareType +
                             " (allowDowngrade is not set)");
    }
    return Ok();
}

Result CheckManifestDigest(const std::string &file, const Manifest &manifest) {
    auto got = FileSha256(file);
    if (!got) {
        return ManifestError("package sha256: " + got.error().message);
    }
    // An exact string comparison is enough because ParseManifest lowered the manifest's digest. A
    // Manifest filled in by hand must keep to lower case.
    if (*got != manifest.sha256) {
        return ManifestError("package sha256 does not match (package has " + *got + ", manifest names " +
                             manifest.sha256 + ")");
    }
    return Ok();
}

}  // namespace vantor
