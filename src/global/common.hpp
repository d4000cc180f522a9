// Process-wide state, each value a Guarded<T> (utils/guarded.hpp).
#pragma once

#include <memory>
#include <string>

#include "utils/guarded.hpp"

namespace vantor {

class Client;

// Working directory captured at start-up; every file name is built from it.
extern Guarded<std::string> PATH;
// eth0's MAC address, upper case with colons; set by bring-up.
extern Guarded<std::string> MacAddress;
// Current IPv4 address in dotted form, refreshed on every supervision pass.
extern Guarded<std::string> IP;
// Name of the software this device runs ("vantor", "hvac", ...).
extern Guarded<std::string> SoftwareType;
// The device session, once bring-up has made one.
extern Guarded<std::shared_ptr<Client>> Proxy;

}  // namespace vantor
