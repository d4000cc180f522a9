// One daemon per installation: the first takes an exclusive lock on a file in
// the install directory and holds it for its whole life, with its pid written
// in it. The lock goes with the process however it ends (a crash, a kill, a
// power cut), so a file left behind never blocks the next start. The file is
// not handed to what the daemon starts: the application that outlives the
// daemon must not keep its successor out.
#pragma once

#include <sys/types.h>

#include <string>

#include "utils/error.hpp"
#include "utils/uniqueFd.hpp"

namespace vantor {

// installDir + "/vantor.pid"
std::string InstanceLockPath(const std::string &installDir);

class InstanceLock {
public:
    // Takes the lock of `path` at once, or fails: with `holder` set to the pid
    // written by the daemon that holds it (0 when it wrote none yet), or, with
    // `holder` 0, because the file cannot be opened.
    static Expected<InstanceLock> Take(const std::string &path, pid_t *holder);

    InstanceLock(InstanceLock &&) = default;
    InstanceLock &operator=(InstanceLock &&) = default;

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace vantor
