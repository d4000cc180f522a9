// test-links: vantor_logger
#include "utils/workQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/testing.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Jobs that run until the test opens the gate, counting how many run at once.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open{false};
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};

    std::function<void()> Job() {
        return [this] {
            int now = inside.fetch_add(1) + 1;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return open; });
            }
            inside.fetch_sub(1);
            done.fetch_add(1);
        };
    }
    void Open() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(WorkQueue, RunsAtMostItsWorkersAndRefusesBeyondItsCapacity) {
    Gate gate;
    WorkQueue q(WorkQueue::Limits{.workers = 2, .capacity = 3, .byteBudget = 0, .idleExit = 5s});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(q.TryPush(gate.Job()));
    ASSERT_TRUE(testing::WaitFor([&] { return q.Running() == 2; }, 5s));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.TryPush(gate.Job())) << i;
    EXPECT_FALSE(q.HasRoom());
    EXPECT_FALSE(q.TryPush(gate.Job()));
    // Waiting for room ends at its bound when nothing makes room.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.Push(gate.Job(), 0, 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_EQ(q.Waiting(), 3u);
    EXPECT_EQ(q.Threads(), 2u);

    // A waiting push is taken as soon as a running job ends.
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        gate.Open();
    });
    EXPECT_TRUE(q.Push(gate.Job(), 0, 10s));
    opener.join();
    ASSERT_TRUE(testing::WaitFor([&] { return gate.done == 6; }, 10s));
    EXPECT_EQ(gate.most.load(), 2);
}

TEST(WorkQueue, ByteBudgetBoundsWhatWaits) {
    Gate gate;
    WorkQueue q(WorkQueue::Limits{.workers = 1, .capacity = 100, .byteBudget = 100, .idleExit = 5s});
    ASSERT_TRUE(q.TryPush(gate.Job(), 1000));  // runs at once: waiting bytes are what count
    ASSERT_TRUE(testing::WaitFor([&] { return q.Running() == 1; }, 5s));
    // A job larger than the whole budget is taken when nothing else waits.
    EXPECT_TRUE(q.TryPush(gate.Job(), 150));
    EXPECT_FALSE(q.TryPush(gate.Job(), 1));
    ASSERT_TRUE(testing::WaitFor(
        [&] {
            gate.Open();
            return gate.done == 2;
        },
        10s));
    Gate second;
    ASSERT_TRUE(q.TryPush(second.Job(), 0));
    ASSERT_TRUE(testing::WaitFor([&] { return q.Running() == 1; }, 5s));
    EXPECT_TRUE(q.TryPush(second.Job(), 60));
    EXPECT_FALSE(q.TryPush(second.Job(), 50));
    EXPECT_TRUE(q.TryPush(second.Job(), 40));
    second.Open();
    ASSERT_TRUE(testing::WaitFor([&] { return second.done == 3; }, 10s));
}

// A lane that holds one command at most asks InFlight: a job must count from
// its push until it has returned, also while it passes from waiting to running.
TEST(WorkQueue, InFlightCountsAJobFromItsPushUntilItHasReturned) {
    Gate gate;
    WorkQueue q(WorkQueue::Limits{.workers = 1, .capacity = 4, .byteBudget = 0, .idleExit = 5s});
    EXPECT_EQ(q.InFlight(), 0u);
    ASSERT_TRUE(q.TryPush(gate.Job()));
    ASSERT_TRUE(q.TryPush(gate.Job()));
    for (int i = 0; i < 100000 && q.Running() == 0; ++i) ASSERT_EQ(q.InFlight(), 2u) << i;
    ASSERT_TRUE(testing::WaitFor([&] { return q.Running() == 1; }, 5s));
    EXPECT_EQ(q.InFlight(), 2u);
    gate.Open();
    ASSERT_TRUE(testing::WaitFor([&] { return q.InFlight() == 0; }, 10s));
    EXPECT_EQ(gate.done.load(), 2);
}

TEST(WorkQueue, WorkersEndWhenIdleAndTheIdleHookRunsOncePerQuietSpell) {
    std::atomic<int> idle{0};
    std::atomic<int> ran{0};
    WorkQueue q(WorkQueue::Limits{.workers = 3, .capacity = 50, .byteBudget = 0, .idleExit = 100ms},
                [&] { idle.fetch_add(1); });
    EXPECT_EQ(q.Threads(), 0u);
    Gate gate;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.TryPush(gate.Job()));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.TryPush([&] { ran.fetch_add(1); }));
    EXPECT_EQ(idle.load(), 0);
    gate.Open();
    ASSERT_TRUE(testing::WaitFor([&] { return ran == 20 && gate.done == 3; }, 10s));
    ASSERT_TRUE(testing::WaitFor([&] { return q.Threads() == 0; }, 5s));
    EXPECT_EQ(idle.load(), 1);
    // New work after the workers ended starts a worker again.
    ASSERT_TRUE(q.TryPush([&] { ran.fetch_add(1); }));
    ASSERT_TRUE(testing::WaitFor([&] { return ran == 21 && idle == 2; }, 5s));
}

}  // namespace
}  // namespace vantor
