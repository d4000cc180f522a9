// The text of a log line: key=value fields, the value quoting, the time, and the
// caller's func and file fields.
#include <algorithm>
#include <array>
#include <vector>

#include "logger/localTime.hpp"
#include "logger/logger.hpp"
#include "logger/unicodeTables.hpp"
#include "utils/hex.hpp"
#include "utils/utf8.hpp"

namespace vantor::log {

namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

bool IsBareChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool NeedsQuoting(std::string_view value) {
    return !std::all_of(value.begin(), value.end(),
                        [](char c) { return IsBareChar(static_cast<unsigned char>(c)); });
}

// Appends the quoted form of one decoded character (`raw` its bytes).
void AppendEscaped(std::string &out, const utf8::Decoded &d, std::string_view raw) {
    if (!d.valid) {
        out += "\\x";
        hex::AppendDigits(out, static_cast<unsigned char>(raw[0]), 2);
        return;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (IsPrint(r)) {
        out += raw;
        return;
    }
    switch (r) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (r < 0x20 || r == 0x7F) {
        out += "\\x";
        hex::AppendDigits(out, r, 2);
    } else if (r > 0xFFFF) {
        out += "\\U";
        hex::AppendDigits(out, r, 8);
    } else {
        out += "\\u";
        hex::AppendDigits(out, r, 4);
    }
}

// How many bytes AppendEscaped writes for one decoded character.
std::size_t EscapedWidth(const utf8::Decoded &d) {
    if (!d.valid) {
        return 4;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
        return 2;
    }
    if (IsPrint(r)) {
        return d.width;
    }
    switch (r) {
        case '\a':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
        case '\v':
            return 2;
        default:
            break;
    }
    if (r < 0x20 || r == 0x7F) {
        return 4;
    }
    return r > 0xFFFF ? 10 : 6;
}

void AppendQuoted(std::string &out, std::string_view value) {
    out += '"';
    while (!value.empty()) {
        utf8::Decoded d = utf8::Decode(value);
        AppendEscaped(out, d, value.substr(0, d.width));
        value.remove_prefix(d.width);
    }
    out += '"';
}

void AppendField(std::string &out, std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    AppendValue(out, value);
}

// Skips an operator's symbol ("operator==", "operator()", "operator bool") so that
// its characters are not taken for brackets or separators. Gives the index of the
// parameter list's '(' (or the end).
std::size_t SkipOperatorName(std::string_view s, std::size_t at) {
    std::size_t j = at + 8;  // "operator"
    if (s.substr(j, 2) == "()") {
        j += 2;
    }
    while (j < s.size() && s[j] != '(') {
        ++j;
    }
    return j;
}

bool IsIdentChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsOperatorAt(std::string_view s, std::size_t i) {
    return s.substr(i, 8) == "operator" && (i == 0 || !IsIdentChar(s[i - 1])) &&
           (i + 8 >= s.size() || !IsIdentChar(s[i + 8]));
}

// The name of one "::"-separated part of a signature, or empty to leave it out.
std::string ComponentName(std::string_view part, bool last) {
    if (part.starts_with("<lambda")) {
        return "func";
    }
    if (part.starts_with('<') || part.starts_with('{') || part.starts_with('(')) {
        return {};  // {anonymous}, (anonymous namespace), <unnamed struct>
    }
    if (IsOperatorAt(part, 0)) {
        return "operator";
    }
    bool destructor = part.starts_with('~');
    if (destructor) {
        part.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < part.size() && IsIdentChar(part[n])) {
        ++n;
    }
    std::string name(part.substr(0, n));
    if (name.empty()) {
        return {};
    }
    if (destructor) {
        return name + "_dtor";
    }
    if (!last && (name == "vantor" || name == "log")) {
        return {};
    }
    return name;
}

}  // namespace

std::string_view LevelName(Level level) {
    auto i = static_cast<std::size_t>(level);
    return i < kLevelNames.size() ? kLevelNames[i] : std::string_view("unknown");
}

bool IsPrint(char32_t c) {
    if (c < 0x80) {
        return c >= 0x20 && c < 0x7F;
    }
    if (c <= 0xFFFF) {
        const auto *begin = detail::kPrintRanges16;
        const auto *end = begin + detail::kPrintRanges16Count;
        auto it = std::lower_bound(begin, end, c,
                                   [](const detail::PrintRange16 &r, char32_t v) { return r.hi < v; });
        return it != end && it->lo <= c;
    }
    const auto *begin = detail::kPrintRanges32;
    const auto *end = begin + detail::kPrintRanges32Count;
    auto it =
        std::lower_bound(begin, end, c, [](const detail::PrintRange32 &r, char32_t v) { return r.hi < v; });
    return it != end && it->lo <= c;
}

void AppendValue(std::string &out, std::string_view value) {
    if (NeedsQuoting(value)) {
        AppendQuoted(out, value);
    } else {
        out += value;
    }
}

std::string Excerpt(std::string_view text, std::size_t budget) {
    // Measured on the escaped form, which is what reaches the file: a byte
    // that the log escapes takes up to four.
    std::size_t written = 0;
    std::size_t cut = 0;
    while (cut < text.size()) {
        utf8::Decoded d = utf8::Decode(text.substr(cut));
        std::size_t width = EscapedWidth(d);
        if (written + width > budget) {
            std::string out(text.substr(0, cut));
            out += "… (";
            out += std::to_string(text.size());
            out += " bytes)";
            return out;
        }
        written += width;
        cut += d.width;
    }
    return std::string(text);
}

std::string FormatTime(TimePoint now, std::chrono::seconds utcOffset) {
    std::int64_t offset = utcOffset.count();
    detail::CivilTime t = detail::ToCivil(detail::UnixSeconds(now) + offset);
    std::string out;
    out.reserve(25);
    detail::AppendPadded(out, t.year, 4);
    out += '-';
    detail::AppendPadded(out, t.month, 2);
    out += '-';
    detail::AppendPadded(out, t.day, 2);
    out += 'T';
    detail::AppendPadded(out, t.hour, 2);
    out += ':';
    detail::AppendPadded(out, t.minute, 2);
    out += ':';
    detail::AppendPadded(out, t.second, 2);
    // RFC 3339 has no room for seconds in the offset; historic zones that have them
    // are cut to the minute.
    std::int64_t minutes = offset / 60;
    if (minutes == 0) {
        out += 'Z';
        return out;
    }
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) {
        minutes = -minutes;
    }
    detail::AppendPadded(out, minutes / 60, 2);
    out += ':';
    detail::AppendPadded(out, minutes % 60, 2);
    return out;
}

