/*
 * Publishes a payload on the device's own topic, asking for the MAC address on each call.
 */
#include "server/software/context.hpp"

#include "global/topicType.hpp"
#include "model/replyBaseMsg.hpp"

namespace vantor {

Result CommandContext::Reply(std::string_view suffix, const std::string &payload) const {
    return publisher.Publish(MakeTopic(macAddress(), suffix), payload);
}

}  // namespace vantor
