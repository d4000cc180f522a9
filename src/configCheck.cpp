#include "configCheck.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "server/software/softwareInfo.hpp"
#include "utils/commonUtils.hpp"
#include "utils/httpClient.hpp"
#include "utils/uniqueFd.hpp"

namespace vantor {

namespace {

std::string Masked(const std::optional<std::string> &secret) {
    if (!secret) {
        return "(not set)";
    }
    if (secret->empty()) {
        return "(empty)";
    }
    return std::string(secret->size(), '*') + " (" + std::to_string(secret->size()) + " characters)";
}

std::string OrNone(const std::string &text) {
    return text.empty() ? "(none)" : text;
}

// The host of a URL: between "://" (or the start) and the next '/', ':' or the end.
std::string HostOf(const std::string &url) {
    auto begin = url.find("://");
    begin = begin == std::string::npos ? 0 : begin + 3;
    if (auto at = url.find('@', begin); at != std::string::npos && at < url.find('/', begin)) {
        begin = at + 1;
    }
    auto end = url.find_first_of("/:?#", begin);
    return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::optional<std::string> UnreadableFile(const char *key, const std::string &path) {
    if (path.empty()) {
        return std::nullopt;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char byte = 0;
    if (!fd.Valid() || ::read(fd.Get(), &byte, 1) < 0) {
        const int err = errno;
        return std::string(key) + " " + path + ": " + ErrnoText(err);
    }
    return std::nullopt;
}

}  // namespace

bool IsExampleDomain(const std::string &domain) {
    return HostOf(domain) == kExampleDomainHost;
}

std::vector<std::pair<std::string, std::string>> ConfigValues(const BaseConfig &c) {
    return {
        {"domain", OrNone(c.Domain)},
        {"softwareType", c.SoftwareType},
        {"mqttSalt", Masked(c.MqttSalt)},
        {"upgradePublicKey", OrNone(c.UpgradePublicKey)},
        {"caFile", OrNone(c.CaFile)},
        {"certFile", OrNone(c.CertFile)},
        {"keyFile", OrNone(c.KeyFile)},
        {"interface", c.Interface.empty() ? "(eth0, en0 or the first Ethernet interface)" : c.Interface},
        {"platformTimeZone", c.PlatformTimeZone},
        {"downloadTimeout", std::to_string(c.DownloadTimeout)},
        {"downloadMinSpeed", std::to_string(c.DownloadMinSpeed)},
        {"readyTimeout", std::to_string(c.ReadyTimeout.count())},
        {"probationSeconds", std::to_string(c.ProbationSeconds.count())},
        {"diskReserve", std::to_string(c.DiskReserve)},
        {"proxy",
         c.Proxy.empty() ? "(none: the environment's proxy variables)" : MaskProxyCredentials(c.Proxy)},
        {"logMaxBytes", std::to_string(c.LogMaxBytes)},
        {"statusTopic", c.StatusTopic ? "true" : "false"},
    };
}

std::string ConfigBlocker(const BaseConfig &c, const std::string &path) {
    if (!c.Problems.empty() && c.Problems.front().starts_with("baseconfig.json: ")) {
        return "no platform configuration: " + c.Problems.front();
    }
    if (c.Domain.empty()) {
        return "no platform configuration: baseconfig.json names no domain (" + path + ")";
    }
    if (IsExampleDomain(c.Domain)) {
        return std::string("no platform configuration: baseconfig.json still names the example ") +
               kExampleDomainHost + ": set domain and mqttSalt in " + path;
    }
    return "";
}

std::vector<std::string> ConfigProblems(const BaseConfig &c, const std::string &path) {
    std::vector<std::string> problems = c.Problems;
    const bool unread = !problems.empty() && problems.front().starts_with("baseconfig.json: ");
    if (unread) {
        return problems;  // everything below would only restate the defaults
    }
    if (c.Domain.empty()) {
        problems.push_back("domain: not set: every platform request fails");
    } else if (!c.Domain.starts_with("http://") && !c.Domain.starts_with("https://")) {
        problems.push_back("domain: \"" + c.Domain + "\" does not begin with http:// or https://");
    } else if (IsExampleDomain(c.Domain)) {
        problems.push_back(std::string("domain: still the example ") + kExampleDomainHost +
                           ": set your platform's address in " + path);
    }
    if (!c.MqttSalt) {
        problems.push_back("mqttSalt: not set: the broker password is derived without a salt");
    } else if (c.MqttSalt->empty()) {
        problems.push_back("mqttSalt: empty: the broker password is derived without a salt");
    }
    if (c.SoftwareType != Box->Name && c.SoftwareType != HVAC->Name && c.SoftwareType != VANTOR->Name) {
        problems.push_back("softwareType: \"" + c.SoftwareType + "\" is none of vantor, hvac, box");
    }
    if (auto err = UnreadableFile("upgradePublicKey", c.UpgradePublicKey)) {
        problems.push_back(*err);
    }
    for (auto &err : UnreadableTlsFiles(c)) {
        problems.push_back(std::move(err));
    }
    return problems;
}

}  // namespace vantor
