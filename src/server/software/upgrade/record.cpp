#include "server/software/upgrade/record.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "utils/jsonFileUtil.hpp"

namespace vantor {

namespace {

Expected<const json::Value *> Field(const ConfigMap &map, const char *key, const std::string &file) {
    const json::Value *v = FindValue(map, key);
    if (v == nullptr) {
        return MakeError(ErrorCode::Json, file + ": \"" + key + "\" is missing");
    }
    return v;
}

Result Text(const ConfigMap &map, const char *key, const std::string &file, std::string &out) {
    auto v = Field(map, key, file);
    if (!v) return std::unexpected(v.error());
    if ((*v)->AsString() == nullptr) {
        return MakeError(ErrorCode::Json, file + ": \"" + key + "\" is not a text");
    }
    out = *(*v)->AsString();
    return Ok();
}

Expected<std::int64_t> WholeOf(const json::Value &v, const char *key, const std::string &file,
                               double max = 2147483647.0) {
    const double *n = v.AsNumber();
    if (n == nullptr || *n < 0 || *n > max || std::floor(*n) != *n) {
        return MakeError(ErrorCode::Json, file + ": \"" + key + "\" is not a whole number");
    }
    return static_cast<std::int64_t>(*n);
}

template <typename T>
Result Count(const ConfigMap &map, const char *key, const std::string &file, T &out,
             double max = 2147483647.0) {
    auto v = Field(map, key, file);
    if (!v) return std::unexpected(v.error());
    auto n = WholeOf(**v, key, file, max);
    if (!n) return std::unexpected(n.error());
    out = static_cast<T>(*n);
    return Ok();
}

Result Flag(const ConfigMap &map, const char *key, const std::string &file, bool &out) {
    auto v = Field(map, key, file);
    if (!v) return std::unexpected(v.error());
    if ((*v)->AsBool() == nullptr) {
        return MakeError(ErrorCode::Json, file + ": \"" + key + "\" is not true or false");
    }
    out = *(*v)->AsBool();
    return Ok();
}

constexpr double kMaxSize = 9007199254740992.0;  // what a JSON number holds exactly

ConfigMap ManifestMap(const Manifest &m) {
    ConfigMap map;
    map.emplace("sha256", json::Value(m.sha256));
    map.emplace("softwareType", json::Value(m.softwareType));
    map.emplace("version", json::Value(m.version));
    if (m.size) map.emplace("size", json::Value(*m.size));
    return map;
}

Expected<Manifest> ManifestOf(const json::Value &v, const std::string &file) {
    auto decoded = v.AsObject() != nullptr ? json::ToMap(v) : Expected<json::Map>();
    if (v.AsObject() == nullptr || !decoded) {
        return MakeError(ErrorCode::Json, file + ": \"manifest\" is not an object");
    }
    const ConfigMap &map = *decoded;
    Manifest m;
    for (auto r : {Text(map, "sha256", file, m.sha256), Text(map, "softwareType", file, m.softwareType),
                   Text(map, "version", file, m.version)}) {
        if (!r) return std::unexpected(r.error());
    }
    if (const json::Value *size = FindValue(map, "size")) {
        auto n = WholeOf(*size, "manifest.size", file, kMaxSize);
        if (!n) return std::unexpected(n.error());
        m.size = *n;
    }
    return m;
}

// A record of probation.json, as releases before upgrade.json wrote it: the
// same keys less the download's, the state "probation" or a verdict.
Expected<UpgradeRecord> FromLegacy(const ConfigMap &map, const std::string &file) {
    UpgradeRecord r;
    std::string state;
    for (auto r2 :
         {Text(map, "messageId", file, r.messageId), Text(map, "softwareType", file, r.softwareType),
          Text(map, "previousSoftwareType", file, r.previousSoftwareType), Text(map, "state", file, state),
          Text(map, "retMsg", file, r.retMsg), Count(map, "probationSeconds", file, r.probationSeconds),
          Count(map, "watchedSeconds", file, r.watchedSeconds), Count(map, "starts", file, r.starts),
          Flag(map, "snapshot", file, r.snapshot)}) {
        if (!r2) return std::unexpected(r2.error());
    }
    auto s = StateFromName(state);
    if (!s || (*s != UpgradeState::Probation && !IsVerdict(*s))) {
        return MakeError(ErrorCode::Json, file + ": \"state\" \"" + state + "\" is not a probation's");
    }
    r.state = *s;
    return r;
}

bool FileThere(const std::string &file, int &err) {
    if (std::FILE *f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);
        return true;
    }
    err = errno;
    return false;
}

}  // namespace

std::string UpgradeRecordPath(const std::string &installDir) {
    return installDir + "/upgrade.json";
}

std::string LegacyProbationPath(const std::string &installDir) {
    return installDir + "/probation.json";
}

