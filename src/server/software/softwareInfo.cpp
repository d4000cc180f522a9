/*
 * Holds the software catalogue as file-local constants, reached through shared pointers or by
 * name.
 */
#include "server/software/softwareInfo.hpp"

namespace vantor {

namespace {
const Info kBox{"box", "", "", "reboot"};
const Info kHvac{"hvac", "Brevane", "../hvac/start.sh", "../hvac/stop.sh"};
const Info kVantor{"vantor", "Vantor", "./Vantor", "reboot"};
}  // namespace

// The header's extern declarations give these const pointers external linkage; without them they
// would be local to this file.
const Info *const Box = &kBox;
const Info *const HVAC = &kHvac;
const Info *const VANTOR = &kVantor;

std::string getSoftwareCmd(const std::string &softwareType) {
    // Case matters: "hvac" gives "Brevane", while "HVAC" matches no entry.
    for (const Info *entry : {Box, HVAC, VANTOR}) {
        if (entry->Name == softwareType) {
            return entry->Cmd;
        }
    }
    return "";
}

std::string RunningType(const Info *selected) {
    return selected != nullptr ? selected->Name : VANTOR->Name;
}

}  // namespace vantor
