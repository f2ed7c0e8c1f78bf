/*
 * Each UploadWorker owns a lane, a task queue guarded by a mutex and condition variable, served by
 * one detached thread. UploadWorkers::open caps the number of such threads with a shared atomic
 * counter that each thread decrements on exit. Tasks run in posting order. Destroying the worker
 * closes the lane.
 */
#include "device/upload_workers.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_name.hpp"

namespace BrenvikDaemon {

namespace {

void run_lane(const std::shared_ptr<UploadWorker::Lane>& lane, const std::shared_ptr<std::atomic<std::size_t>>& alive) {
    platform::set_current_thread_name("th_upload_io");
    for (;;) {
        UploadWorker::Task task;
        {
            std::unique_lock lock(lane->mutex);
            lane->ready.wait(lock, [&] { return !lane->tasks.empty() || lane->closed; });
            // A closed lane still drains its queued tasks first; the thread exits only once the
            // queue is empty.
            if (lane->tasks.empty()) break;
            task = std::move(lane->tasks.front());
            lane->tasks.pop_front();
        }
        task();
        // Before the next wait: the task may hold the last reference to the
        // worker, whose release is what closes the lane.
        task = nullptr;
    }
    --*alive;
}

}  // namespace

UploadWorker::~UploadWorker() {
    {
        std::lock_guard lock(lane->mutex);
        lane->closed = true;
    }
    lane->ready.notify_one();
}

void UploadWorker::post(Task task) {
    {
        std::lock_guard lock(lane->mutex);
        lane->tasks.push_back(std::move(task));
    }
    lane->ready.notify_one();
}

std::shared_ptr<UploadWorker> UploadWorkers::open() {
    std::size_t n = alive->load();
    do {
        // On failure, compare_exchange_weak reloads n, so concurrent opens can never push the
        // count past max_threads.
        if (n >= max_threads) return nullptr;
    } while (!alive->compare_exchange_weak(n, n + 1));
    auto lane = std::make_shared<UploadWorker::Lane>();
    try {
        std::thread([lane, alive = alive] { run_lane(lane, alive); }).detach();
    } catch (const std::system_error&) {
        // If the thread cannot be started, the reserved slot is given back.
        --*alive;
        return nullptr;
    }
    return std::make_shared<UploadWorker>(std::move(lane));
}

}  // namespace BrenvikDaemon
