// Vantor: the device's supervisor. Started from its install directory, which
// becomes its working directory; one daemon per directory. Its options
// (--help, --version, --check-config) each print and exit. SIGTERM and SIGINT
// stop it cleanly; the HVAC application it keeps runs on.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "VantorServer.hpp"
#include "configCheck.hpp"
#include "daemonContext.hpp"
#include "global/common.hpp"
#include "logger/logger.hpp"
#include "serviceStatus.hpp"
#include "utils/baseConfig.hpp"
#include "utils/httpClient.hpp"
#include "utils/installedVersions.hpp"
#include "utils/instanceLock.hpp"
#include "utils/jsonFileUtil.hpp"
#include "utils/serviceNotifier.hpp"
#include "utils/systemdNotify.hpp"

#ifndef VANTOR_VERSION
#define VANTOR_VERSION "unknown"
#endif

namespace {

// A stop must be over within 5 s, DISCONNECT and the last log line included.
constexpr std::chrono::seconds kStopGrace{4};

// How long a watched thread may go without showing progress: the longest
// step it takes in one go, with room to spare. The supervision's longest is a
// bring-up: the configuration and the time from the platform (60 s each at
// most) and the clock's commands (60 s each); the keeper's a process lookup
// (60 s) after its pause, its commands being excused within their limits.
constexpr std::chrono::seconds kSupervisionWindow{300};
constexpr std::chrono::seconds kKeeperWindow{120};

constexpr const char *kUsage =
    "Usage: Vantor [--help | --version | --check-config]\n"
    "Without an option, runs the device's supervisor in the current directory,\n"
    "which is its install directory (baseconfig.json, logs/).\n"
    "  --help          print this and exit\n"
    "  --version       print the version and exit\n"
    "  --check-config  read ./baseconfig.json as start-up does, print each key's\n"
    "                  value and every problem; exit 0 when there is none, 1 otherwise\n";

std::string SignalName(int sig) {
    const char *abbrev = ::sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::string CurrentDir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

int CheckConfig() {
    using namespace vantor;
    const std::string dir = CurrentDir();
    const std::string path = BaseConfigPath(dir);
    // The reader's own log lines are not written: nothing is set up to take them.
    const BaseConfig config = ReadBaseConfig(dir);
    std::printf("%s\n", path.c_str());
    for (const auto &[key, value] : ConfigValues(config)) {
        std::printf("  %s: %s\n", key.c_str(), value.c_str());
    }
    const auto problems = ConfigProblems(config, path);
    for (const auto &problem : problems) {
        std::printf("problem: %s\n", problem.c_str());
    }
    if (problems.empty()) {
        std::printf("no problems\n");
    }
    return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace vantor;

    // Said before anything is set up, so that it works wherever the binary lies.
    if (argc > 1) {
        const std::string_view option(argv[1]);
        if (argc == 2 && option == "--version") {
            std::printf("Vantor %s\n", VANTOR_VERSION);
            return 0;
        }
        if (argc == 2 && (option == "--help" || option == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argc == 2 && option == "--check-config") {
            return CheckConfig();
        }
        std::fprintf(stderr, "Vantor: unknown argument: %s\n%s", argc == 2 ? argv[1] : argv[argc - 1],
                     kUsage);
        return 2;
    }

    // One arena: every thread that allocates would otherwise get one of its
    // own, and each keeps memory the process no longer uses. The daemon's
    // threads allocate little and seldom, so they hardly ever wait for it.
    ::mallopt(M_ARENA_MAX, 1);
    // A fixed threshold: large buffers (a big payload read by the MQTT client, a
    // download's) are mapped apart and handed back the moment they are freed,
    // instead of raising the threshold and staying behind in the heap.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    // Before any thread: the broker connection never goes through the
    // environment's HTTP proxy, while the platform's requests still may.
    TakeProxyEnvironment();

    // A peer that closes a socket under us must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The stop signals are taken by this thread alone, with sigwait below:
    // blocked before any other thread exists, so that every thread inherits it
    // and none is interrupted by them.
    sigset_t stopSignals;
    ::sigemptyset(&stopSignals);
    ::sigaddset(&stopSignals, SIGTERM);
    ::sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    PATH.Set(CurrentDir());

    // Before anything is written: a second daemon here would share every file.
    pid_t holder = 0;
    auto instance = InstanceLock::Take(InstanceLockPath(PATH.Get()), &holder);
    if (!instance && (holder != 0 || instance.error().sysErrno == EWOULDBLOCK)) {
        std::fprintf(stderr, "Vantor: already running in %s (pid %d); not started\n", PATH.Get().c_str(),
                     static_cast<int>(holder));
        return 1;
    }
    // Taken from the environment before any thread, so the scripts and the
    // application never inherit it.
    const NotifyTarget notifyTarget = TakeNotifyTarget();

    log::Setup(PATH.Get());
    log::SetEcho(log::DetectEcho());
    log::Announce("Vantor ", VANTOR_VERSION, " starting in ", PATH.Get());
    if (!instance) {
        // A directory that cannot hold the lock still runs its one daemon.
        log::Error("take instance lock failured, exception->", instance.error());
    }

    RemoveLeftoverTempFiles(BaseConfigPath(PATH.Get()));
    // The one reading of the configuration; everything else takes it from the context.
    BaseConfig config = ReadBaseConfig(PATH.Get());
    log::SetMaxBytes(config.LogMaxBytes);
    SoftwareType.Set(config.SoftwareType);
    const std::string blocker = ConfigBlocker(config, BaseConfigPath(PATH.Get()));
    if (IsExampleDomain(config.Domain)) {
        log::Error("baseconfig file not set up, exception->", blocker);
    }
    DaemonContext ctx(PATH.Get(), std::move(config));
    VantorServer server(ctx);
    ServiceNotifier notifier(ServiceNotifier::Options{
        .socket = notifyTarget.socket,
        .watchdog = notifyTarget.watchdog,
        .watched =
            {
                {"supervision", &server.SupervisionProgress(), kSupervisionWindow},
                // Without an application to keep, its passes look for nothing;
                // a start script or a rollback's copy has a limit of its own.
                {"keeper", &ctx.watchedShell.Lookups(), kKeeperWindow,
                 [&ctx](std::int64_t nowMs) {
                     return ctx.manager.SoftwareInfo.Get() == nullptr || ctx.watchedShell.LookerBusy(nowMs);
                 }},
            },
        .status =
            [&] {
                ServiceFacts facts{.blocker = blocker,
                                   .activity = server.Activity(),
                                   .softwareType = SoftwareType.Get(),
                                   .version = std::nullopt,
                                   .daemonVersion = VANTOR_VERSION,
                                   .appFound = ctx.watchedShell.LastFound()};
                if (facts.softwareType != "vantor") {
                    auto version = InstalledVersion(InstalledVersionsPath(PATH.Get()), facts.softwareType);
                    if (version && *version) facts.version = **version;
                }
                return ServiceStatusText(facts);
            },
        .monoMs = [&ctx] { return ctx.clock.MonoMs(); },
    });
    notifier.Begin();
    server.Start();
    notifier.Ready();

    int sig = 0;
    while (::sigwait(&stopSignals, &sig) != 0) {
    }
    notifier.Stopping();
    log::Announce("Vantor stopping on ", SignalName(sig));
    (void)server.Stop(kStopGrace);
    log::Flush();
    // Whatever is still inside what cannot be interrupted (an upgrade's
    // download or script, a connection attempt) ends with the process, as a
    // kill would end it: the configuration is written whole or not at all, and
    // the next upgrade empties the download area.
    std::_Exit(0);
}
