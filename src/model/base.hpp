// The head of every response of the platform's HTTP API.
#pragma once

#include <cstdint>
#include <string>

#include "utils/json.hpp"

namespace vantor {

struct Base {
    std::int32_t Code{0};  // 0 is success; a missing "code" counts as 0
    std::string Msg;       // on failure, the text to report
};

// Reads "code" and "msg" (any letter case) into `base`.
Result DecodeBase(const json::RecordReader &r, Base &base);

}  // namespace vantor
