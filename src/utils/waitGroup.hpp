// A counter that a thread can wait on until it is zero.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vantor {

class WaitGroup {
public:
    void Add(int n) {
        std::lock_guard lock(mu_);
        count_ += n;
        if (count_ <= 0) cv_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return count_ <= 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_{0};
};

}  // namespace vantor
