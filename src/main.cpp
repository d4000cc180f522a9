// Vantor: the device's supervisor. Started from its install directory, which
// becomes its working directory. Its only option is --version.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "VantorServer.hpp"
#include "global/common.hpp"
#include "logger/logger.hpp"
#include "utils/baseConfig.hpp"
#include "utils/jsonFileUtil.hpp"

#ifndef VANTOR_VERSION
#define VANTOR_VERSION "unknown"
#endif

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

    // A peer that closes a socket under us must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
        PATH.Set(cwd.string());
    }

    log::Setup(PATH.Get());
    log::Info("Vantor ", VANTOR_VERSION, " starting in ", PATH.Get());

    RemoveLeftoverTempFiles(BaseConfigPath(PATH.Get()));
    SoftwareType.Set(ReadBaseConfig(PATH.Get()).SoftwareType);

    auto top = NewServer();
    top->Open();
}
