#include "utils/diskRoom.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace vantor {

namespace {

std::atomic<std::int64_t> gDiskReserve{kDefaultDiskReserve};

}  // namespace

void SetDiskReserve(std::int64_t bytes) {
    gDiskReserve.store(std::max<std::int64_t>(bytes, 0));
}

std::int64_t DiskReserve() {
    return gDiskReserve.load();
}

Expected<std::int64_t> FreeBytes(const std::string &path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        return SystemError("statvfs " + path);
    }
    // f_bavail, not f_bfree: the blocks kept for root are the system's last
    // resort, not the package's, even though the daemon runs as root.
    const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return static_cast<std::int64_t>(
        std::min<unsigned long long>(bytes, std::numeric_limits<std::int64_t>::max()));
}

Error NoRoom(const std::string &what, const std::string &figure, std::int64_t freeBytes,
             std::int64_t reserve) {
    const std::int64_t beyond = std::max<std::int64_t>(freeBytes - reserve, 0);
    return Error(ErrorCode::System, "no room for " + what + ": " + figure + ", " + std::to_string(beyond) +
                                        " free beyond the " + std::to_string(reserve) + " reserved");
}

DiskRoom::DiskRoom(const std::string &path, std::string what, std::int64_t reserve)
    : DiskRoom([path] { return FreeBytes(path); }, std::move(what), reserve) {}

DiskRoom::DiskRoom(FreeFn freeBytes, std::string what, std::int64_t reserve)
    : freeBytes_(std::move(freeBytes)),
      what_(std::move(what)),
      reserve_(std::max<std::int64_t>(reserve, 0)) {}

Result DiskRoom::measure() {
    auto free = freeBytes_();
    if (!free) {
        return std::unexpected(free.error());
    }
    free_ = *free;
    room_ = std::max<std::int64_t>(*free - reserve_, 0);
    since_ = 0;
    measured_ = true;
    return Ok();
}

Result DiskRoom::CheckAhead(std::int64_t bytes, const std::string &verb) {
    if (auto r = measure(); !r) {
        return r;
    }
    if (bytes > room_) {
        return std::unexpected(NoRoom(what_, std::to_string(bytes) + " bytes " + verb, free_, reserve_));
    }
    return Ok();
}

Result DiskRoom::BeforeWrite(std::int64_t n, std::int64_t done) {
    if (!measured_ || since_ + n > std::min(room_, kCheckEvery)) {
        if (auto r = measure(); !r) {
            return r;
        }
        if (n > room_) {
            return std::unexpected(
                NoRoom(what_, "stopped at " + std::to_string(done) + " bytes", free_, reserve_));
        }
    }
    since_ += n;
    return Ok();
}

}  // namespace vantor