std::string UpgradeRecordText(const UpgradeRecord &r) {
    ConfigMap map;
    map.emplace("entered", json::Value(r.entered));
    map.emplace("format", json::Value(kUpgradeRecordFormat));
    if (r.manifest) map.emplace("manifest", json::Value(ManifestMap(*r.manifest)));
    map.emplace("messageId", json::Value(r.messageId));
    map.emplace("previousSoftwareType", json::Value(r.previousSoftwareType));
    map.emplace("probationSeconds", json::Value(r.probationSeconds));
    map.emplace("published", json::Value(r.published));
    map.emplace("received", json::Value(r.received));
    map.emplace("retMsg", json::Value(r.retMsg));
    map.emplace("sha256", json::Value(r.sha256));
    if (r.size) map.emplace("size", json::Value(*r.size));
    map.emplace("snapshot", json::Value(r.snapshot));
    map.emplace("softwareType", json::Value(r.softwareType));
    map.emplace("starts", json::Value(r.starts));
    map.emplace("state", json::Value(StateName(r.state)));
    map.emplace("url", json::Value(r.url));
    map.emplace("watchedSeconds", json::Value(r.watchedSeconds));
    // Strings and whole numbers only: encoding cannot fail.
    return json::Encode(map).value_or(std::string());
}

Result WriteUpgradeRecord(const std::string &file, const UpgradeRecord &record) {
    return WriteFileAtomically(file, UpgradeRecordText(record));
}

Expected<std::optional<UpgradeRecord>> ReadUpgradeRecord(const std::string &file) {
    int err = 0;
    if (!FileThere(file, err) && err == ENOENT) {
        return std::optional<UpgradeRecord>();
    }
    auto map = ReadJson2Map(file);
    if (!map) {
        return std::unexpected(map.error());
    }
    int format = 0;
    if (auto r = Count(*map, "format", file, format); !r) return std::unexpected(r.error());
    if (format != kUpgradeRecordFormat) {
        return MakeError(ErrorCode::Json, file + ": format " + std::to_string(format) + " is not " +
                                              std::to_string(kUpgradeRecordFormat));
    }
    UpgradeRecord r;
    std::string state;
    for (auto r2 :
         {Count(*map, "entered", file, r.entered), Text(*map, "messageId", file, r.messageId),
          Text(*map, "previousSoftwareType", file, r.previousSoftwareType),
          Count(*map, "probationSeconds", file, r.probationSeconds),
          Flag(*map, "published", file, r.published), Count(*map, "received", file, r.received, kMaxSize),
          Text(*map, "retMsg", file, r.retMsg), Text(*map, "sha256", file, r.sha256),
          Flag(*map, "snapshot", file, r.snapshot), Text(*map, "softwareType", file, r.softwareType),
          Count(*map, "starts", file, r.starts), Text(*map, "state", file, state),
          Text(*map, "url", file, r.url), Count(*map, "watchedSeconds", file, r.watchedSeconds)}) {
        if (!r2) return std::unexpected(r2.error());
    }
    auto s = StateFromName(state);
    if (!s) {
        return MakeError(ErrorCode::Json, file + ": \"state\" \"" + state + "\" is no upgrade state");
    }
    r.state = *s;
    if (const json::Value *size = FindValue(*map, "size")) {
        auto n = WholeOf(*size, "size", file, kMaxSize);
        if (!n) return std::unexpected(n.error());
        r.size = *n;
    }
    if (const json::Value *manifest = FindValue(*map, "manifest")) {
        auto m = ManifestOf(*manifest, file);
        if (!m) return std::unexpected(m.error());
        r.manifest = std::move(*m);
    }
    return std::optional<UpgradeRecord>(std::move(r));
}

Expected<std::optional<UpgradeRecord>> LoadUpgradeRecord(const std::string &installDir) {
    const std::string file = UpgradeRecordPath(installDir);
    auto record = ReadUpgradeRecord(file);
    if (!record || *record) {
        return record;
    }
    const std::string legacy = LegacyProbationPath(installDir);
    int err = 0;
    if (!FileThere(legacy, err) && err == ENOENT) {
        return record;
    }
    auto map = ReadJson2Map(legacy);
    if (!map) {
        return std::unexpected(map.error());
    }
    auto converted = FromLegacy(*map, legacy);
    if (!converted) {
        return std::unexpected(converted.error());
    }
    // The old file goes only once the new one holds it.
    if (auto r = WriteUpgradeRecord(file, *converted); !r) {
        return std::unexpected(r.error());
    }
    if (std::remove(legacy.c_str()) != 0 && errno != ENOENT) {
        return SystemError("remove " + legacy);
    }
    return std::optional<UpgradeRecord>(std::move(*converted));
}

}  // namespace vantor
