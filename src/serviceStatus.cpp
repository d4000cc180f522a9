#include "serviceStatus.hpp"

namespace vantor {

std::string ServiceStatusText(const ServiceFacts &f) {
    std::string line = !f.blocker.empty() ? f.blocker : !f.activity.empty() ? f.activity : "starting";
    line += "; ";
    if (f.softwareType == "vantor") {
        return line + "vantor " + f.daemonVersion + " alone";
    }
    line += f.softwareType;
    line += " " + f.version.value_or("(version unknown)");
    switch (f.appFound) {
        case 1:
            return line + " running";
        case 0:
            return line + " not running";
        default:
            return line + " not looked for yet";
    }
}

}  // namespace vantor
