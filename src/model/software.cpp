/*
 * Builds the software-info message and writes it as one flat object, head first.
 */
#include "model/software.hpp"

#include <utility>

namespace vantor {

Software NewSoftware(std::int32_t code, std::string msg, std::string msgId, std::string ts, std::string stype,
                     std::string ip) {
    // The base class is the first element of this aggregate, so the head must come before the
    // members Software adds.
    return Software{NewReplyMsg(code, std::move(msg), std::move(msgId), std::move(ts)), std::move(stype),
                    std::move(ip)};
}

std::string ToJson(const Software &msg) {
    json::ObjectWriter w;
    WriteHead(w, msg);
    w.Text("softwareType", msg.SoftwareType).Text("ip", msg.Ip);
    return w.Finish();
}

}  // namespace vantor
