// The daemon's sign of life for the package's upgrade watchdog. After the
// daemon's own upgrade the new daemon has "probationSeconds" to reach the
// platform; when the platform is down meanwhile, a heartbeat that keeps
// changing tells the watchdog that the daemon runs and keeps trying, so it
// waits longer instead of putting the previous package back. The session loop
// beats on every pass; a daemon that hangs there stops beating.
//
// The file lies in the service's runtime directory (/run, so nothing of a
// previous boot counts), which systemd makes for vantor.service. Only the
// modification time matters: the watchdog notes when it last changed, on its
// own clock, so a clock set from the platform meanwhile changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/error.hpp"

namespace vantor {

inline constexpr const char *kHeartbeatFile = "/run/vantor/heartbeat";
// Often enough for the watchdog's freshness window (minutes), rare enough to
// cost nothing.
inline constexpr std::chrono::seconds kHeartbeatEvery{5};

// Sets the file's modification time to now, creating the file but never its
// directory: where the directory is missing (a daemon run by hand or by a
// test) nothing is written.
Result TouchHeartbeat(const std::string &file);

// Whether a beat is due at `nowMs` when the last one was at `lastMs`, both on a
// monotonic clock; `lastMs` below 0 means none yet.
bool HeartbeatDue(std::int64_t lastMs, std::int64_t nowMs);

// One beat of kHeartbeatFile at most every kHeartbeatEvery; for the session
// loop's thread alone. A failure is not the daemon's concern: without a
// heartbeat the watchdog only waits less.
void Heartbeat(std::int64_t nowMs);

}  // namespace vantor
