// Record decoding for the platform's responses. Occurrences of a key are applied
// one after another in document order, so the last wins and a null in between
// changes nothing; any occurrence of the wrong kind fails the whole record.

#include <cstdint>
#include <limits>

#include "utils/json.hpp"

namespace vantor::json {

namespace {

// `found` is a JSON kind or a phrase such as "fraction": {"n":1.5} read by Int32 gives: cannot
// decode fraction into field "n" of type int32.
Error WrongKind(std::string_view found, std::string_view key, std::string_view type) {
    return Error(ErrorCode::Json, "cannot decode " + std::string(found) + " into field \"" +
                                      std::string(key) + "\" of type " + std::string(type));
}

Error WrongValue(const Value &v, std::string_view key, std::string_view type) {
    return WrongKind(KindName(v.kind()), key, type);
}

}  // namespace

// A value is stored as soon as its occurrence passes, so an error can come after `field` has
// changed: {"n":1,"n":"x"} leaves 1 in it and returns an error. With no object or no matching key
// the field is untouched and the result is Ok.
Result RecordReader::Int32(std::string_view key, std::int32_t &field) const {
    if (object_ == nullptr) return Ok();
    for (const Member *m : object_->FindFolded(key)) {
        const Value &v = m->value;
        if (v.IsNull()) continue;
        const double *d = v.AsNumber();
        if (d == nullptr) return std::unexpected(WrongValue(v, key, "int32"));
        // Tests the spelling, not the value: 1.0 and 1e3 are whole numbers but are refused here.
        if (!v.IsIntegerLiteral()) return std::unexpected(WrongKind("fraction", key, "int32"));
        // The range check must precede the cast, since converting a double outside int32 is
        // undefined behaviour. Both limits are exact as doubles: 2147483647 passes, 2147483648
        // does not.
        if (*d < std::numeric_limits<std::int32_t>::min() || *d > std::numeric_limits<std::int32_t>::max()) {
            return std::unexpected(WrongKind("number " + FormatPlain(*d) + " (out of range)", key, "int32"));
        }
        field = static_cast<std::int32_t>(*d);
    }
    return Ok();
}

Result RecordReader::Text(std::string_view key, std::string &field) const {
    if (object_ == nullptr) return Ok();
    for (const Member *m : object_->FindFolded(key)) {
        const Value &v = m->value;
        if (v.IsNull()) continue;
        const std::string *s = v.AsString();
        if (s == nullptr) return std::unexpected(WrongValue(v, key, "string"));
        field = *s;
    }
    return Ok();
}

// The field's own key is matched regardless of case, the keys inside the map exactly:
// {"m":{"a":"1"},"M":{"A":"2"}} gives two entries, a and A. A null occurrence drops what came
// before it.
Result RecordReader::TextMap(std::string_view key, std::map<std::string, std::string> &field) const {
    if (object_ == nullptr) return Ok();
    for (const Member *m : object_->FindFolded(key)) {
        const Value &v = m->value;
        if (v.IsNull()) {
            field.clear();
            continue;
        }
        const Object *o = v.AsObject();
        if (o == nullptr) return std::unexpected(WrongValue(v, key, "map of string to string"));
        // A second occurrence adds to what the first one gave.
        for (const Member &entry : o->members) {
            if (entry.value.IsNull()) {
                field[entry.key].clear();
                continue;
            }
            const std::string *s = entry.value.AsString();
            if (s == nullptr) {
                return std::unexpected(WrongValue(entry.value, std::string(key) + "." + entry.key, "string"));
            }
            field[entry.key] = *s;
        }
    }
    return Ok();
}

// Each occurrence that is not null gets a fresh reader over its own object. The first failing
// `decode` ends the loop, and later occurrences are not looked at.
Result RecordReader::Record(std::string_view key,
                            const std::function<Result(const RecordReader &)> &decode) const {
    if (object_ == nullptr) return Ok();
    for (const Member *m : object_->FindFolded(key)) {
        const Value &v = m->value;
        if (v.IsNull()) continue;
        const Object *o = v.AsObject();
        if (o == nullptr) return std::unexpected(WrongValue(v, key, "object"));
        if (auto r = decode(RecordReader(o)); !r) return r;
    }
    return Ok();
}

// A null document returns Ok without calling `decode`, so the caller's fields must already hold
// their empty values.
Result DecodeRecord(const Value &document, std::string_view what,
                    const std::function<Result(const RecordReader &)> &decode) {
    if (document.IsNull()) return Ok();
    const Object *o = document.AsObject();
    if (o == nullptr) {
        return MakeError(ErrorCode::Json, "cannot decode " + std::string(KindName(document.kind())) +
                                              " into " + std::string(what));
    }
    return decode(RecordReader(o));
}

}  // namespace vantor::json
