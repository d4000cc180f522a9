// Reading: nlohmann's SAX parser tokenises, and we build our own values so that
// objects keep their members in document order with duplicates.

#include "utils/json.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "utils/utf8.hpp"

namespace vantor::json {

std::string_view KindName(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::String:
            return "string";
        case Kind::Number:
            return "number";
        case Kind::Boolean:
            return "boolean";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// ---- Object / Value ----

const Value *Object::Find(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

Value *Object::Find(std::string_view key) {
    return const_cast<Value *>(static_cast<const Object *>(this)->Find(key));
}

std::vector<const Member *> Object::FindFolded(std::string_view key) const {
    std::vector<const Member *> found;
    for (const Member &m : members) {
        if (EqualFoldAscii(m.key, key)) found.push_back(&m);
    }
    return found;
}

void Object::Set(std::string key, Value value) {
    std::erase_if(members, [&](const Member &m) { return m.key == key; });
    members.push_back(Member{std::move(key), std::move(value)});
}

bool operator==(const Object &a, const Object &b) {
    return a.members == b.members;
}

Value::Value(const Value &other) = default;
Value::Value(Value &&other) noexcept = default;
Value &Value::operator=(const Value &other) = default;
Value &Value::operator=(Value &&other) noexcept = default;
Value::~Value() = default;

Value::Value(const Map &m) {
    Object o;
    o.members.reserve(m.size());
    for (const auto &[k, v] : m) o.members.push_back(Member{k, v});
    v_ = std::move(o);
}

Value Value::Number(double d, bool integerLiteral) {
    Value v(d);
    v.integerLiteral_ = integerLiteral;
    return v;
}

bool operator==(const Value &a, const Value &b) {
    return a.v_ == b.v_;
}

namespace {

// ---- reading ----

// How far the parser has read, in raw input bytes. The parser's SAX events do not
// say where a token lies, and two of them need it: its lexer takes a NUL byte
// between tokens for the end of the input, and it reads both "0" and "-0" as the
// integer 0.
struct ReadTrack {
    std::size_t lastRaw{0};  // raw offset of the byte last handed to the parser
    bool sawEnd{false};      // the parser asked past the last byte
};

// Feeds the parser the input with every ill-formed UTF-8 byte replaced by
// U+FFFD, so a stray Latin-1 byte in some text does not sink a whole command.
// It works one character at a time, so reading the first value still stops
// where that value ends.
class RepairedInput {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = char;

    RepairedInput() = default;
    RepairedInput(std::string_view text, std::size_t pos, ReadTrack *track)
        : text_(text), pos_(pos), track_(track) {
        classify();
    }

    char operator*() const {
        track_->lastRaw = pos_;
        return rep_ >= 0 ? kReplacement[rep_] : text_[pos_];
    }
    RepairedInput &operator++() {
        if (rep_ >= 0) {
            if (++rep_ == 3) {
                ++pos_;
                classify();
            }
        } else {
            ++pos_;
            if (--run_ == 0) classify();
        }
        return *this;
    }
    RepairedInput operator++(int) {
        RepairedInput old = *this;
        ++*this;
        return old;
    }
    // The parser compares only against the end, and only to read one more byte.
    friend bool operator==(const RepairedInput &a, const RepairedInput &b) {
        const bool same = a.pos_ == b.pos_ && a.rep_ == b.rep_;
        if (same && a.track_ != nullptr) a.track_->sawEnd = true;
        return same;
    }

private:
    static constexpr char kReplacement[3] = {'\xEF', '\xBF', '\xBD'};

    void classify() {
        rep_ = -1;
        run_ = 0;
        if (pos_ >= text_.size()) return;
        const std::size_t n = utf8::SequenceLength(text_, pos_);
        if (n == 0) {
            rep_ = 0;
        } else {
            run_ = n;
        }
    }

    std::string_view text_;
    std::size_t pos_{0};
    int rep_{-1};         // index into kReplacement while replacing a byte
    std::size_t run_{0};  // bytes left of the current well-formed sequence
    ReadTrack *track_{nullptr};
};

// Deep enough for any message we exchange; keeps the recursive writer and
// destructor off the end of the stack for hostile input.
constexpr std::size_t kMaxDepth = 10000;

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest reads well alone.
std::string CleanMessage(const char *what) {
    std::string_view text(what);
    if (text.starts_with("[json.exception.")) {
        const std::size_t close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

class Builder {
public:
    Builder(std::string_view text, const ReadTrack &track) : text_(text), track_(track) {}

    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return put(Value()); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(number_integer_t n) {
        // "-0" is negative zero, as the writer spells it; only "0" and "-0" give 0.
        if (n == 0 && NegativeZeroLiteral()) return put(Value::Number(-0.0, true));
        return put(Value::Number(static_cast<double>(n), true));
    }
    bool number_unsigned(number_unsigned_t n) { return put(Value::Number(static_cast<double>(n), true)); }
    bool number_float(number_float_t d, const string_t &literal) {
        // Integer literals too long for 64 bits arrive here as well.
        const bool integral = literal.find_first_of(".eE") == string_t::npos;
        return put(Value::Number(d, integral));
    }
    bool string(string_t &s) { return put(Value(std::move(s))); }
    bool binary(binary_t &) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Value(Object{})); }
    bool key(string_t &k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value(Array{})); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) {
        if (!error_) error_ = Error(ErrorCode::Json, CleanMessage(ex.what()));
        return false;
    }

    Value TakeRoot() { return std::move(root_); }
    const std::optional<Error> &error() const { return error_; }

private:
    // The lexer has just read the number and the byte after it (unless the input
    // ended there), so the number's last digit is the byte read last or the one
    // before it.
    bool NegativeZeroLiteral() const {
        const std::size_t digit = track_.sawEnd ? track_.lastRaw : track_.lastRaw - 1;
        return track_.lastRaw > 0 && digit >= 1 && digit < text_.size() && text_[digit] == '0' &&
               text_[digit - 1] == '-';
    }

    bool fail(std::string text) {
        if (!error_) error_ = Error(ErrorCode::Json, std::move(text));
        return false;
    }

    Value *insert(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value &top = *stack_.back();
        if (Array *a = top.AsArray()) {
            a->push_back(std::move(v));
            return &a->back();
        }
        Object *o = top.AsObject();
        o->members.push_back(Member{std::move(key_), std::move(v)});
        return &o->members.back().value;
    }
    bool put(Value v) {
        insert(std::move(v));
        return true;
    }
    // The open container's parent never grows while it is open, so the pointer holds.
    bool open(Value v) {
        if (stack_.size() >= kMaxDepth) return fail("exceeded max depth of nested arrays and objects");
        stack_.push_back(insert(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const ReadTrack &track_;
    Value root_;
    std::vector<Value *> stack_;
    std::string key_;
    std::optional<Error> error_;
};

// "parse error at line L, column C: " for the raw byte at `offset`, counted the
// way the parser counts: lines by '\n', columns in characters it was fed.
std::string WhereText(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i <= offset && i < text.size(); ++i) {
        if (text[i] == '\n' && i < offset) {
            ++line;
            column = 0;
            continue;
        }
        column += utf8::SequenceLength(text, i) == 0 ? 3 : 1;
    }
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

Expected<Value> Parse(std::string_view text, bool whole) {
    ReadTrack track;
    Builder builder(text, track);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(RepairedInput(text, 0, &track),
                                       RepairedInput(text, text.size(), &track), &builder,
                                       nlohmann::json::input_format_t::json, whole);
    } catch (const std::exception &ex) {
        return MakeError(ErrorCode::Json, CleanMessage(ex.what()));
    }
    // The parser's lexer stops at a NUL byte between tokens as if the input ended
    // there. A NUL is a byte like any other to us: not whitespace, so after a
    // whole payload's value it is text after the value, and inside a value it
    // is an unexpected byte rather than the end.
    const bool stoppedAtNul = !track.sawEnd && track.lastRaw < text.size() && text[track.lastRaw] == '\0';
    if (!ok || builder.error()) {
        if (!builder.error()) return MakeError(ErrorCode::Json, "invalid JSON");
        Error err = *builder.error();
        static constexpr std::string_view kEnd = "unexpected end of input";
        if (const std::size_t at = err.message.find(kEnd); stoppedAtNul && at != std::string::npos) {
            err.message.replace(at, kEnd.size(), "unexpected NUL byte");
        }
        return std::unexpected(err);
    }
    if (whole && stoppedAtNul) {
        return MakeError(ErrorCode::Json, WhereText(text, track.lastRaw) +
                                              "syntax error while parsing value - unexpected NUL byte; "
                                              "expected end of input");
    }
    return builder.TakeRoot();
}

}  // namespace

Expected<Value> ParseWhole(std::string_view text) {
    return Parse(text, true);
}

Expected<Value> ParseFirst(std::string_view text) {
    return Parse(text, false);
}

Expected<Map> ToMap(const Value &value) {
    if (value.IsNull()) return Map{};
    const Object *o = value.AsObject();
    if (o == nullptr) {
        return MakeError(ErrorCode::Json, "cannot decode " + std::string(KindName(value.kind())) +
                                              " into a map: not a JSON object");
    }
    Map m;
    for (const Member &member : o->members) m.insert_or_assign(member.key, member.value);
    return m;
}

Expected<Map> ParseMap(std::string_view text, Extent extent) {
    auto v = extent == Extent::Whole ? ParseWhole(text) : ParseFirst(text);
    if (!v) return std::unexpected(v.error());
    return ToMap(*v);
}

}  // namespace vantor::json
