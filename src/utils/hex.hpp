// Lower-case hexadecimal digits: digests, hardware addresses and the escapes of
// the log and of JSON text. Header-only, so the logger can use it without
// depending on anything that logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vantor::hex {

inline constexpr char kDigits[] = "0123456789abcdef";

// The low `digits` digits of `value`, most significant first, zeros included.
inline void AppendDigits(std::string &out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kDigits[(value >> shift) & 0xF];
    }
}

// Two digits per byte, with `separator` between bytes unless it is '\0'.
inline std::string Encode(std::span<const std::uint8_t> bytes, char separator = '\0') {
    std::string out;
    out.reserve(bytes.size() * (separator != '\0' ? 3 : 2));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && separator != '\0') {
            out += separator;
        }
        AppendDigits(out, bytes[i], 2);
    }
    return out;
}

}  // namespace vantor::hex
