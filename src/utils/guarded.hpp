// A value that more than one thread reads or writes: read and written whole
// under its own mutex and copied out, so no lock is ever held while a shell
// command, a request or a publication runs. docs/threads.md maps the threads,
// what each owns and which lock guards what.
#pragma once

#include <mutex>
#include <utility>

namespace vantor {

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    T Get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    // The old value is destroyed once the lock is released: a value whose end
    // waits for other threads (a session, an MQTT client) never waits under it.
    void Set(T v) {
        {
            std::lock_guard lock(mu_);
            std::swap(value_, v);
        }
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

}  // namespace vantor
