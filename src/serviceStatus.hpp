// The one line the service manager shows for the daemon (systemctl status):
// what stops the device, or what its session does, then its software.
#pragma once

#include <optional>
#include <string>

namespace vantor {

struct ServiceFacts {
    std::string blocker;   // ConfigBlocker's text; "" when the configuration is usable
    std::string activity;  // VantorServer::Activity(); "" before its first step
    std::string softwareType;
    std::optional<std::string> version;  // the application's installed version, if known
    std::string daemonVersion;
    int appFound{-1};  // WatchedShell::LastFound()
};

// "connected to tcp://broker:1883 as AA:BB:CC:DD:EE:01; hvac 2.0.0 running",
// "no platform configuration: baseconfig.json: ...; vantor 1.0.0 alone".
std::string ServiceStatusText(const ServiceFacts &facts);

}  // namespace vantor
