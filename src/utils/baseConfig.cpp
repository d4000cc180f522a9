#include "utils/baseConfig.hpp"

#include "logger/logger.hpp"
#include "utils/commonUtils.hpp"
#include "utils/jsonFileUtil.hpp"

namespace vantor {

namespace {

// The value's text, or none when the key is missing or null.
std::optional<std::string> TextOf(const ConfigMap &map, const std::string &key) {
    const json::Value *value = FindValue(map, key);
    if (value == nullptr || value->IsNull()) {
        return std::nullopt;
    }
    return Strval(value);
}

}  // namespace

std::string BaseConfigPath(const std::string &installDir) {
    return installDir + "/baseconfig.json";
}

BaseConfig ReadBaseConfig(const std::string &installDir, const std::source_location &caller) {
    BaseConfig config;
    auto map = ReadJson2Map(BaseConfigPath(installDir));
    if (!map) {
        log::Write(log::Level::Error, "read baseconfig file failured, exception->" + map.error().message,
                   caller);
        return config;
    }
    if (auto type = TextOf(*map, "softwareType")) {
        config.SoftwareType = std::move(*type);
    }
    config.Domain = TextOf(*map, "domain").value_or("");
    config.MqttSalt = TextOf(*map, "mqttSalt");
    std::string key = TextOf(*map, "upgradePublicKey").value_or("");
    if (!key.empty() && key.front() != '/') {
        key = installDir + "/" + key;
    }
    config.UpgradePublicKey = std::move(key);
    return config;
}

}  // namespace vantor
