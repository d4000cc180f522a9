// JSON as it travels: command payloads, platform responses, baseconfig.json.
//
// Reading keeps an object's members in document order with duplicates, because
// platform records match keys regardless of case with the last occurrence
// winning, and every occurrence still has to be of the right kind. Generic maps
// (commands, the configuration file) collapse duplicates, last one winning.
//
// Writing is ours byte for byte, because its output is the wire format the
// platform parses and the form baseconfig.json is rewritten in: compact, map
// keys in ascending byte order, HTML-safe escapes, shortest round-trip numbers.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace vantor::json {

enum class Kind { Null, String, Number, Boolean, Array, Object };

// "null", "string", "number", "boolean", "array", "object" (for error texts).
std::string_view KindName(Kind kind);

class Value;
struct Member;
using Array = std::vector<Value>;

// An object as read: members in document order, duplicate keys kept.
class Object {
public:
    // Defined below, once Member is complete: the vector needs it whole.
    Object();
    Object(const Object &other);
    Object(Object &&other) noexcept;
    Object &operator=(const Object &other);
    Object &operator=(Object &&other) noexcept;
    ~Object();

    std::vector<Member> members;

    // The value of the last member whose key is exactly `key`, or null.
    const Value *Find(std::string_view key) const;
    Value *Find(std::string_view key);
    // Every member whose key equals `key` ignoring ASCII case, in document order.
    std::vector<const Member *> FindFolded(std::string_view key) const;
    // Drops every member named `key` and appends the new one.
    void Set(std::string key, Value value);

    friend bool operator==(const Object &a, const Object &b);
};

// A generic map: one value per key, iterated in ascending byte order, which is
// also the order it is written in.
using Map = std::map<std::string, Value, std::less<>>;

class Value {
public:
    Value() = default;
    // Out of line: g++ 12 misreads inlined std::variant moves as reads of
    // uninitialised memory at -O1 with sanitizers.
    Value(const Value &other);
    Value(Value &&other) noexcept;
    Value &operator=(const Value &other);
    Value &operator=(Value &&other) noexcept;
    ~Value();
    Value(std::nullptr_t) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char *s) : v_(std::string(s)) {}
    Value(double d) : v_(d) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T n) : v_(static_cast<double>(n)), integerLiteral_(true) {}
    Value(bool b) : v_(b) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    // Written the same way a map is; the members come in key order.
    Value(const Map &m);

    // A number together with how it was spelled: an integer literal has neither
    // a fraction nor an exponent. Integer record fields accept only those.
    static Value Number(double d, bool integerLiteral);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool IsNull() const { return kind() == Kind::Null; }
    bool IsIntegerLiteral() const { return integerLiteral_; }

    const std::string *AsString() const { return std::get_if<std::string>(&v_); }
    const double *AsNumber() const { return std::get_if<double>(&v_); }
    const bool *AsBool() const { return std::get_if<bool>(&v_); }
    const Array *AsArray() const { return std::get_if<Array>(&v_); }
    Array *AsArray() { return std::get_if<Array>(&v_); }
    const Object *AsObject() const { return std::get_if<Object>(&v_); }
    Object *AsObject() { return std::get_if<Object>(&v_); }

    // Numbers compare by value only; objects member by member in document order.
    friend bool operator==(const Value &a, const Value &b);

private:
    std::variant<std::monostate, std::string, double, bool, Array, Object> v_;
    bool integerLiteral_{false};
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member &a, const Member &b) = default;
};

inline Object::Object() = default;
inline Object::Object(const Object &other) = default;
inline Object::Object(Object &&other) noexcept = default;
inline Object &Object::operator=(const Object &other) = default;
inline Object &Object::operator=(Object &&other) noexcept = default;
inline Object::~Object() = default;

// ---- reading ----

// The one value of `text`; anything but whitespace after it is an error.
Expected<Value> ParseWhole(std::string_view text);
// The first value of `text`. Reading stops at its end and what follows is never
// examined, garbage included. No value at all (empty, only whitespace) is an error.
Expected<Value> ParseFirst(std::string_view text);

enum class Extent { Whole, First };

// A document as a generic map: a top-level null gives an empty map, any other
// value that is not an object is an error. Of duplicate keys the last one wins.
Expected<Map> ParseMap(std::string_view text, Extent extent);
Expected<Map> ToMap(const Value &value);

// ---- writing ----

// Compact JSON. Fails only for numbers JSON cannot hold (NaN, infinities),
// which no parsed document contains.
Expected<std::string> Encode(const Value &value);
Expected<std::string> Encode(const Map &map);

// `text` as a quoted JSON string.
void AppendString(std::string &out, std::string_view text);
// The shortest decimal that reads back as `d`; plain for 0 and for magnitudes in
// [1e-6, 1e21), exponent form otherwise ("1e+21", "2.5e-7"). False, leaving
// `out` unchanged, for NaN and infinities.
bool AppendNumber(std::string &out, double d);

// Plain decimal, never an exponent, with the fewest significant digits that
// identify `d`; digits beyond those become zeros (1e21 gives "1" and 21 zeros).
// NaN and infinities give "NaN", "+Inf", "-Inf".
std::string FormatPlain(double d);

// A value as command fields and configuration values are read: missing or null
// gives "", a string itself, a number FormatPlain, booleans "true"/"false",
// arrays and objects their compact JSON ("" if that cannot be written).
std::string ToText(const Value *value);

// Writes one record: keys in the order they are added, every one present.
class ObjectWriter {
public:
    ObjectWriter() : out_("{") {}
    ObjectWriter &Int(std::string_view key, std::int64_t value);
    ObjectWriter &Text(std::string_view key, std::string_view value);
    ObjectWriter &Bool(std::string_view key, bool value);
    // The finished object; the writer is spent afterwards.
    std::string Finish();

private:
    void key(std::string_view key);
    std::string out_;
    bool first_{true};
};

// ---- records ----

// Reads the fields of a record from an object. Keys match ignoring ASCII case;
// the occurrences of a field's key are applied in document order so the last
// one wins, every one of them must be of the field's kind, and a null leaves
// the field as it stands. Unknown keys are never looked at.
class RecordReader {
public:
    explicit RecordReader(const Object *object) : object_(object) {}

    // A signed 32-bit integer: an integer literal within range. Strings,
    // fractions (any '.' or exponent) and out-of-range values are errors.
    Result Int32(std::string_view key, std::int32_t &field) const;
    // Text: only strings; a number is an error.
    Result Text(std::string_view key, std::string &field) const;
    // A map of text to text: an object whose values are strings (a null value
    // stores ""). A null in place of the object empties the field.
    Result TextMap(std::string_view key, std::map<std::string, std::string> &field) const;
    // A nested record, decoded by `decode` into the same field at each occurrence.
    Result Record(std::string_view key, const std::function<Result(const RecordReader &)> &decode) const;

private:
    const Object *object_;
};

// Decodes a whole document as the record `what`: a null document leaves every
// field empty, an object goes to `decode`, any other value is an error.
Result DecodeRecord(const Value &document, std::string_view what,
                    const std::function<Result(const RecordReader &)> &decode);

}  // namespace vantor::json
