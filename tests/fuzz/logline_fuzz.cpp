// The log line formatter: whatever the message, routine and file texts hold,
// the line is one line of valid UTF-8 ending in its only line break.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logger/logger.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace vantor;
    if (size < 6) return 0;
    // First byte: level; next four: line number and where the message ends.
    const auto level = static_cast<log::Level>(data[0] % 4);
    const std::uint32_t line = static_cast<std::uint32_t>(data[1]) << 8 | data[2];
    const std::string_view rest(reinterpret_cast<const char *>(data) + 5, size - 5);
    const std::size_t cut1 = rest.empty() ? 0 : (static_cast<std::size_t>(data[3]) * 257) % (rest.size() + 1);
    const std::size_t cut2 = cut1 + (rest.size() - cut1 == 0 ? 0 : data[4] % (rest.size() - cut1 + 1));
    const std::string_view msg = rest.substr(0, cut1);
    const std::string_view func = rest.substr(cut1, cut2 - cut1);
    const std::string_view file = rest.substr(cut2);

    const std::string out = log::FormatLine(level, msg, log::TimePoint{}, func, file, line);
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1 ||
        out.find('\r') != std::string::npos) {
        std::fprintf(stderr, "not one line: %s\n", out.c_str());
        std::abort();
    }
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t n = utf8::SequenceLength(out, i);
        if (n == 0) {
            std::fprintf(stderr, "invalid UTF-8 at byte %zu: %s\n", i, out.c_str());
            std::abort();
        }
        i += n;
    }
    std::string value;
    log::AppendValue(value, rest);
    if (value.find('\n') != std::string::npos) std::abort();
    return 0;
}
