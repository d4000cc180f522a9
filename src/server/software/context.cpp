/*
 * Supplies the daemon's command context, with replies routed through whichever session Proxy holds
 * at the moment of each publish.
 */
#include "server/software/context.hpp"

#include "global/topicType.hpp"
#include "model/replyBaseMsg.hpp"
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

// The MAC address is fetched for each reply, so a refreshed identity changes the topic of the next
// one.
Result CommandContext::Reply(std::string_view suffix, const std::string &payload) const {
    return publisher.Publish(MakeTopic(macAddress(), suffix), payload);
}

CommandContext &DaemonContext() {
    // Built on the first call and shared from then on; the lambdas read the process-wide state
    // when called, not now.
    static CommandContext context{
        .publisher = SessionPublisher(),
        .shell = SystemShell(),
        .timestamp = TimestampNow,
        .installDir = [] { return PATH.Get(); },
        .macAddress = [] { return MacAddress.Get(); },
        .ip = [] { return IP.Get(); },
        .setSoftwareType = [](const std::string &type) { SoftwareType.Set(type); },
    };
    return context;
}

}  // namespace vantor
