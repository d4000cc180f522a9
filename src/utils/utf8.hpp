// UTF-8 decoding as the log and JSON text both judge it. Header-only, so the
// logger can use it without depending on anything that logs.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantor::utf8 {

// One decoded sequence. Anything that is not a well-formed, shortest-form
// encoding of a scalar value (overlong forms, surrogates, values past U+10FFFF,
// a cut-off sequence) counts as a single bad byte: width 1, not valid, U+FFFD.
struct Decoded {
    char32_t rune;
    std::size_t width;
    bool valid;
};

// The sequence at the start of `s`, which must not be empty.
inline Decoded Decode(std::string_view s) {
    constexpr Decoded kBad{0xFFFD, 1, false};
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    std::size_t width = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t rune = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
        rune = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        rune = b0 & 0x0Fu;
        if (b0 == 0xE0) {
            lo = 0xA0;  // shorter forms exist
        } else if (b0 == 0xED) {
            hi = 0x9F;  // surrogates
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        rune = b0 & 0x07u;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;  // beyond U+10FFFF
        }
    } else {
        return kBad;
    }
    if (s.size() < width) {
        return kBad;
    }
    for (std::size_t i = 1; i < width; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        unsigned char min = i == 1 ? lo : 0x80;
        unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            return kBad;
        }
        rune = (rune << 6) | (b & 0x3Fu);
    }
    return {rune, width, true};
}

// Length of the well-formed sequence starting at text[pos] (pos < text.size()),
// 0 when the byte there starts none.
inline std::size_t SequenceLength(std::string_view text, std::size_t pos) {
    Decoded d = Decode(text.substr(pos));
    return d.valid ? d.width : 0;
}

}  // namespace vantor::utf8
