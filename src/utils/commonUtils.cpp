/*
 * Converts values to text, leaving JSON and floating-point formatting to the json helpers.
 */
#include "utils/commonUtils.hpp"

namespace vantor {

std::string Strval(const json::Value *value) {
    return json::ToText(value);
}

std::string Strval(double value) {
    return json::FormatPlain(value);
}

std::string Strval(float value) {
    return json::FormatPlain(static_cast<double>(value));
}

std::string Strval(bool value) {
    return value ? "true" : "false";
}

// Copies the bytes unchanged, zero bytes included, without checking their encoding.
std::string Strval(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace vantor
