// The room rule: whatever the daemon writes for an upgrade (the package, its
// unpacked files) leaves at least the reserve free on the file system it is
// written to, so that a server or a package cannot fill the device's disk.
// What does not fit is refused before it is written when its size is known, and
// stopped where it would no longer fit when it is not.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "utils/error.hpp"

namespace vantor {

inline constexpr std::int64_t kDefaultDiskReserve = 16 * 1024 * 1024;

// The reserve every writer below keeps by default ("diskReserve"). Set once at
// start-up; a writer takes the value current when it starts.
void SetDiskReserve(std::int64_t bytes);
std::int64_t DiskReserve();

// The bytes an unprivileged writer may still put on the file system holding
// `path` (a file or directory that exists).
Expected<std::int64_t> FreeBytes(const std::string &path);

// The error of a write that does not fit: "no room for <what>: <figure>, <free
// beyond the reserve> free beyond the <reserve> reserved", where `figure` says
// what was asked ("167772160 bytes announced", "stopped at 33554432 bytes").
Error NoRoom(const std::string &what, const std::string &figure, std::int64_t freeBytes,
             std::int64_t reserve);

// One stream of writes into one file system. The free space is read again
// before a write once `kCheckEvery` bytes have gone out since the last reading,
// or sooner when the write would pass what that reading left: a statvfs every
// few MiB, not every buffer. Others writing to the same file system meanwhile
// can take at most that much of the reserve.
class DiskRoom {
public:
    static constexpr std::int64_t kCheckEvery = 4 * 1024 * 1024;
    using FreeFn = std::function<Expected<std::int64_t>()>;

    // Writes into the file system holding `path`; `what` names them in errors.
    DiskRoom(const std::string &path, std::string what, std::int64_t reserve = DiskReserve());
    // The same over a given measure of free space (for tests).
    DiskRoom(FreeFn freeBytes, std::string what, std::int64_t reserve);

    // `bytes` still to be written, their whole size known ahead: refused at
    // once, "<bytes> bytes <verb>", when they do not fit beside the reserve.
    // Reads the free space afresh; later writes count from this reading.
    Result CheckAhead(std::int64_t bytes, const std::string &verb = "announced");
    // Before writing `n` more bytes. `done` is what this stream has stored so far
    // (named in the error: "stopped at <done> bytes").
    Result BeforeWrite(std::int64_t n, std::int64_t done);

    std::int64_t Reserve() const { return reserve_; }

private:
    Result measure();

    FreeFn freeBytes_;
    std::string what_;
    std::int64_t reserve_;
    bool measured_{false};
    // At the last reading: what could still be written beside the reserve.
    std::int64_t room_{0};
    std::int64_t free_{0};
    // Written since the last reading.
    std::int64_t since_{0};
};

}  // namespace vantor
