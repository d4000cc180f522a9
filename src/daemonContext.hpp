// Everything the daemon reaches the world through, built once by main from one
// reading of baseconfig.json and passed down: the supervisor takes it whole
// (SupervisorSeams are views of it), the software manager and the command
// handlers the part of it they use (CommandContext, `commands` below). Each of
// them can thus be tested with fakes of just what it touches. docs/context.md
// maps it.
#pragma once

#include <string>

#include "VantorServer.hpp"
#include "server/software/context.hpp"
#include "server/software/softwareManage.hpp"
#include "server/status/statusPublisher.hpp"
#include "utils/baseConfig.hpp"
#include "utils/clock.hpp"
#include "utils/netIdentity.hpp"
#include "utils/platformClient.hpp"
#include "utils/shell.hpp"
#include "utils/watchedShell.hpp"

namespace vantor {

// Publishes through the device session in Proxy. Fails with the MQTT client's
// "no client" text while there is none: a command can only arrive through a
// session, so that is a failure of the moment like any other publish error.
Publisher &SessionPublisher();

struct DaemonContext {
    // The real world, for the daemon in `installDir` with `config`: the system
    // clock, a random source seeded per process, the real shell, the session's
    // publisher, the platform at "domain", the interface of "interface".
    DaemonContext(std::string installDir, BaseConfig config);
    DaemonContext(const DaemonContext &) = delete;
    DaemonContext &operator=(const DaemonContext &) = delete;

    const std::string installDir;
    const BaseConfig config;

    Clock &clock;
    SeededRandom random;
    // The real shell; its process lookups show the keeper advancing.
    WatchedShell watchedShell;
    Shell &shell;
    Publisher &publisher;
    NetworkIdentity identity;
    PlatformClient platform;

    // The keeper's and the handlers' view of the above.
    CommandContext commands;
    softwareManage manager;
    // Where received commands wait; owned here, so that a stop reaches them.
    CommandQueues queues;
    // The retained status ("statusTopic"), through the session in Proxy; its
    // thread is the supervisor's to start and stop.
    StatusPublisher status;

    // When the daemon started (the clock's monotonic milliseconds).
    const std::int64_t startedMs;
    // What the status is made of now.
    StatusFacts GatherStatus() const;
};

}  // namespace vantor
