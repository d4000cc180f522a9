#include "utils/installedVersions.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "utils/jsonFileUtil.hpp"
#include "utils/packageCheck.hpp"

namespace vantor {

namespace {

// False when the file is not there at all; an error when that cannot be told.
Expected<bool> Present(const std::string &file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return SystemError("stat " + file);
}

}  // namespace

std::string InstalledVersionsPath(const std::string &installDir) {
    return installDir + "/installedVersions.json";
}

Expected<std::optional<std::string>> InstalledVersion(const std::string &file,
                                                      const std::string &softwareType) {
    auto present = Present(file);
    if (!present) {
        return std::unexpected(present.error());
    }
    if (!*present) {
        return std::optional<std::string>();
    }
    auto map = ReadJson2Map(file);
    if (!map) {
        return std::unexpected(map.error());
    }
    const json::Value *value = FindValue(*map, softwareType);
    if (value == nullptr) {
        return std::optional<std::string>();
    }
    const std::string *version = value->AsString();
    if (version == nullptr || !IsVersion(*version)) {
        return MakeError(ErrorCode::Generic, file + " holds no version for \"" + softwareType + "\"");
    }
    return std::optional<std::string>(*version);
}

Result RecordInstalledVersion(const std::string &file, const std::string &softwareType,
                              const std::string &version) {
    ConfigMap map;
    auto present = Present(file);
    if (present && *present) {
        // An unreadable record is replaced: what was just installed is the one
        // version known to be on the device.
        if (auto read = ReadJson2Map(file)) {
            map = std::move(*read);
        }
    }
    map.insert_or_assign(softwareType, json::Value(version));
    return WriteMap2File(file, map);
}

}  // namespace vantor
