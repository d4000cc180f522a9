// Process-wide state. A value that more than one thread reads or writes is a
// Guarded<T>: read and written whole under its own mutex and copied out, so no
// lock is ever held while a shell command, a request or a publication runs.
// docs/threads.md maps the threads, what each owns and which lock guards what.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace vantor {

class Client;

// A value read and written whole under its own mutex.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}
    T Get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void Set(T v) {
        std::lock_guard lock(mu_);
        value_ = std::move(v);
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

// Working directory captured at start-up; every file name is built from it.
extern Guarded<std::string> PATH;
// eth0's MAC address, upper case with colons; set by bring-up.
extern Guarded<std::string> MacAddress;
// Current IPv4 address in dotted form, refreshed on every supervision pass.
extern Guarded<std::string> IP;
// Name of the software this device runs ("vantor", "hvac", ...).
extern Guarded<std::string> SoftwareType;
// The device session, once bring-up has made one.
extern Guarded<std::shared_ptr<Client>> Proxy;

}  // namespace vantor
