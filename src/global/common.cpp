/*
 * Gives the process-wide guarded values their storage; strings start empty and Proxy null.
 */
#include "global/common.hpp"

#include "server/mqtt/client.hpp"

namespace vantor {

Guarded<std::string> PATH;
Guarded<std::string> MacAddress;
Guarded<std::string> IP;
Guarded<std::string> SoftwareType;
Guarded<std::shared_ptr<Client>> Proxy;

}  // namespace vantor
