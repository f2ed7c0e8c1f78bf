#pragma once

// The receiver stage of one MQTT client. The library calls back on its own
// threads; this stage copies each message or event there and hands it to the
// client's receivers on a worker of its own, so that receivers never run on
// a library thread. Deliveries of one client keep the order in which the
// library produced them: they wait in one queue that a single worker at a
// time drains.
//
// A direct stage skips the worker: receivers run on the calling (library)
// thread, for receivers that do no more than copy and post. Only the
// reconnect hook still goes to a worker, as it calls into the library.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/thread_pool.hpp"
#include "net/mqtt_types.hpp"

namespace Brenvik::MQTT {

// A client's receivers, called in the order they were added.
class MultiSink {
public:
    // A null receiver adds nothing (true); one whose `user` is listed: false.
    bool AddSink(const Sink* sink);
    // Null removes every receiver (true); else the one with that `user`.
    bool RemoveSink(const Sink* sink);
    void ClearSinks();
    std::size_t size() const;

    void on_message(const char* topic, const void* payload, std::uint32_t length);
    void on_event(Event event, bool ok, const char* text);

private:
    mutable std::mutex mutex;  // held while receivers run
    std::vector<Sink> sinks;
};

class ThreadPoolSink {
public:
    // `reconnect_hook` runs right after a CONNECTION_LOST has reached every
    // receiver, on the same worker.
    explicit ThreadPoolSink(std::function<void()> reconnect_hook, ThreadPoolTimings timings = {},
                            bool direct = false);
    ~ThreadPoolSink();
    ThreadPoolSink(const ThreadPoolSink&) = delete;
    ThreadPoolSink& operator=(const ThreadPoolSink&) = delete;

    bool AddSink(const Sink* sink) { return sinks.AddSink(sink); }
    bool RemoveSink(const Sink* sink) { return sinks.RemoveSink(sink); }
    void ClearSinks() { sinks.ClearSinks(); }

    // Copy and queue; callable from any thread.
    void on_message(std::string_view topic, const void* payload, std::uint32_t length);
    void on_event(Event event, bool ok, const char* text);

    // Drops what is queued and waits for a delivery in progress; after it
    // returns no receiver and no hook of this stage runs again. Must not be
    // called from a receiver of this stage.
    void close();

private:
    struct Delivery {
        bool is_event = false;
        Event event = CONNECTED;
        bool ok = false;
        std::string topic;
        std::string data;  // payload, or the event's text
    };

    void push(Delivery&& delivery);
    void drain();
    void deliver(const Delivery& delivery);
    bool is_closed();
    // Runs `delivery` on the calling thread unless the stage is closed.
    template <class F>
    void deliver_here(F&& delivery);
    void run_reconnect_hook();

    MultiSink sinks;
    std::function<void()> reconnect_hook;
    const bool direct;

    std::mutex queue_mutex;
    std::deque<Delivery> queue;
    bool draining = false;  // a drain task is queued or running
    bool closed = false;

    // Held across one delivery, so that close() can wait for it.
    std::mutex delivery_mutex;

    ThreadPool pool;
};

// The optional MQTT debug log: one file shared by every client of the
// process, switched on by the environment (see mqtt_client.cpp).
class log_sink {
public:
    ~log_sink();
    // Opens the file the first time (created or emptied, owner-only);
    // later paths are ignored and give true.
    bool set_path(const std::string& path);
    bool is_open() const;
    void write_line(std::string_view text);
    // JSON payloads are written with credential-like members redacted.
    void on_message(const std::string& client_id, const char* topic, const void* payload, std::uint32_t length);
    void on_event(const std::string& client_id, Event event, bool ok, const char* text);

private:
    void write_all(const std::string& line);

    mutable std::mutex mutex;
    int fd = -1;
};

}  // namespace Brenvik::MQTT
