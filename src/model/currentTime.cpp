/*
 * Parses the leading JSON value of a body, then reads the response head and the time text from
 * that one record.
 */
#include "model/currentTime.hpp"

namespace vantor {

Expected<CurrentTime> DecodeCurrentTime(std::string_view body) {
    auto doc = json::ParseFirst(body);
    if (!doc) return std::unexpected(doc.error());
    CurrentTime out;
    auto res = json::DecodeRecord(*doc, "CurrentTime", [&](const json::RecordReader &r) -> Result {
        // CurrentTime derives from Base, so the head is decoded straight into the result.
        if (auto b = DecodeBase(r, out); !b) return b;
        return r.Text("data", out.Data);
    });
    if (!res) return std::unexpected(res.error());
    return out;
}

}  // namespace vantor