std::string FormatTime(TimePoint now) {
    return FormatTime(now, detail::LocalOffset(detail::UnixSeconds(now)));
}

std::string PackagePath(std::string_view file) {
    // The sources' root is the last "src" directory in the path, whether the path
    // was recorded relative to the project or in full.
    std::string_view rel = file;
    for (std::size_t at = file.rfind("src/"); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : file.rfind("src/", at - 1)) {
        if (at == 0 || file[at - 1] == '/') {
            rel = file.substr(at + 4);
            break;
        }
    }
    while (rel.starts_with('/')) {
        rel.remove_prefix(1);
    }
    auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) {
        return "main";
    }
    return "Vantor/" + std::string(rel.substr(0, slash));
}

std::string RoutineName(std::string_view signature) {
    // Template arguments of a template's instance come last, as " [with T = ...]".
    if (auto with = signature.find(" [with "); with != std::string_view::npos) {
        signature = signature.substr(0, with);
    }

    // The qualified name begins after the last space outside brackets that comes
    // before the parameter list: that space ends the return type and its qualifiers.
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        if (depth == 0 && IsOperatorAt(signature, i)) {
            i = SkipOperatorName(signature, i);
            break;
        }
        char c = signature[i];
        if (c == '(' && depth == 0) {
            // "void (* vantor::handler())(int)": the name sits inside the declarator.
            if (i + 1 < signature.size() && (signature[i + 1] == '*' || signature[i + 1] == '&')) {
                start = i + 2;
                continue;
            }
            break;
        }
        if (c == '<' || c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == '>' || c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ' ' && depth == 0) {
            start = i + 1;
        }
    }
    while (start < signature.size() && signature[start] == ' ') {
        ++start;
    }

    // Split the rest at "::" outside brackets; a part runs up to its parameters.
    std::vector<std::string_view> parts;
    std::string_view rest = signature.substr(start);
    std::size_t partBegin = 0;
    depth = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (depth == 0 && IsOperatorAt(rest, i)) {
            i = SkipOperatorName(rest, i);
            if (i >= rest.size()) {
                break;
            }
        }
        char c = rest[i];
        if (c == '<' || c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == '>' || c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < rest.size() && rest[i + 1] == ':') {
            parts.push_back(rest.substr(partBegin, i - partBegin));
            partBegin = i + 2;
            ++i;
        }
    }
    parts.push_back(rest.substr(partBegin));

    std::string name;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::string piece = ComponentName(parts[k], k + 1 == parts.size());
        if (piece.empty()) {
            continue;
        }
        if (!name.empty()) {
            name += '.';
        }
        name += piece;
    }
    return name.empty() ? std::string("unknown") : name;
}

std::string FormatLine(Level level, std::string_view msg, TimePoint now, std::string_view func,
                       std::string_view file, std::uint_least32_t line) {
    std::string out;
    out.reserve(96 + msg.size() + func.size() + file.size());
    AppendField(out, "time", FormatTime(now));
    out += ' ';
    AppendField(out, "level", LevelName(level));
    if (!msg.empty()) {
        out += ' ';
        AppendField(out, "msg", msg);
    }
    out += ' ';
    AppendField(out, "func", func);
    // The build maps the project root away from source paths, but a compile through
    // ccache with a base_dir is handed paths relative to the build directory
    // ("../src/main.cpp"), which the map does not match: the line names the file
    // from the project root all the same.
    while (file.starts_with("../") || file.starts_with("./")) {
        file.remove_prefix(file.find('/') + 1);
    }
    std::string position(file);
    position += ':';
    detail::AppendPadded(position, line, 1);
    out += ' ';
    AppendField(out, "file", position);
    out += '\n';
    return out;
}

std::string FormatLine(Level level, std::string_view msg, TimePoint now, const std::source_location &loc) {
    std::string func = PackagePath(loc.file_name());
    func += '.';
    func += RoutineName(loc.function_name());
    return FormatLine(level, msg, now, func, loc.file_name(), loc.line());
}

}  // namespace vantor::log
