/*
 * Decodes the broker configuration in two levels: the response head from the outer record, then
 * the connection fields from the record under "data".
 */
#include "model/mqtt_config.hpp"

namespace vantor {

namespace {

// Stops at the first field that fails, which can leave `c` partly filled; DecodeMqttConfig then
// returns the error and the partial result is dropped.
Result DecodeConfig(const json::RecordReader &r, config &c) {
    if (auto res = r.Text("ts", c.Ts); !res) return res;
    if (auto res = r.Text("secret", c.Secret); !res) return res;
    if (auto res = r.Text("serverUrl", c.ServerUrl); !res) return res;
    if (auto res = r.Text("port", c.Port); !res) return res;
    return r.TextMap("expands", c.Expands);
}

}  // namespace

Expected<MqttConfig> DecodeMqttConfig(std::string_view body) {
    auto doc = json::ParseWhole(body);
    if (!doc) return std::unexpected(doc.error());
    MqttConfig out;
    auto res = json::DecodeRecord(*doc, "MqttConfig", [&](const json::RecordReader &r) -> Result {
        if (auto b = DecodeBase(r, out); !b) return b;
        return r.Record("data", [&](const json::RecordReader &d) { return DecodeConfig(d, out.Data); });
    });
    if (!res) return std::unexpected(res.error());
    return out;
}

}  // namespace vantor
