#include "server/software/probation.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "utils/jsonFileUtil.hpp"

namespace vantor {

namespace {

Expected<std::string> TextField(const ConfigMap &map, const char *key, const std::string &file) {
    const json::Value *v = FindValue(map, key);
    if (v == nullptr || v->AsString() == nullptr) {
        return MakeError(ErrorCode::Json, file + ": \"" + key + "\" is not a text");
    }
    return *v->AsString();
}

Expected<std::int64_t> CountField(const ConfigMap &map, const char *key, const std::string &file) {
    const json::Value *v = FindValue(map, key);
    const double *n = v != nullptr ? v->AsNumber() : nullptr;
    if (n == nullptr || *n < 0 || *n > 2147483647.0 || std::floor(*n) != *n) {
        return MakeError(ErrorCode::Json, file + ": \"" + key + "\" is not a whole number");
    }
    return static_cast<std::int64_t>(*n);
}

}  // namespace

std::string ProbationPath(const std::string &installDir) {
    return installDir + "/probation.json";
}

Expected<std::optional<ProbationRecord>> ReadProbation(const std::string &file) {
    if (std::FILE *f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);
    } else if (errno == ENOENT) {
        return std::optional<ProbationRecord>();
    }
    auto map = ReadJson2Map(file);
    if (!map) {
        return std::unexpected(map.error());
    }
    ProbationRecord r;
    auto text = [&](const char *key, std::string &out) -> Result {
        auto v = TextField(*map, key, file);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return Ok();
    };
    auto count = [&](const char *key, auto &out) -> Result {
        auto v = CountField(*map, key, file);
        if (!v) return std::unexpected(v.error());
        out = static_cast<std::remove_reference_t<decltype(out)>>(*v);
        return Ok();
    };
    for (auto r2 : {text("messageId", r.messageId), text("softwareType", r.softwareType),
                    text("previousSoftwareType", r.previousSoftwareType), text("state", r.state),
                    text("retMsg", r.retMsg), count("probationSeconds", r.probationSeconds),
                    count("watchedSeconds", r.watchedSeconds), count("starts", r.starts)}) {
        if (!r2) return std::unexpected(r2.error());
    }
    const json::Value *snapshot = FindValue(*map, "snapshot");
    if (snapshot == nullptr || snapshot->AsBool() == nullptr) {
        return MakeError(ErrorCode::Json, file + ": \"snapshot\" is not true or false");
    }
    r.snapshot = *snapshot->AsBool();
    return std::optional<ProbationRecord>(std::move(r));
}

Result WriteProbation(const std::string &file, const ProbationRecord &r) {
    ConfigMap map;
    map.emplace("messageId", json::Value(r.messageId));
    map.emplace("softwareType", json::Value(r.softwareType));
    map.emplace("previousSoftwareType", json::Value(r.previousSoftwareType));
    map.emplace("probationSeconds", json::Value(r.probationSeconds));
    map.emplace("watchedSeconds", json::Value(r.watchedSeconds));
    map.emplace("starts", json::Value(r.starts));
    map.emplace("snapshot", json::Value(r.snapshot));
    map.emplace("state", json::Value(r.state));
    map.emplace("retMsg", json::Value(r.retMsg));
    return WriteMap2File(file, map);
}

Result RemoveProbation(const std::string &file) {
    if (std::remove(file.c_str()) != 0 && errno != ENOENT) {
        return SystemError("remove " + file);
    }
    return Ok();
}

ProbationStep ProbationPass(ProbationRecord &r, bool running, std::chrono::seconds period) {
    if (running) {
        if (r.upAtLastPass) {
            // Kept from overflowing on a record that is never settled.
            r.watchedSeconds = std::min<std::int64_t>(r.watchedSeconds + period.count(), 2147483647);
        }
        r.upAtLastPass = true;
        return r.watchedSeconds >= r.probationSeconds ? ProbationStep::Healthy : ProbationStep::Watch;
    }
    r.upAtLastPass = false;
    if (r.starts >= kProbationStarts) {
        return ProbationStep::Unhealthy;
    }
    ++r.starts;
    return ProbationStep::Start;
}

std::string UnhealthyText(const ProbationRecord &r) {
    return "the application stopped again after " + std::to_string(r.starts) + " starts, up " +
           std::to_string(r.watchedSeconds) + " s of its probation of " + std::to_string(r.probationSeconds) +
           " s";
}

}  // namespace vantor
