#include "utils/packageCheck.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "utils/hex.hpp"

namespace vantor {

namespace {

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
        if (n > 0 && !update(buf.data(), n)) {
            return MakeError(ErrorCode::Generic, "digest failed");
        }
        if (n < buf.size()) {
            if (std::ferror(f.get())) return SystemError("read " + path);
            break;
        }
    }
    return Ok();
}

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
    size_t pad = 0;
    if (clean.back() == '=') ++pad;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace

Result CheckPackageSha256(const std::string &file, const std::string &expectedHex) {
    std::string want;
    for (char c : expectedHex) want += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool wellFormed = want.size() == 64;
    for (char c : want) wellFormed = wellFormed && std::isxdigit(static_cast<unsigned char>(c));
    if (!wellFormed) {
        return MakeError(ErrorCode::Generic,
                         "sha256 check failed: \"" + expectedHex + "\" is not 64 hex digits");
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return MakeError(ErrorCode::Generic, "sha256 check failed: digest unavailable");
    }
    auto streamed = StreamFile(
        file, [&](const unsigned char *p, size_t n) { return EVP_DigestUpdate(ctx.get(), p, n) == 1; });
    if (!streamed) {
        return MakeError(ErrorCode::Generic, "sha256 check failed: " + streamed.error().message);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string got = hex::Encode({md, len});
    if (got != want) {
        return MakeError(ErrorCode::Generic,
                         "sha256 check failed: package has " + got + ", command names " + want);
    }
    return Ok();
}

Result CheckPackageSignature(const std::string &file, const std::string &signatureBase64,
                             const std::string &publicKeyFile) {
    if (signatureBase64.empty()) {
        return MakeError(ErrorCode::Generic, "signature check failed: the command carries no signature");
    }
    File keyFile(std::fopen(publicKeyFile.c_str(), "r"));
    if (!keyFile) {
        return MakeError(ErrorCode::Generic,
                         "signature check failed: " + SystemError("open " + publicKeyFile).error().message);
    }
    Pkey key(PEM_read_PUBKEY(keyFile.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return MakeError(ErrorCode::Generic,
                         "signature check failed: " + publicKeyFile + " holds no PEM public key");
    }
    auto sig = DecodeBase64(signatureBase64);
    if (!sig) {
        return MakeError(ErrorCode::Generic, "signature check failed: " + sig.error().message);
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        return MakeError(ErrorCode::Generic, "signature check failed: key type not supported");
    }
    auto streamed = StreamFile(
        file, [&](const unsigned char *p, size_t n) { return EVP_DigestVerifyUpdate(ctx.get(), p, n) == 1; });
    if (!streamed) {
        return MakeError(ErrorCode::Generic, "signature check failed: " + streamed.error().message);
    }
    if (EVP_DigestVerifyFinal(ctx.get(), sig->data(), sig->size()) != 1) {
        return MakeError(ErrorCode::Generic,
                         "signature check failed: the signature does not match the package");
    }
    return Ok();
}

}  // namespace vantor
