// A bounded queue of jobs run by a small, fixed number of worker threads.
//
// Workers are started when work arrives and end after a spell without any, so
// an idle daemon holds no worker threads (and no touched stacks) at all. The
// queue is bounded both in jobs and in the bytes they carry: a caller whose
// job does not fit is told so, and decides itself whether to wait, retry or
// refuse the work upstream. Nothing is ever dropped here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vantor {

class WorkQueue {
public:
    struct Limits {
        std::size_t workers{1};     // jobs that run at once
        std::size_t capacity{16};   // jobs waiting, not counting those running
        std::size_t byteBudget{0};  // bytes the waiting jobs may carry; 0: no limit
        std::chrono::milliseconds idleExit{std::chrono::seconds(5)};
    };

    // `onIdle` runs on a worker each time the last running job ends and nothing
    // waits (the moment to hand memory back).
    explicit WorkQueue(Limits limits, std::function<void()> onIdle = {}) : state_(std::make_shared<State>()) {
        state_->limits = limits;
        if (state_->limits.workers == 0) state_->limits.workers = 1;
        state_->onIdle = std::move(onIdle);
    }

    // Runs what is queued and waits for the workers to end. The daemon's queues
    // live for the whole process; this is for tests.
    ~WorkQueue() {
        std::unique_lock lock(state_->mu);
        state_->stopping = true;
        state_->work.notify_all();
        state_->room.notify_all();
        state_->ended.wait(lock, [&] { return state_->threads == 0; });
    }

    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;

    // Takes no job from now on and drops those still waiting (they were never
    // started); waits at most `grace` for the running ones to end. True when
    // none is left running. The workers end on their own once idle.
    bool Stop(std::chrono::milliseconds grace) {
        std::unique_lock lock(state_->mu);
        state_->stopping = true;
        state_->jobs.clear();
        state_->bytes = 0;
        state_->work.notify_all();
        state_->room.notify_all();
        return state_->ended.wait_for(lock, grace, [&] { return state_->running == 0; });
    }

    // Queues the job unless the queue is full (or stopping); `bytes` is what the
    // job holds while it waits. A job larger than the whole budget is taken
    // when nothing else waits, so it cannot be refused for ever.
    bool TryPush(std::function<void()> job, std::size_t bytes = 0) {
        std::unique_lock lock(state_->mu);
        return pushLocked(lock, job, bytes);
    }

    // Whether a job of `bytes` would be taken now.
    bool HasRoom(std::size_t bytes = 0) const {
        std::lock_guard lock(state_->mu);
        return !state_->stopping && fits(bytes);
    }

    // As TryPush, waiting at most `wait` for room.
    bool Push(std::function<void()> job, std::size_t bytes, std::chrono::milliseconds wait) {
        std::unique_lock lock(state_->mu);
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (!fits(bytes)) {
            if (state_->stopping) return false;
            if (state_->room.wait_until(lock, deadline) == std::cv_status::timeout && !fits(bytes)) {
                return false;
            }
        }
        return pushLocked(lock, job, bytes);
    }

    // Jobs waiting, jobs running, worker threads alive.
    std::size_t Waiting() const {
        std::lock_guard lock(state_->mu);
        return state_->jobs.size();
    }
    std::size_t Running() const {
        std::lock_guard lock(state_->mu);
        return state_->running;
    }
    // Jobs waiting or running, read together: a job moving from one to the
    // other is never missed nor counted twice.
    std::size_t InFlight() const {
        std::lock_guard lock(state_->mu);
        return state_->jobs.size() + state_->running;
    }
    std::size_t Threads() const {
        std::lock_guard lock(state_->mu);
        return state_->threads;
    }

private:
    struct Job {
        std::function<void()> run;
        std::size_t bytes;
    };
    // Shared with the workers, which are detached and may outlive a moment of
    // the owner's destruction by the few instructions after their last unlock.
    struct State {
        Limits limits;
        std::function<void()> onIdle;
        mutable std::mutex mu;  // guards everything below
        std::condition_variable work;
        std::condition_variable room;
        std::condition_variable ended;
        std::deque<Job> jobs;
        std::size_t bytes{0};
        std::size_t running{0};
        std::size_t threads{0};
        std::size_t idleThreads{0};
        bool stopping{false};
    };

    bool fits(std::size_t bytes) const {
        const auto &s = *state_;
        if (s.jobs.size() >= s.limits.capacity) return false;
        if (s.limits.byteBudget == 0 || s.jobs.empty()) return true;
        return s.bytes + bytes <= s.limits.byteBudget;
    }

    bool pushLocked(std::unique_lock<std::mutex> &lock, std::function<void()> &job, std::size_t bytes) {
        auto &s = *state_;
        if (s.stopping || !fits(bytes)) return false;
        s.jobs.push_back(Job{std::move(job), bytes});
        s.bytes += bytes;
        if (s.idleThreads > 0 || s.threads >= s.limits.workers) {
            s.work.notify_one();
            return true;
        }
        ++s.threads;
        lock.unlock();
        try {
            std::thread([st = state_] { workerLoop(st); }).detach();
        } catch (const std::system_error &) {
            // The job stays queued: a running worker, or the next push, takes it.
            lock.lock();
            --s.threads;
        }
        return true;
    }

    static void workerLoop(std::shared_ptr<State> st) {
        auto &s = *st;
        std::unique_lock lock(s.mu);
        for (;;) {
            if (s.jobs.empty()) {
                if (s.stopping) break;
                ++s.idleThreads;
                bool woke =
                    s.work.wait_for(lock, s.limits.idleExit, [&] { return !s.jobs.empty() || s.stopping; });
                --s.idleThreads;
                if (!woke) break;
                continue;
            }
            Job job = std::move(s.jobs.front());
            s.jobs.pop_front();
            s.bytes -= job.bytes;
            ++s.running;
            s.room.notify_all();
            lock.unlock();
            try {
                job.run();
            } catch (...) {
                // A job's failure is its own; the worker carries on.
            }
            job.run = nullptr;  // whatever the job held goes before the idle hook runs
            lock.lock();
            --s.running;
            s.ended.notify_all();
            if (s.running == 0 && s.jobs.empty() && s.onIdle) {
                lock.unlock();
                s.onIdle();
                lock.lock();
            }
        }
        --s.threads;
        s.ended.notify_all();
    }

    std::shared_ptr<State> state_;
};

}  // namespace vantor
