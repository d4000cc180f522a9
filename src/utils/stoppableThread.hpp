// A long-lived thread with a stop path: it is told to stop through its
// stop_token (its waits must watch it), and its owner can wait for it with a
// bound. A thread caught inside something that cannot be interrupted (a
// connection attempt, a shell command within its own time limit) is then not
// waited for longer: the daemon's stop goes on and the process ends around it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace vantor {

class StoppableThread {
public:
    StoppableThread() = default;
    template <typename Fn>
    explicit StoppableThread(Fn fn) : done_(std::make_shared<Done>()) {
        thread_ = std::jthread([done = done_, fn = std::move(fn)](std::stop_token stop) mutable {
            fn(stop);
            std::lock_guard lock(done->mu);
            done->ended = true;
            done->cv.notify_all();
        });
    }
    StoppableThread(StoppableThread &&) = default;
    StoppableThread &operator=(StoppableThread &&) = default;
    // Asks it to stop and waits for it, however long that takes.
    ~StoppableThread() = default;

    bool Started() const { return thread_.joinable(); }
    void RequestStop() { thread_.request_stop(); }
    // Asks it to stop and waits at most `grace` for it to end; true when it did
    // (it is then joined).
    bool Stop(std::chrono::milliseconds grace) {
        if (!thread_.joinable()) return true;
        thread_.request_stop();
        {
            std::unique_lock lock(done_->mu);
            if (!done_->cv.wait_for(lock, grace, [&] { return done_->ended; })) return false;
        }
        thread_.join();
        return true;
    }

private:
    struct Done {
        std::mutex mu;  // guards ended
        std::condition_variable cv;
        bool ended{false};
    };
    std::shared_ptr<Done> done_;
    std::jthread thread_;
};

// Waits `d` or until `stop` is requested, whichever comes first; false when
// stopped.
inline bool WaitOrStop(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace vantor
