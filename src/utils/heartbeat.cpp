#include "utils/heartbeat.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "utils/uniqueFd.hpp"

namespace vantor {

Result TouchHeartbeat(const std::string &file) {
    // A link planted in its place is not refreshed through.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd.Valid()) {
        return SystemError("open " + file);
    }
    if (::futimens(fd.Get(), nullptr) != 0) {
        return SystemError("futimens " + file);
    }
    return Ok();
}

bool HeartbeatDue(std::int64_t lastMs, std::int64_t nowMs) {
    constexpr std::int64_t every = std::chrono::milliseconds(kHeartbeatEvery).count();
    // A clock that went backwards (another clock handed in) beats at once.
    return lastMs < 0 || nowMs - lastMs >= every || nowMs < lastMs;
}

void Heartbeat(std::int64_t nowMs) {
    static std::int64_t lastMs = -1;  // the session loop's thread only
    if (!HeartbeatDue(lastMs, nowMs)) {
        return;
    }
    lastMs = nowMs;
    (void)TouchHeartbeat(kHeartbeatFile);
}

}  // namespace vantor
