// Writing: our own, because its bytes are what the platform and the
// configuration file see.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <system_error>

#include "utils/hex.hpp"
#include "utils/json.hpp"
#include "utils/utf8.hpp"

namespace vantor::json {

namespace {

// The shortest digits that read back as |d| (d finite, not zero) and the power
// of ten of the first digit: 2.5e-7 gives ("25", -7).
struct Decimal {
    // No point and no sign; the point belongs after the first digit, before scaling by the
    // exponent.
    std::string digits;
    int exponent{0};
};

// The sign is dropped, so callers write it themselves. 2.5e-7 prints as "2.5e-07": the point is
// skipped, and atoi reads "-07" as -7.
Decimal ShortestDigits(double d) {
    char buf[64];
    // Scientific form always carries exactly the shortest round-trip digits.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    Decimal out;
    if (ec != std::errc()) return out;
    std::string_view s(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = s.find('e');
    for (char c : s.substr(0, e)) {
        if (c != '.') out.digits += c;
    }
    out.exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
    return out;
}

// Places the decimal point in one of three ways. "5" with exponent -2 needs one zero after the
// point: 0.05. "15" with exponent 3 ends before the units, so two zeros pad it: 1500. "125" with
// exponent 1 is split after two digits: 12.5.
void AppendPlain(std::string &out, const Decimal &dec) {
    const int n = static_cast<int>(dec.digits.size());
    if (dec.exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-dec.exponent - 1), '0');
        out += dec.digits;
    } else if (dec.exponent + 1 >= n) {
        out += dec.digits;
        out.append(static_cast<std::size_t>(dec.exponent + 1 - n), '0');
    } else {
        out.append(dec.digits, 0, static_cast<std::size_t>(dec.exponent + 1));
        out += '.';
        out.append(dec.digits, static_cast<std::size_t>(dec.exponent + 1));
    }
}

void AppendExponent(std::string &out, const Decimal &dec) {
    out += dec.digits[0];
    if (dec.digits.size() > 1) {
        out += '.';
        out.append(dec.digits, 1);
    }
    out += 'e';
    out += dec.exponent < 0 ? '-' : '+';
    const int mag = std::abs(dec.exponent);
    // Positive exponents here are at least 21, so two digits come by themselves.
    out += std::to_string(mag);
}

void AppendUnicodeEscape(std::string &out, unsigned code) {
    out += "\\u";
    hex::AppendDigits(out, code, 4);
}

// Appends as it goes, so on false `out` holds a broken-off text that must be thrown away, as both
// Encode functions do. Arrays and objects recurse, one call per level of nesting. A null matches
// none of the tests and falls through to the end.
bool Write(std::string &out, const Value &value) {
    if (const std::string *s = value.AsString()) {
        AppendString(out, *s);
        return true;
    }
    if (const double *d = value.AsNumber()) return AppendNumber(out, *d);
    if (const bool *b = value.AsBool()) {
        out += *b ? "true" : "false";
        return true;
    }
    if (const Array *array = value.AsArray()) {
        out += '[';
        bool first = true;
        for (const Value &item : *array) {
            if (!first) out += ',';
            first = false;
            if (!Write(out, item)) return false;
        }
        out += ']';
        return true;
    }
    if (const Object *object = value.AsObject()) {
        // Written as a map: one member per key (the last), keys in byte order.
        std::map<std::string_view, const Value *> sorted;
        // Later members overwrite earlier ones: {"b":1,"a":2,"b":3} is written {"a":2,"b":3}. The
        // map holds only views and pointers into the object, which must not change while they are
        // in use.
        for (const Member &m : object->members) sorted.insert_or_assign(m.key, &m.value);
        out += '{';
        bool first = true;
        for (const auto &[k, v] : sorted) {
            if (!first) out += ',';
            first = false;
            AppendString(out, k);
            out += ':';
            if (!Write(out, *v)) return false;
        }
        out += '}';
        return true;
    }
    out += "null";
    return true;
}

// Only reached for a non-finite number somewhere in the value.
Error UnsupportedNumber() {
    return Error(ErrorCode::Json, "unsupported value: NaN or infinite number");
}

}  // namespace

