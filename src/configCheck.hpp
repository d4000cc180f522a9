// What `Vantor --check-config` tells an operator about baseconfig.json: every
// key the daemon reads with the value start-up takes from it (secrets masked),
// and every problem the file has, as start-up would meet them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "utils/baseConfig.hpp"

namespace vantor {

// The address the example configuration ships with; a device still naming it
// has not been set up.
inline constexpr const char *kExampleDomainHost = "platform.example.com";

// Key and value as start-up reads them, in the file's documented order.
std::vector<std::pair<std::string, std::string>> ConfigValues(const BaseConfig &config);

// The reading's own problems (config.Problems), then what would stop or
// weaken the daemon: no domain or one without http(s)://, the example domain,
// no broker salt, an unknown software type, key and TLS files that cannot be
// read. `path` is the file, named where the operator has to edit it.
std::vector<std::string> ConfigProblems(const BaseConfig &config, const std::string &path);

// Why the device cannot reach its platform with this configuration, for the
// service status ("no platform configuration: baseconfig.json: ..."); "" when
// nothing in the file stops it.
std::string ConfigBlocker(const BaseConfig &config, const std::string &path);

// Whether `domain` names the example platform.
bool IsExampleDomain(const std::string &domain);

}  // namespace vantor
