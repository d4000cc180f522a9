// Vantor: the device's supervisor. Started from its install directory, which
// becomes its working directory. Its only option is --version. SIGTERM and
// SIGINT stop it cleanly; the HVAC application it keeps runs on.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "VantorServer.hpp"
#include "daemonContext.hpp"
#include "global/common.hpp"
#include "logger/logger.hpp"
#include "utils/baseConfig.hpp"
#include "utils/httpClient.hpp"
#include "utils/jsonFileUtil.hpp"

#ifndef VANTOR_VERSION
#define VANTOR_VERSION "unknown"
#endif

namespace {

// A stop must be over within 5 s, DISCONNECT and the last log line included.
constexpr std::chrono::seconds kStopGrace{4};

std::string SignalName(int sig) {
    const char *abbrev = ::sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

int main(int argc, char **argv) {
    using namespace vantor;

    // Said before anything is set up, so that it works wherever the binary lies.
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        std::printf("Vantor %s\n", VANTOR_VERSION);
        return 0;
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

    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
        PATH.Set(cwd.string());
    }

    log::Setup(PATH.Get());
    log::Info("Vantor ", VANTOR_VERSION, " starting in ", PATH.Get());

    RemoveLeftoverTempFiles(BaseConfigPath(PATH.Get()));
    // The one reading of the configuration; everything else takes it from the context.
    BaseConfig config = ReadBaseConfig(PATH.Get());
    log::SetMaxBytes(config.LogMaxBytes);
    SoftwareType.Set(config.SoftwareType);
    DaemonContext ctx(PATH.Get(), std::move(config));
    VantorServer server(ctx);
    server.Start();

    int sig = 0;
    while (::sigwait(&stopSignals, &sig) != 0) {
    }
    log::Info("Vantor stopping on ", SignalName(sig));
    (void)server.Stop(kStopGrace);
    log::Flush();
    // Whatever is still inside what cannot be interrupted (an upgrade's
    // download or script, a connection attempt) ends with the process, as a
    // kill would end it: the configuration is written whole or not at all, and
    // the next upgrade empties the download area.
    std::_Exit(0);
}
