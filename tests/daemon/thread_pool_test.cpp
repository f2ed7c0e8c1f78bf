#include "daemon/thread_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Short waits so that idle exit takes milliseconds.
const ThreadPool::Timings kFast{std::chrono::milliseconds(5), 4, {}};

// Polls until the condition holds or two seconds pass.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A gate the tasks wait on until the test opens it.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    void open() { promise.set_value(); }
    void wait() const { future.wait(); }
};

}  // namespace

TEST(ThreadPool, GrowsOnDemandUpToItsMaximumAndEndsIdleWorkers) {
    ThreadPool pool(3, "grow", kFast);
    EXPECT_EQ(pool.running_workers(), 0);
    pool.waitAll();  // never had a task: returns at once

    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    ASSERT_TRUE(pool.enqueue_([&] { ++started; gate.wait(); ++done; }));
    ASSERT_TRUE(eventually([&] { return started == 1; }));
    EXPECT_EQ(pool.running_workers(), 1);

    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.enqueue_([&] { ++started; gate.wait(); ++done; }));
    ASSERT_TRUE(eventually([&] { return started == 3; }));
    EXPECT_EQ(pool.running_workers(), 3);

    gate.open();
    ASSERT_TRUE(eventually([&] { return done == 11; }));
    pool.waitAll();
    EXPECT_EQ(pool.running_workers(), 0);

    // It grows back on the next task.
    std::atomic<bool> again{false};
    ASSERT_TRUE(pool.enqueue_([&] { again = true; }));
    EXPECT_TRUE(eventually([&] { return again.load(); }));
}

TEST(ThreadPool, WorkersCarryThePoolName) {
    ThreadPool pool(1, "mqsink", kFast);
    std::promise<std::string> seen;
    pool.enqueue_([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen.set_value(buffer);
    });
    EXPECT_EQ(seen.get_future().get(), "th_mqsink");
    EXPECT_EQ(pool.thread_name(), "th_mqsink");
}

TEST(ThreadPool, StoppingDropsQueuedTasksAndWaitsForTheRunningOne) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "joinAll");
        auto pool = std::make_unique<ThreadPool>(1, "drop", kFast);
        Gate gate;
        std::atomic<bool> first_running{false};
        std::atomic<bool> first_done{false};
        std::atomic<int> others{0};
        pool->enqueue_([&] { first_running = true; gate.wait(); first_done = true; });
        ASSERT_TRUE(eventually([&] { return first_running.load(); }));
        for (int i = 0; i < 49; ++i) pool->enqueue_([&] { ++others; });

        std::thread opener([&] {
            std::this_thread::sleep_for(20ms);
            gate.open();
        });
        if (destroy) pool.reset();
        else pool->joinAll();
        EXPECT_TRUE(first_done);
        EXPECT_EQ(others, 0);
        opener.join();
        if (pool) {
            // joinAll stops nothing: the pool takes tasks again.
            std::atomic<bool> later{false};
            EXPECT_TRUE(pool->enqueue_([&] { later = true; }));
            EXPECT_TRUE(eventually([&] { return later.load(); }));
        }
        EXPECT_EQ(others, 0);
    }
}

TEST(ThreadPool, RefusesTasksOnceStopping) {
    ThreadPool pool(2, "stop", kFast);
    pool.notifyStop();
    std::atomic<bool> ran{false};
    EXPECT_FALSE(pool.enqueue_([&] { ran = true; }));
    pool.waitAll();
    EXPECT_FALSE(ran);
}

TEST(ThreadPool, TaskEnqueuedWhileTheLastWorkerLeavesStillRuns) {
    // The task comes after the only worker has decided to end, while it
    // still counts as running: no new worker is started for it, so the
    // leaving one must take it.
    std::atomic<bool> ran{false};
    std::atomic<bool> enqueued{false};
    ThreadPool* pool_ptr = nullptr;
    ThreadPool::Timings timings{std::chrono::milliseconds(1), 1, [&] {
                                    if (!enqueued.exchange(true)) pool_ptr->enqueue_([&] { ran = true; });
                                }};
    ThreadPool pool(1, "race", timings);
    pool_ptr = &pool;
    ASSERT_TRUE(pool.enqueue_([] {}));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    pool.waitAll();
}

TEST(ThreadPool, TasksMayEnqueueTasks) {
    ThreadPool pool(2, "nest", kFast);
    std::atomic<int> count{0};
    std::function<void()> step = [&] {
        if (++count < 100) pool.enqueue_(step);
    };
    pool.enqueue_(step);
    EXPECT_TRUE(eventually([&] { return count == 100; }));
}
