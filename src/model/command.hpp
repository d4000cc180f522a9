// A command payload from the platform, read the same way by every handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace vantor {

struct Command {
    json::Map fields;            // empty when the payload did not decode
    std::optional<Error> error;  // why it did not; answered with code -1
    // The field's value as text (json::ToText); "" when missing. Keys are exact:
    // commands, unlike platform records, do not fold letter case.
    std::string Text(std::string_view key) const;
};

// The whole payload must be one JSON object, or the literal null (no fields, no
// error). Anything else, trailing text included, sets `error`.
Command ReadCommand(std::string_view payload);

}  // namespace vantor
