#include "daemon/thread_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"

ThreadPool::ThreadPool(int max_threads, const std::string& name, Timings timings)
    : name("th_" + name), max_threads(std::max(max_threads, 0)), timings(timings),
      queue(std::make_shared<Queue>()) {}

ThreadPool::~ThreadPool() {
    stop = true;
    joinAll();
}

std::shared_ptr<ThreadPool::Queue> ThreadPool::current_queue() const {
    std::lock_guard lock(queue_mutex);
    return queue;
}

bool ThreadPool::enqueue_(const Task& task) {
    if (stop) return false;
    const auto q = current_queue();
    // enqueue() posts the unit to the queue's semaphore, waking one waiting
    // worker; a count still positive afterwards means no one was waiting.
    if (!q->tasks.enqueue(task)) return false;
    if (q->tasks.size_approx() > 0) start(1);
    return true;
}

void ThreadPool::start(int n) {
    std::lock_guard lock(workers_mutex);
    if (stop) return;
    const int k = std::min(n, max_threads - running.load());
    for (int i = 0; i < k; ++i) {
        ++running;
        try {
            std::thread([this] { worker_loop(); }).detach();
        } catch (const std::system_error&) {
            --running;
            return;
        }
    }
}

void ThreadPool::worker_loop() {
    // The kernel refuses names longer than 15 bytes.
    if (name.size() <= 15) BrenvikDaemon::platform::set_current_thread_name(name);
    int idle_waits = 0;
    for (;;) {
        if (stop) break;
        std::shared_ptr<Queue> q = current_queue();
        Task task;
        if (q->tasks.wait_dequeue_timed(task, timings.idle_wait)) {
            // An empty task only wakes us; a task of a replaced queue was
            // discarded by joinAll.
            if (!task || q != current_queue()) continue;
            q.reset();
            task();
            idle_waits = 0;
            continue;
        }
        q.reset();
        if (++idle_waits < timings.idle_waits_to_exit) continue;
        if (timings.before_idle_exit) timings.before_idle_exit();
        if (!leave_or_stay()) return;
        idle_waits = 0;
    }
    std::lock_guard lock(workers_mutex);
    --running;
    workers_done.notify_all();
}

bool ThreadPool::leave_or_stay() {
    // Decided under the lock that start() takes: a task enqueued while we
    // leave either finds our place free in start(), or is seen here.
    std::lock_guard lock(workers_mutex);
    if (!stop && current_queue()->tasks.size_approx() > 0) return true;
    --running;
    workers_done.notify_all();
    return false;
}

void ThreadPool::wait_until_no_worker() {
    std::unique_lock lock(workers_mutex);
    workers_done.wait(lock, [this] { return running.load() == 0; });
}

void ThreadPool::waitAll() { wait_until_no_worker(); }

void ThreadPool::joinAll() {
    std::shared_ptr<Queue> old;
    {
        std::lock_guard lock(queue_mutex);
        old = queue;
        queue = std::make_shared<Queue>();
    }
    // Wake the workers waiting on the old queue at once instead of after
    // their wait runs out; they find the new queue (or the stop) next.
    for (int i = running.load(); i > 0; --i) old->tasks.enqueue(Task{});
    wait_until_no_worker();
    // The old queue and the tasks it still holds go here, never run.
}

void ThreadPool::notifyStop() { stop = true; }
