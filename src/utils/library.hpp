// Digests for the broker credentials: the per-device secret enters the password
// through its SHA-256, the password itself is an MD5 in hex.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor {

// SHA-256 of the bytes of `src`.
std::array<std::uint8_t, 32> SHA256Encrypt(std::string_view src);
// The same as 64 lower-case hex digits.
std::string SHA256EncryptString(std::string_view src);
// MD5 of the bytes of `src` as 32 lower-case hex digits.
std::string MD5Hex(std::string_view src);

// The broker password: MD5Hex(SHA256EncryptString(secret) + ts + salt). `salt` is
// the 8-character value agreed with the platform.
std::string MqttPassword(std::string_view secret, std::string_view ts, std::string_view salt);

}  // namespace vantor
