#include "utils/instanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace vantor {

std::string InstanceLockPath(const std::string &installDir) {
    return installDir + "/vantor.pid";
}

Expected<InstanceLock> InstanceLock::Take(const std::string &path, pid_t *holder) {
    *holder = 0;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.Valid()) {
        return SystemError("open " + path);
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char text[32] = {};
        const ssize_t n = ::pread(fd.Get(), text, sizeof text - 1, 0);
        int pid = 0;
        if (n > 0) {
            (void)std::from_chars(text, text + n, pid);
        }
        *holder = pid > 0 ? pid : 0;
        return SystemError("lock " + path, err);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The pid is for the operator; the lock alone decides.
    if (::ftruncate(fd.Get(), 0) == 0) {
        [[maybe_unused]] auto n = ::pwrite(fd.Get(), pid.data(), pid.size(), 0);
    }
    return InstanceLock(std::move(fd));
}

}  // namespace vantor
