#include "forwardProxy.hpp"

#include <unistd.h>

namespace vantor::testing {

bool ForwardProxy::Start(std::chrono::milliseconds timeout) {
    const std::string portFile = work_ / "port";
    ::unlink(portFile.c_str());
    if (!process_.Start({"/usr/bin/python3", SupportDir() + "/proxy.py", "--port-file", portFile, "--log",
                         work_ / "requests.log"},
                        {}, std::nullopt, work_ / "proxy.out")) {
        return false;
    }
    return WaitFor(
        [&] {
            const std::string text = ReadFile(portFile);
            if (text.empty()) {
                return false;
            }
            port_ = std::stoi(text);
            return PortAccepts(port_);
        },
        timeout, std::chrono::milliseconds(20));
}

std::string ForwardProxy::Url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

namespace {

std::vector<std::string> Field(const std::string &log, bool second) {
    std::vector<std::string> out;
    for (const auto &line : ReadLines(log)) {
        const auto tab = line.rfind('\t');
        if (tab == std::string::npos) continue;
        out.push_back(second ? line.substr(tab + 1) : line.substr(0, tab));
    }
    return out;
}

}  // namespace

std::vector<std::string> ForwardProxy::Requests() const {
    return Field(work_ / "requests.log", false);
}

std::vector<std::string> ForwardProxy::Authorizations() const {
    return Field(work_ / "requests.log", true);
}

}  // namespace vantor::testing
