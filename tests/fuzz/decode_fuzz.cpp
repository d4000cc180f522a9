// The command and platform decoders on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/command.hpp"
#include "model/currentTime.hpp"
#include "model/mqtt_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace vantor;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    Command cmd = ReadCommand(text);
    // A failed decode leaves nothing behind to be read.
    if (cmd.error && !cmd.fields.empty()) std::abort();
    for (const char *key : {"messageId", "softwareType", "software", "sha256", "signature"}) {
        (void)cmd.Text(key);
    }
    (void)DecodeMqttConfig(text);
    (void)DecodeCurrentTime(text);
    return 0;
}
