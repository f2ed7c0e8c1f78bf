#pragma once

// What one MQTT connection received and the event loop has not handled yet.
// The library's thread copies each message in, or drops it when the
// connection already has its cap waiting; the loop takes what is queued a
// slice at a time, one task per slice instead of one per message. So a peer
// that publishes faster than the daemon can handle costs at most the cap in
// memory (a message counts until the loop has taken it), and the loop's
// other work, the slicer's sessions first, runs between two slices.
//
// Events travel in the same queue, never dropped, so that messages and
// events reach the loop in the order the library produced them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/mqtt_types.hpp"

namespace Brenvik::MQTT {

struct BacklogLimits {
    // A printer reports a few times a second and the loop takes the queue
    // many times a second: real peers never come near either cap. 16 MiB
    // holds two messages of the largest size a session can be sent.
    std::size_t max_messages = 1000;
    std::size_t max_bytes = 16u * 1024u * 1024u;
    // A burst of drops that goes on is reported this often.
    std::chrono::milliseconds report_every{30000};
};

struct Inbound {
    bool is_event = false;
    Event event = CONNECTED;
    bool ok = false;
    std::string topic;
    std::string data;  // the payload, or the event's text
};

class InboundBacklog {
public:
    explicit InboundBacklog(BacklogLimits limits = {}) : limits(limits) {}
    InboundBacklog(const InboundBacklog&) = delete;
    InboundBacklog& operator=(const InboundBacklog&) = delete;

    // Any thread. True when the caller must post a drain: nothing was
    // queued and no drain is pending. A message past a cap is dropped
    // without being copied, and counted.
    bool push_message(std::string_view topic, const void* payload, std::uint32_t length);
    bool push_event(Event event, bool ok, const char* text);

    struct Batch {
        std::vector<Inbound> entries;  // in arrival order
        // Messages dropped in a burst that ended with this take (or that
        // has gone on for `report_every`): 0 when there is nothing to report.
        std::uint64_t dropped = 0;
        // More is queued, or a burst is under way: the owner posts another
        // drain. A burst ends at the take that empties the queue and finds
        // no new drop.
        bool again = false;
    };
    // The loop: the oldest entries, up to `max_entries` of them and at least
    // one, stopping once they hold `max_bytes`; and the drop report. After a
    // take without `again`, the next push asks for a drain.
    Batch take(std::size_t max_entries = std::numeric_limits<std::size_t>::max(),
               std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

    const BacklogLimits& caps() const { return limits; }

private:
    bool queue_locked(Inbound&& entry, std::size_t bytes);

    const BacklogLimits limits;
    std::mutex mutex;
    std::deque<Inbound> queue;
    std::size_t queued_messages = 0;
    std::size_t queued_bytes = 0;
    bool drain_pending = false;
    std::uint64_t dropped = 0;        // since the last take
    std::uint64_t burst_dropped = 0;  // earlier takes of the burst under way
    std::chrono::steady_clock::time_point burst_started;
};

}  // namespace Brenvik::MQTT
