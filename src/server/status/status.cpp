#include "server/status/status.hpp"

#include <algorithm>
#include <tuple>

#include "server/software/upgrade/states.hpp"
#include "utils/json.hpp"

namespace vantor {

bool Status::SameFacts(const Status &other) const {
    auto facts = [](const Status &s) {
        return std::tie(s.daemonVersion, s.installedVersion, s.ip, s.lastVerdict, s.mac, s.softwareType,
                        s.upgradeMessageId, s.upgradeState);
    };
    return facts(*this) == facts(other);
}

Status BuildStatus(const StatusFacts &facts) {
    Status s;
    s.daemonVersion = facts.daemonVersion;
    s.diskFree = facts.diskFree;
    s.installedVersion = facts.installedVersion;
    s.ip = facts.ip;
    s.mac = facts.mac;
    s.softwareType = facts.softwareType;
    s.timestamp = facts.timestamp;
    s.uptime = facts.uptime;
    if (const auto &record = facts.record) {
        s.upgradeMessageId = record->messageId;
        s.upgradeState = StateName(record->state);
        if (record->Settled()) {
            s.lastVerdict = s.upgradeState;
        }
        if (record->Watching()) {
            s.probationLeft = std::max<std::int64_t>(0, record->probationSeconds - record->watchedSeconds);
        }
    }
    return s;
}

std::string StatusJson(const Status &s) {
    json::ObjectWriter w;
    w.Text("daemonVersion", s.daemonVersion)
        .Int("diskFree", s.diskFree)
        .Text("installedVersion", s.installedVersion)
        .Text("ip", s.ip)
        .Text("lastVerdict", s.lastVerdict)
        .Text("mac", s.mac)
        .Bool("online", true)
        .Int("probationLeft", s.probationLeft)
        .Text("softwareType", s.softwareType)
        .Text("timestamp", s.timestamp)
        .Text("upgradeMessageId", s.upgradeMessageId)
        .Text("upgradeState", s.upgradeState)
        .Int("uptime", s.uptime);
    return w.Finish();
}

std::string OfflineJson(const std::string &mac) {
    json::ObjectWriter w;
    w.Text("mac", mac).Bool("online", false);
    return w.Finish();
}

}  // namespace vantor
