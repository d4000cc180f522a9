#include "global/common.hpp"

namespace vantor {

Guarded<std::string> PATH;
Guarded<std::string> MacAddress;
Guarded<std::string> IP;
Guarded<std::string> SoftwareType;

}  // namespace vantor
