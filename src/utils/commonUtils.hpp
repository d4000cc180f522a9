// The value-to-text conversion `Strval`: configuration values and plain values as text.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace vantor {

// A configuration value as text: missing or null gives "", text itself, numbers
// in plain decimal (never an exponent), booleans, lists and maps as compact JSON.
std::string Strval(const json::Value *value);
inline std::string Strval(const json::Value &value) {
    return Strval(&value);
}
std::string Strval(double value);
// Single precision is widened first: 0.1f gives 0.10000000149011612.
std::string Strval(float value);
template <std::integral T>
requires(!std::same_as<T, bool>) std::string Strval(T value) {
    return std::to_string(value);
}
std::string Strval(bool value);
std::string Strval(std::span<const std::uint8_t> bytes);
inline std::string Strval(const std::string &text) {
    return text;
}
inline std::string Strval(const char *text) {
    return text;
}

}  // namespace vantor
