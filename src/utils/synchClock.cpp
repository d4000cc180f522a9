#include "utils/synchClock.hpp"

#include <atomic>

#include "model/currentTime.hpp"
#include "server/cmd/linuxProcess.hpp"

namespace vantor {

namespace {
std::atomic<bool> clockSet{false};
}  // namespace

bool ClockSetFromPlatform() {
    return clockSet.load();
}

Result SynchServerTime(const PlatformClient &platform) {
    auto body = platform.FetchCurrentTs();
    if (!body) {
        return std::unexpected(body.error());
    }
    // Only the first JSON value counts; whatever follows it is never read.
    auto now = DecodeCurrentTime(*body);
    if (!now) {
        return std::unexpected(now.error());
    }
    if (now->Code != 0) {
        return MakeError(ErrorCode::Generic, now->Msg);
    }
    if (now->Data.size() < 12) {
        return MakeError(ErrorCode::Generic, "time data too short: \"" + now->Data + "\"");
    }
    // Runs in a shell of its own, so it leaves nothing behind for the next two.
    (void)RunCommand("export  TZ='Asia/Shanghai'");
    // The platform's bytes reach date as one argument, never read by the shell.
    auto set = RunCommand("date --set=" + QuoteForShell(now->Data.substr(0, 12)));
    if (!set) {
        return std::unexpected(set.error());
    }
    clockSet.store(true);
    (void)RunCommand("hwclock -u -w");
    return Ok();
}

}  // namespace vantor
