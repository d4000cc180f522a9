// Process-wide state, each value a Guarded<T> (utils/guarded.hpp).
#pragma once

#include <string>

#include "utils/guarded.hpp"

namespace vantor {

// Working directory captured at start-up; every file name is built from it.
extern Guarded<std::string> PATH;
// eth0's MAC address, upper case with colons; set by bring-up.
extern Guarded<std::string> MacAddress;
// Current IPv4 address in dotted form, refreshed on every supervision pass.
extern Guarded<std::string> IP;
// Name of the software this device runs ("vantor", "hvac", ...).
extern Guarded<std::string> SoftwareType;

}  // namespace vantor
