#include "daemonContext.hpp"

#include <utility>

#include "global/common.hpp"
#include "server/cmd/linuxProcess.hpp"
#include "server/mqtt/client.hpp"
#include "server/mqtt/mqtt.hpp"

namespace vantor {

namespace {

class ProxyPublisher final : public Publisher {
public:
    Result Publish(const std::string &topic, const std::string &payload) override {
        auto session = Proxy.Get();
        if (!session) {
            return MakeError(ErrorCode::Mqtt, kNoClient);
        }
        return session->Publish(topic, payload);
    }
};

}  // namespace

Publisher &SessionPublisher() {
    static ProxyPublisher publisher;
    return publisher;
}

DaemonContext::DaemonContext(std::string dir, BaseConfig cfg)
    : installDir(std::move(dir)),
      config(std::move(cfg)),
      clock(SystemClock()),
      watchedShell(SystemShell(), clock),
      shell(watchedShell),
      publisher(SessionPublisher()),
      identity(config.Interface),
      platform(config.Domain),
      commands{
          .publisher = publisher,
          .shell = shell,
          .timestamp = TimestampNow,
          .installDir = [this] { return installDir; },
          .macAddress = [] { return MacAddress.Get(); },
          .ip = [] { return IP.Get(); },
          .setSoftwareType = [](const std::string &type) { SoftwareType.Set(type); },
          .connected =
              [] {
                  auto session = Proxy.Get();
                  return session != nullptr && session->IsConnected();
              },
      },
      manager(commands),
      queues(manager) {
    // Read once here: a file unreadable at upgrade time must not switch a check off.
    commands.upgradePublicKey.Set(config.UpgradePublicKey);
    commands.readyTimeout.Set(config.ReadyTimeout);
    commands.probation.Set(config.ProbationSeconds);
}

}  // namespace vantor
