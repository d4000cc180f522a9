// Cost of the message codec on the hot paths: every progress step of an upgrade
// encodes a reply, every received command is decoded and its fields read.
#include <benchmark/benchmark.h>

#include <string>

#include "model/command.hpp"
#include "model/currentTime.hpp"
#include "model/mqtt_config.hpp"
#include "model/software.hpp"
#include "model/upgradeProgress.hpp"
#include "utils/json.hpp"

namespace {

using namespace vantor;

// Times three jobs: building a message and encoding it as JSON text, decoding a payload (for a
// command, also reading its fields), and formatting doubles as text. Each pass of a timed loop
// does the whole job, so creating and freeing the results is part of the cost. DoNotOptimize keeps
// the compiler from dropping results that nothing reads. The benchmarks share no state, so they
// can run alone or in any order.
void BM_EncodeUpgradeProgress(benchmark::State &state) {
    for (auto _ : state) {
        std::string out = ToJson(NewUpgradeProgress(0, "", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                                    "1700000000", "hvac", "download", "42"));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_EncodeUpgradeProgress);

void BM_EncodeSoftwareWithEscapes(benchmark::State &state) {
    // Quotes and a newline have to be escaped inside a JSON string; the last three bytes are one
    // UTF-8 character.
    const std::string failure = "Get \"http://host/pkg.zip?a=1&b=2\": dial tcp: <refused>\n\xE4\xB8\xAD";
    for (auto _ : state) {
        std::string out = ToJson(NewSoftware(-3, failure, "m-1", "1700000000", "vantor", "192.168.10.20"));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_EncodeSoftwareWithEscapes);

void BM_DecodeUpgradeCommand(benchmark::State &state) {
    const std::string payload =
        R"({"messageId":"0f8fad5b-d9cb-469f-a165-70867728950e","softwareType":"hvac",)"
        R"("software":"https://download.example.com/packages/hvac-2.4.1.zip","extra":{"retry":3,"tags":["a","b"]}})";
    for (auto _ : state) {
        Command cmd = ReadCommand(payload);
        // The field reads are timed along with the decoding. The nested "extra" object is never
        // asked for.
        std::string id = cmd.Text("messageId");
        std::string type = cmd.Text("softwareType");
        std::string url = cmd.Text("software");
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(type);
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_DecodeUpgradeCommand);

void BM_DecodeMqttConfig(benchmark::State &state) {
    const std::string body =
        R"({"code":0,"msg":"success","data":{"ts":"1700000000123","secret":"5f4dcc3b5aa765d61d8327deb882cf99",)"
        R"("serverUrl":"ssl://mqtt.example.com","port":"8883","expands":{"region":"cn-east","tier":"edge"}}})";
    for (auto _ : state) {
        // The result is not tested, so the body must stay one that decodes, or the loop would time
        // the error path.
        auto cfg = DecodeMqttConfig(body);
        benchmark::DoNotOptimize(cfg);
    }
}
BENCHMARK(BM_DecodeMqttConfig);

void BM_NumberToText(benchmark::State &state) {
    // Whole, fractional, very large and very small values. One iteration formats all seven, so the
    // reported time is for seven conversions, not one.
    const double values[] = {42, 1.5, 1e3, 2.5e-7, 1e21, 12345678901234567890123.0, 0.1};
    for (auto _ : state) {
        for (double v : values) {
            std::string s = json::FormatPlain(v);
            benchmark::DoNotOptimize(s);
        }
    }
}
BENCHMARK(BM_NumberToText);

}  // namespace

BENCHMARK_MAIN();
