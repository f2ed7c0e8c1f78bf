#pragma once

// Threads for the file work of uploads (the check of "file_path", the reads
// of the body): each upload gets a worker with a thread of its own, so a
// file on a network mount that stops answering holds up its own upload and
// no other. A read blocked in the kernel cannot be cancelled, so no thread
// is ever joined: a thread ends by itself once its upload has let go of the
// worker and the task in hand has returned, and it holds nothing but what
// it shares with the worker, so a read that returns long after the upload,
// the service or the loop have gone touches nothing freed. The threads alive
// at once, stuck ones included, are capped.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace BrenvikDaemon {

// Runs tasks one after another on its own thread; the thread ends after the
// last reference to the worker is gone and the queued tasks have run.
class UploadWorker {
public:
    using Task = std::function<void()>;

    struct Lane {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Task> tasks;
        bool closed = false;
    };

    explicit UploadWorker(std::shared_ptr<Lane> lane) : lane(std::move(lane)) {}
    ~UploadWorker();
    UploadWorker(const UploadWorker&) = delete;
    UploadWorker& operator=(const UploadWorker&) = delete;

    // Any thread, also from a task of this worker.
    void post(Task task);

private:
    const std::shared_ptr<Lane> lane;
};

class UploadWorkers {
public:
    explicit UploadWorkers(std::size_t max_threads) : max_threads(max_threads) {}

    // A worker with a thread of its own; null when max_threads threads are
    // alive or the system refuses another one.
    std::shared_ptr<UploadWorker> open();
    // Threads alive now, stuck ones included.
    std::size_t threads() const { return alive->load(); }

private:
    const std::size_t max_threads;
    // Shared with the threads: they outlive this object when stuck.
    const std::shared_ptr<std::atomic<std::size_t>> alive = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace BrenvikDaemon
