// Only this file sees the version, so a new version rebuilds one file.
#include "server/status/status.hpp"

#ifndef VANTOR_VERSION
#define VANTOR_VERSION "unknown"
#endif

namespace vantor {

const char *DaemonVersion() {
    return VANTOR_VERSION;
}

}  // namespace vantor
