// Setting the device's clock from the platform's time service.
#pragma once

#include "utils/error.hpp"
#include "utils/platformClient.hpp"

namespace vantor {

// Asks the platform for the time and sets the system clock ("date --set=" with
// the first 12 bytes of data, quoted for the shell) and then the hardware clock.
// Fails when the request, the body, "code" or the date command fails, or data is
// shorter than 12 bytes (nothing is run then).
Result SynchServerTime(const PlatformClient &platform);

// Whether SynchServerTime has set the system clock since the process started;
// until then the clock may be anywhere, and dates are not judged by it.
bool ClockSetFromPlatform();

}  // namespace vantor
