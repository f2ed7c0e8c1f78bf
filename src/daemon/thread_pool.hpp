#pragma once

// A small elastic pool of detached worker threads over one blocking
// concurrent task queue. No thread exists until a task comes; another one is
// started only while tasks wait and fewer than the maximum run; a worker
// that has found nothing to do four times in a row (about 0.6 s) ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <concurrentqueue/blockingconcurrentqueue.h>

// How long one wait for a task lasts, and how many empty waits in a row end
// a worker. Production values by default; tests shorten them.
struct ThreadPoolTimings {
    std::chrono::milliseconds idle_wait{150};
    int idle_waits_to_exit = 4;
    // Tests only: runs on a worker that has just decided to end by idleness.
    std::function<void()> before_idle_exit;
};

class ThreadPool {
public:
    using Task = std::function<void()>;
    using Timings = ThreadPoolTimings;

    ThreadPool(int max_threads, const std::string& name, Timings timings = {});
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // False once the pool is stopping (the task is dropped) or when the
    // queue could not take it. Callable from any thread, also from a task.
    bool enqueue_(const Task& task);
    // Starts up to n more workers, never more than max_threads in all.
    void start(int n);
    // Returns once every worker has ended; stops nothing, so with tasks
    // queued it waits until they have run and the workers ended by idleness.
    void waitAll();
    // Drops the queued tasks and returns once every worker has ended.
    void joinAll();
    // No task is accepted any more; workers leave after the task in hand.
    void notifyStop();

    int running_workers() const { return running.load(); }
    const std::string& thread_name() const { return name; }

private:
    // joinAll puts a fresh queue in place while workers may still wait on
    // the old one; each holds its own reference, and a task taken from a
    // replaced queue is dropped instead of run.
    struct Queue {
        Queue() : tasks(192) {}
        moodycamel::BlockingConcurrentQueue<Task> tasks;
    };

    std::shared_ptr<Queue> current_queue() const;
    void worker_loop();
    // A leaving worker gives up its place; true when it must stay after all
    // because a task came in meanwhile that no other worker would see.
    bool leave_or_stay();
    void wait_until_no_worker();

    const std::string name;
    const int max_threads;
    const Timings timings;
    std::atomic<int> running{0};
    std::atomic<bool> stop{false};

    mutable std::mutex queue_mutex;        // guards `queue` (the pointer only)
    std::shared_ptr<Queue> queue;

    std::mutex workers_mutex;              // `running` changes and the wait for 0
    std::condition_variable workers_done;
};
