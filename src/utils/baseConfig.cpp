#include "utils/baseConfig.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "logger/logger.hpp"
#include "utils/commonUtils.hpp"
#include "utils/jsonFileUtil.hpp"
#include "utils/uniqueFd.hpp"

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

// A path of the configuration, absolute: relative ones are below the install
// directory. Missing, null or "": "".
std::string PathOf(const ConfigMap &map, const std::string &key, const std::string &installDir) {
    std::string path = TextOf(map, key).value_or("");
    if (!path.empty() && path.front() != '/') {
        path = installDir + "/" + path;
    }
    return path;
}

// The text as a whole number: decimal digits only (no sign, space or
// fraction), within range. None otherwise.
std::optional<std::int64_t> WholeNumberOf(const std::string &text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A whole number from 0 to 2147483647 (it reaches libcurl as a long, which is
// 32 bits on the boards). Missing or null: `fallback`; anything else too, said
// in one error line as the caller's.
std::int64_t CountOf(const ConfigMap &map, const std::string &key, std::int64_t fallback,
                     const std::source_location &caller, std::vector<std::string> &problems) {
    auto text = TextOf(map, key);
    if (!text) {
        return fallback;
    }
    if (auto value = WholeNumberOf(*text); value && *value <= 2147483647) {
        return *value;
    }
    problems.push_back(key + ": \"" + *text + "\" is not a whole number from 0 to 2147483647");
    log::Write(log::Level::Error,
               "baseconfig " + key + " \"" + *text + "\" is not a whole number from 0 to 2147483647, using " +
                   std::to_string(fallback),
               caller);
    return fallback;
}

// A whole number of seconds above 0, or none.
std::optional<std::chrono::seconds> SecondsOf(const ConfigMap &map, const std::string &key) {
    auto value = WholeNumberOf(TextOf(map, key).value_or(""));
    if (!value || *value <= 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(*value);
}

// A number of bytes above 0. Missing or null: `fallback`; anything else too,
// said in one error line as the caller's.
std::uint64_t ByteCountOf(const ConfigMap &map, const std::string &key, std::uint64_t fallback,
                          const std::source_location &caller, std::vector<std::string> &problems) {
    auto text = TextOf(map, key);
    if (!text) {
        return fallback;
    }
    if (auto value = WholeNumberOf(*text); value && *value > 0) {
        return static_cast<std::uint64_t>(*value);
    }
    problems.push_back(key + ": \"" + *text + "\" is not a whole number of bytes above 0");
    log::Write(log::Level::Error,
               "baseconfig " + key + " \"" + *text + "\" is not a whole number of bytes above 0, using " +
                   std::to_string(fallback),
               caller);
    return fallback;
}

// true or false, as a JSON boolean or its text. Missing or null: `fallback`;
// anything else too, said in one error line as the caller's.
bool SwitchOf(const ConfigMap &map, const std::string &key, bool fallback,
              const std::source_location &caller) {
    auto text = TextOf(map, key);
    if (!text) {
        return fallback;
    }
    if (*text == "true" || *text == "false") {
        return *text == "true";
    }
    log::Write(log::Level::Error,
               "baseconfig " + key + " \"" + *text + "\" is not true or false, using " +
                   (fallback ? "true" : "false"),
               caller);
    return fallback;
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
        config.Problems.push_back("baseconfig.json: " + map.error().message);
        return config;
    }
    if (auto type = TextOf(*map, "softwareType")) {
        config.SoftwareType = std::move(*type);
    }
    config.Domain = TextOf(*map, "domain").value_or("");
    config.MqttSalt = TextOf(*map, "mqttSalt");
    config.UpgradePublicKey = PathOf(*map, "upgradePublicKey", installDir);
    config.CaFile = PathOf(*map, "caFile", installDir);
    config.CertFile = PathOf(*map, "certFile", installDir);
    config.KeyFile = PathOf(*map, "keyFile", installDir);
    config.Interface = TextOf(*map, "interface").value_or("");
    if (auto zone = TextOf(*map, "platformTimeZone"); zone && !zone->empty()) {
        config.PlatformTimeZone = std::move(*zone);
    }
    config.DownloadTimeout =
        CountOf(*map, "downloadTimeout", config.DownloadTimeout, caller, config.Problems);
    config.DownloadMinSpeed =
        CountOf(*map, "downloadMinSpeed", config.DownloadMinSpeed, caller, config.Problems);
    if (auto limit = SecondsOf(*map, "readyTimeout")) {
        config.ReadyTimeout = *limit;
    } else if (auto text = TextOf(*map, "readyTimeout")) {
        config.Problems.push_back("readyTimeout: \"" + *text + "\" is not a whole number of seconds above 0");
    }
    config.ProbationSeconds = std::chrono::seconds(
        CountOf(*map, "probationSeconds", config.ProbationSeconds.count(), caller, config.Problems));
    config.DiskReserve = CountOf(*map, "diskReserve", config.DiskReserve, caller, config.Problems);
    config.Proxy = TextOf(*map, "proxy").value_or("");
    config.LogMaxBytes = ByteCountOf(*map, "logMaxBytes", config.LogMaxBytes, caller, config.Problems);
    config.StatusTopic = SwitchOf(*map, "statusTopic", config.StatusTopic, caller);
    // One file holding both the certificate and its key may be named by either key.
    if (config.KeyFile.empty()) {
        config.KeyFile = config.CertFile;
    } else if (config.CertFile.empty()) {
        config.CertFile = config.KeyFile;
    }
    return config;
}

std::vector<std::string> UnreadableTlsFiles(const BaseConfig &config) {
    std::vector<std::string> errors;
    std::vector<std::pair<const char *, const std::string *>> files = {{"caFile", &config.CaFile}};
    // Named once when one file holds both.
    files.emplace_back("certFile", &config.CertFile);
    if (config.KeyFile != config.CertFile) {
        files.emplace_back("keyFile", &config.KeyFile);
    }
    for (const auto &[key, path] : files) {
        if (path->empty()) {
            continue;
        }
        // Opened rather than access()ed: a directory passes access(R_OK) but holds no PEM.
        UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
        char byte = 0;
        if (!fd.Valid() || ::read(fd.Get(), &byte, 1) < 0) {
            const int err = errno;
            errors.push_back(std::string(key) + " " + *path + ": " + ErrnoText(err));
        }
    }
    return errors;
}

}  // namespace vantor
