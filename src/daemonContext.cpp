#include "daemonContext.hpp"

#include <utility>

#include "global/common.hpp"
#include "global/topicType.hpp"
#include "model/replyBaseMsg.hpp"
#include "server/cmd/linuxProcess.hpp"
#include "server/mqtt/client.hpp"
#include "server/mqtt/mqtt.hpp"
#include "server/software/softwareInfo.hpp"
#include "utils/diskRoom.hpp"
#include "utils/installedVersions.hpp"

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

bool SessionConnected() {
    auto session = Proxy.Get();
    return session != nullptr && session->IsConnected();
}

// The status goes out retained and at QoS 1: it is the one message a broker
// keeps for those who ask later.
Result PublishStatus(const std::string &mac, const std::string &payload) {
    auto session = Proxy.Get();
    if (!session) {
        return MakeError(ErrorCode::Mqtt, kNoClient);
    }
    return session->Publish(MakeTopic(mac, kTopicStatus), payload,
                            Client::Delivery{.qos = 1, .retained = true});
}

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
          .connected = SessionConnected,
      },
      manager(commands),
      queues(manager),
      status([this] { return GatherStatus(); }, PublishStatus, SessionConnected),
      startedMs(clock.MonoMs()) {
    commands.recordChanged = [this] { status.Changed(); };
    // Read once here: a file unreadable at upgrade time must not switch a check off.
    commands.upgradePublicKey.Set(config.UpgradePublicKey);
    commands.readyTimeout.Set(config.ReadyTimeout);
    commands.probation.Set(config.ProbationSeconds);
}

StatusFacts DaemonContext::GatherStatus() const {
    StatusFacts facts;
    facts.daemonVersion = DaemonVersion();
    facts.mac = MacAddress.Get();
    facts.ip = IP.Get();
    facts.softwareType = RunningType(manager.SoftwareInfo.Get());
    // An unreadable record counts as none here: the upgrade says why elsewhere.
    if (auto version = InstalledVersion(InstalledVersionsPath(installDir), facts.softwareType);
        version && *version) {
        facts.installedVersion = **version;
    }
    facts.record = manager.Record();
    facts.diskFree = FreeBytes(installDir).value_or(0);
    facts.uptime = (clock.MonoMs() - startedMs) / 1000;
    facts.timestamp = TimestampNow();
    return facts;
}

}  // namespace vantor
