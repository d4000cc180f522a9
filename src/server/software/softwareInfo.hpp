// The fixed catalogue of the software a device can run.
#pragma once

#include <string>

namespace vantor {

struct Info {
    std::string Name;           // software type name, as in baseconfig.json and the commands
    std::string Cmd;            // keyword that finds its process in the process list
    std::string StartFilePath;  // shell command that starts it (relative to the working directory)
    std::string StopFilePath;   // shell command that stops it
};

// Built before start-up code runs; never changed afterwards.
extern const Info *const Box;     // the device itself: stopping it reboots
extern const Info *const HVAC;    // the managed HVAC application
extern const Info *const VANTOR;  // this supervisor: stopping it reboots too

// The process keyword of the entry named `softwareType` (exact match), else "".
std::string getSoftwareCmd(const std::string &softwareType);

// The type the device runs with `selected` the selected application: its name,
// else "vantor" (the supervisor alone).
std::string RunningType(const Info *selected);

}  // namespace vantor