// Adds to whatever `out` already holds. ASCII goes byte by byte through the switch, the rest by
// whole UTF-8 sequences, copied unchanged apart from two line separators. Malformed text does not
// make it fail.
void AppendString(std::string &out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                // Escaped so the text can sit inside HTML unharmed.
                case '<':
                case '>':
                case '&':
                    AppendUnicodeEscape(out, b);
                    break;
                default:
                    if (b < 0x20) {
                        AppendUnicodeEscape(out, b);
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8::SequenceLength(text, i);
        // No valid sequence starts here: U+FFFD stands in for this one byte and reading resumes at
        // the next, so good text after a bad byte is kept.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript source.
        if (n == 3 && b == 0xE2 && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            AppendUnicodeEscape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    out += '"';
}

bool AppendNumber(std::string &out, double d) {
    if (!std::isfinite(d)) return false;
    // signbit rather than d < 0, so negative zero is written as -0.
    if (std::signbit(d)) out += '-';
    if (d == 0) {
        out += '0';
        return true;
    }
    const Decimal dec = ShortestDigits(d);
    const double mag = std::fabs(d);
    // The lower bound itself is plain, the upper is not: 1e-6 gives 0.000001 and 1e21 gives 1e+21.
    if (mag < 1e-6 || mag >= 1e21) {
        AppendExponent(out, dec);
    } else {
        AppendPlain(out, dec);
    }
    return true;
}

// Uses the same digits as AppendNumber but without the exponent form: 2.5e-7 becomes 0.00000025,
// six zeros after the point and then 25.
std::string FormatPlain(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    std::string out;
    if (std::signbit(d)) out += '-';
    if (d == 0) {
        out += '0';
        return out;
    }
    AppendPlain(out, ShortestDigits(d));
    return out;
}

Expected<std::string> Encode(const Value &value) {
    std::string out;
    if (!Write(out, value)) return std::unexpected(UnsupportedNumber());
    return out;
}

Expected<std::string> Encode(const Map &map) {
    std::string out = "{";
    bool first = true;
    for (const auto &[k, v] : map) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k);
        out += ':';
        if (!Write(out, v)) return std::unexpected(UnsupportedNumber());
    }
    out += '}';
    return out;
}

// Only a null at the top becomes empty. Inside an array it is written out and strings are quoted,
// so ["a",null] stays ["a",null], while "a" alone gives a without quotes.
std::string ToText(const Value *value) {
    if (value == nullptr) return "";
    switch (value->kind()) {
        case Kind::Null:
            return "";
        case Kind::String:
            return *value->AsString();
        case Kind::Number:
            return FormatPlain(*value->AsNumber());
        case Kind::Boolean:
            return *value->AsBool() ? "true" : "false";
        case Kind::Array:
        case Kind::Object: {
            auto text = Encode(*value);
            return text ? *text : std::string();
        }
    }
    return "";
}

// Written from the integer itself, not through a double, so values above 2^53 such as
// 9007199254740993 keep every digit.
ObjectWriter &ObjectWriter::Int(std::string_view k, std::int64_t value) {
    key(k);
    out_ += std::to_string(value);
    return *this;
}

ObjectWriter &ObjectWriter::Text(std::string_view k, std::string_view value) {
    key(k);
    AppendString(out_, value);
    return *this;
}

ObjectWriter &ObjectWriter::Bool(std::string_view k, bool value) {
    key(k);
    out_ += value ? "true" : "false";
    return *this;
}

// Must run before each value, since it also writes the comma after the previous member. Keys are
// not checked for duplicates: one added twice is written twice.
void ObjectWriter::key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendString(out_, k);
    out_ += ':';
}

// Closes the brace opened by the constructor; with no members added the result is {}.
std::string ObjectWriter::Finish() {
    out_ += '}';
    return std::move(out_);
}

}  // namespace vantor::json
