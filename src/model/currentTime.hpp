// The platform's answer to the time request.
#pragma once

#include <string>
#include <string_view>

#include "model/base.hpp"
#include "utils/error.hpp"

namespace vantor {

struct CurrentTime : Base {
    std::string Data;  // the platform's time; only its first 12 characters are used
};

// Decodes the first JSON value of `body`; whatever follows it is never read.
Expected<CurrentTime> DecodeCurrentTime(std::string_view body);

}  // namespace vantor
