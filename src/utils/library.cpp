#include "utils/library.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <span>

#include "logger/logger.hpp"
#include "utils/hex.hpp"

namespace vantor {

namespace {

// One-shot digest into `out`, whose size is the digest's. A digest can only fail
// when the crypto library refuses the algorithm (a FIPS-only build refusing MD5);
// the caller then gets zero bytes, which no platform will accept, and the log says why.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD *md, const char *name, std::string_view src) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(src.data(), src.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
        char reason[256] = "unknown error";
        if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
        ERR_clear_error();
        log::Error(name, " digest failured, exception->", static_cast<const char *>(reason));
        out.fill(0);
    }
    return out;
}

}  // namespace

std::array<std::uint8_t, 32> SHA256Encrypt(std::string_view src) {
    return digest<32>(EVP_sha256(), "sha256", src);
}

std::string SHA256EncryptString(std::string_view src) {
    return hex::Encode(SHA256Encrypt(src));
}

std::string MD5Hex(std::string_view src) {
    return hex::Encode(digest<16>(EVP_md5(), "md5", src));
}

std::string MqttPassword(std::string_view secret, std::string_view ts, std::string_view salt) {
    std::string joined = SHA256EncryptString(secret);
    joined += ts;
    joined += salt;
    return MD5Hex(joined);
}

}  // namespace vantor
