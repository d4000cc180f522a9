// The JSON reader on arbitrary bytes: both extents, the generic map and the text
// form of values; whatever reads must write, and what is written must read back
// and write again to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace {

void Fail(const char *what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
    std::abort();
}

void RoundTrip(const vantor::json::Value &value) {
    using namespace vantor::json;
    auto once = Encode(value);
    if (!once) Fail("a value that was read could not be written", once.error().message, "");
    auto back = ParseWhole(*once);
    if (!back) Fail("written JSON does not read back", *once, back.error().message);
    auto twice = Encode(*back);
    if (!twice) Fail("a value read back could not be written", *once, twice.error().message);
    if (*once != *twice) Fail("read, write, read, write is not stable", *once, *twice);
    (void)ToText(&value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace vantor::json;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    auto whole = ParseWhole(text);
    auto first = ParseFirst(text);
    // A whole payload that reads is also its own first value.
    if (whole && !first) Fail("whole reads but first does not", text, first.error().message);
    if (whole) RoundTrip(*whole);
    if (first) RoundTrip(*first);
    (void)ParseMap(text, Extent::Whole);
    if (auto m = ParseMap(text, Extent::First)) {
        auto written = Encode(*m);
        if (!written) Fail("a map that was read could not be written", text, written.error().message);
        auto again = ParseMap(*written, Extent::Whole);
        if (!again) Fail("a written map does not read back", *written, again.error().message);
    }
    return 0;
}
