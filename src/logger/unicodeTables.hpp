// The printable-character table behind log value quoting; its data is generated
// by tools/gen-unicode-table into unicodeTables.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor::log::detail {

struct PrintRange16 {
    std::uint16_t lo;
    std::uint16_t hi;
};

struct PrintRange32 {
    std::uint32_t lo;
    std::uint32_t hi;
};

// Code points U+0000..U+FFFF.
extern const PrintRange16 kPrintRanges16[];
extern const std::size_t kPrintRanges16Count;
// Code points above U+FFFF.
extern const PrintRange32 kPrintRanges32[];
extern const std::size_t kPrintRanges32Count;

}  // namespace vantor::log::detail
