// The service manager's one line for the device, from what the daemon knows.
#include "serviceStatus.hpp"

#include <gtest/gtest.h>

#include "configCheck.hpp"

namespace vantor {
namespace {

TEST(ServiceStatus, WhatBlocksComesFirstThenTheSoftware) {
    struct Case {
        ServiceFacts facts;
        const char *line;
    };
    const Case cases[] = {
        {{.blocker = "",
          .activity = "connected to tcp://b:1883 as AA:BB:CC:DD:EE:FF",
          .softwareType = "hvac",
          .version = "2.0.0",
          .daemonVersion = "1.0.0",
          .appFound = 1},
         "connected to tcp://b:1883 as AA:BB:CC:DD:EE:FF; hvac 2.0.0 running"},
        {{.blocker = "no platform configuration: baseconfig.json: open x",
          .activity = "waiting for the platform: y",
          .softwareType = "vantor",
          .version = std::nullopt,
          .daemonVersion = "1.0.0",
          .appFound = -1},
         "no platform configuration: baseconfig.json: open x; vantor 1.0.0 alone"},
        {{.blocker = "",
          .activity = "",
          .softwareType = "hvac",
          .version = std::nullopt,
          .daemonVersion = "1.0.0",
          .appFound = -1},
         "starting; hvac (version unknown) not looked for yet"},
        {{.blocker = "",
          .activity = "waiting for the platform: timeout",
          .softwareType = "hvac",
          .version = "2.1",
          .daemonVersion = "1.0.0",
          .appFound = 0},
         "waiting for the platform: timeout; hvac 2.1 not running"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ServiceStatusText(c.facts), c.line);
    }
}

TEST(ServiceStatus, TheConfigurationBlocksWithoutADomainOrWithTheExample) {
    BaseConfig config;
    EXPECT_EQ(ConfigBlocker(config, "/d/baseconfig.json"),
              "no platform configuration: baseconfig.json names no domain (/d/baseconfig.json)");
    config.Domain = "https://platform.example.com:8443";
    EXPECT_EQ(ConfigBlocker(config, "/d/baseconfig.json"),
              "no platform configuration: baseconfig.json still names the example platform.example.com: set "
              "domain and mqttSalt in /d/baseconfig.json");
    config.Domain = "https://platform.example.com.evil.net";
    EXPECT_EQ(ConfigBlocker(config, "/d/baseconfig.json"), "");
    config.Problems = {"baseconfig.json: decode x"};
    EXPECT_EQ(ConfigBlocker(config, "/d/baseconfig.json"),
              "no platform configuration: baseconfig.json: decode x");
}

}  // namespace
}  // namespace vantor
