/*
 * Implements the capped inbound queue: the library's thread copies messages or events in under the
 * mutex, and the loop's take removes a slice and settles the drop count. drain_pending ties the
 * two sides together: only a push that finds it clear returns true, and each take sets it to
 * whether another drain must follow, so at most one drain is outstanding at a time.
 */
#include "net/mqtt_backlog.hpp"

#include <algorithm>

namespace Brenvik::MQTT {

bool InboundBacklog::queue_locked(Inbound&& entry, std::size_t bytes) {
    queued_bytes += bytes;
    queue.push_back(std::move(entry));
    // A drain already posted will take this entry too, so no second drain is asked for.
    if (drain_pending) return false;
    drain_pending = true;
    return true;
}

bool InboundBacklog::push_message(std::string_view topic, const void* payload, std::uint32_t length) {
    if (payload == nullptr) length = 0;
    const std::size_t bytes = topic.size() + length;
    std::lock_guard lock(mutex);
    // The byte cap is tested by subtracting rather than adding, so a huge length cannot wrap, and
    // min keeps the subtraction from going below zero. Example: cap 16 MiB with 15 MiB queued
    // leaves 1 MiB, so a 2 MiB message is dropped.
    if (queued_messages >= limits.max_messages || bytes > limits.max_bytes - std::min(queued_bytes, limits.max_bytes)) {
        // The first drop of a burst stamps its start, the base that report_every is measured from.
        if (dropped == 0 && burst_dropped == 0) burst_started = std::chrono::steady_clock::now();
        ++dropped;
        // Only a message larger than the whole cap finds the queue empty:
        // a drain still has to report it.
        if (drain_pending) return false;
        drain_pending = true;
        return true;
    }
    Inbound entry;
    entry.topic.assign(topic);
    if (length > 0) entry.data.assign(static_cast<const char*>(payload), length);
    ++queued_messages;
    return queue_locked(std::move(entry), bytes);
}

bool InboundBacklog::push_event(Event event, bool ok, const char* text) {
    Inbound entry;
    entry.is_event = true;
    entry.event = event;
    entry.ok = ok;
    if (text != nullptr) entry.data = text;
    std::lock_guard lock(mutex);
    return queue_locked(std::move(entry), 0);
}

InboundBacklog::Batch InboundBacklog::take(std::size_t max_entries, std::size_t max_bytes) {
    Batch batch;
    std::lock_guard lock(mutex);
    std::size_t bytes = 0;
    while (!queue.empty() && (batch.entries.empty() || (batch.entries.size() < max_entries && bytes < max_bytes))) {
        Inbound& entry = queue.front();
        if (!entry.is_event) {
            const std::size_t size = entry.topic.size() + entry.data.size();
            bytes += size;
            queued_bytes -= size;
            --queued_messages;
        }
        batch.entries.push_back(std::move(entry));
        queue.pop_front();
    }
    if (dropped > 0) {
        burst_dropped += dropped;
        dropped = 0;
        if (std::chrono::steady_clock::now() - burst_started >= limits.report_every) {
            batch.dropped = burst_dropped;
            burst_dropped = 0;
            burst_started = std::chrono::steady_clock::now();
        }
        batch.again = true;
    } else if (!queue.empty()) {
        batch.again = true;
    } else {
        batch.dropped = burst_dropped;
        burst_dropped = 0;
    }
    drain_pending = batch.again;
    return batch;
}

}  // namespace Brenvik::MQTT
