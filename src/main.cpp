// Vantor: the device's supervisor. Started from its install directory, which
// becomes its working directory; it has no command line of its own.
#include <csignal>
#include <filesystem>

#include "VantorServer.hpp"
#include "global/common.hpp"
#include "logger/logger.hpp"
#include "utils/commonUtils.hpp"
#include "utils/jsonFileUtil.hpp"

int main() {
    using namespace vantor;

    // A peer that closes a socket under us must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
        PATH.Set(cwd.string());
    }

    log::Setup(PATH.Get());

    RemoveLeftoverTempFiles(PATH.Get() + "/baseconfig.json");
    auto config = ReadJson2Map(PATH.Get() + "/baseconfig.json");
    if (!config) {
        log::Error("read baseconfig file failured, exception->", config.error());
    }
    const json::Value *type = config ? FindValue(*config, "softwareType") : nullptr;
    SoftwareType.Set(type == nullptr || type->IsNull() ? std::string("vantor") : Strval(type));

    auto top = NewServer();
    server.store(top.get());
    top->Open();
}
