// Vantor: the device's supervisor. Started from its install directory, which
// becomes its working directory; it has no command line of its own.
#include <malloc.h>

#include <csignal>
#include <filesystem>

#include "VantorServer.hpp"
#include "global/common.hpp"
#include "logger/logger.hpp"
#include "utils/baseConfig.hpp"
#include "utils/jsonFileUtil.hpp"

int main() {
    using namespace vantor;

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

    RemoveLeftoverTempFiles(BaseConfigPath(PATH.Get()));
    SoftwareType.Set(ReadBaseConfig(PATH.Get()).SoftwareType);

    auto top = NewServer();
    top->Open();
}
