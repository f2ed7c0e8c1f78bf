/*
 * RecordingSink is wrapped into a Brenvik::MQTT::Sink so that a client calls its on_message and
 * on_event. Both build an MqttRecord and hand it to add. add stamps the current thread, runs the
 * optional hook, then appends under the mutex and wakes any waiters. The readers copy the list
 * under the lock. The wait helpers block on the condition variable until a predicate over the list
 * holds or the timeout passes.
 */
#pragma once

// A receiver that records what an MQTT client delivers, for tests: every
// message and event with the thread it came on, and waits with deadlines.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/mqtt_types.hpp"

namespace brenvik_test {

struct MqttRecord {
    bool is_event = false;
    int event = 0;
    bool ok = false;
    std::string topic;
    std::string data;  // payload, or the event's text
    std::thread::id thread;
};

class RecordingSink {
public:
    // The Sink is made from this, so this object must outlive the Sink and any stage holding it.
    Brenvik::MQTT::Sink sink() { return Brenvik::MQTT::SinkWrapper<RecordingSink>::make(this); }

    // Runs inside every delivery, before it is recorded.
    std::function<void(const MqttRecord&)> hook;

    void on_message(const char* topic, const void* payload, std::uint32_t length) {
        MqttRecord r;
        r.topic = topic;
        // The payload is copied by length, so embedded NULs survive. The topic is read as a C
        // string and stops at its first NUL.
        r.data.assign(static_cast<const char*>(payload), length);
        add(std::move(r));
    }
    void on_event(Brenvik::MQTT::Event event, bool ok, const char* text) {
        MqttRecord r;
        r.is_event = true;
        r.event = event;
        r.ok = ok;
        // The text is read as a C string, so it must point to a terminated string.
        r.data = text;
        add(std::move(r));
    }

    std::vector<MqttRecord> records() const {
        std::lock_guard lock(mutex);
        // Returns a copy, so callers can iterate without holding the lock while deliveries
        // continue.
        return all;
    }
    std::vector<MqttRecord> events(int event) const {
        std::vector<MqttRecord> out;
        for (auto& r : records()) {
            if (r.is_event && r.event == event) out.push_back(r);
        }
        return out;
    }
    std::vector<MqttRecord> messages() const {
        std::vector<MqttRecord> out;
        for (auto& r : records()) {
            if (!r.is_event) out.push_back(r);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        all.clear();
    }

    // Waits until the condition over the records holds; false at the deadline.
    bool wait(const std::function<bool(const std::vector<MqttRecord>&)>& condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex);
        // The predicate is checked under the lock before waiting, so a condition that already
        // holds returns at once. Each add wakes the wait to check again.
        return changed.wait_for(lock, timeout, [&] { return condition(all); });
    }
    bool wait_events(int event, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return wait([&](const auto& records) { return count_events(records, event) >= count; }, timeout);
    }
    bool wait_messages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return wait(
            [&](const auto& records) {
                std::size_t n = 0;
                for (auto& r : records) n += r.is_event ? 0 : 1;
                return n >= count;
            },
            timeout);
    }
    static std::size_t count_events(const std::vector<MqttRecord>& records, int event) {
        std::size_t n = 0;
        for (auto& r : records) n += (r.is_event && r.event == event) ? 1 : 0;
        return n;
    }

private:
    void add(MqttRecord&& r) {
        r.thread = std::this_thread::get_id();
        // The hook runs before the mutex is taken, so it can call records() without locking the
        // same non-recursive mutex twice.
        if (hook) hook(r);
        std::lock_guard lock(mutex);
        all.push_back(std::move(r));
        changed.notify_all();
    }

    // Mutable so that the const readers and waits can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<MqttRecord> all;
};

}  // namespace brenvik_test
