#pragma once

// The receiver of an MQTT connection whose messages are handled on the event
// loop. The library's thread queues each message and event in the
// connection's backlog and posts a drain when the backlog asks for one; a
// drain handles one slice of what waits, in order, and posts the next. A
// peer that floods thus takes the loop a slice at a time: the sessions'
// requests and the other connections' drains run in between.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/mqtt_backlog.hpp"
#include "net/mqtt_types.hpp"

namespace Brenvik::MQTT {

// One drain's share. A printer's report takes the loop well under a
// millisecond: 64 of them, or a few large ones, keep a turn short.
inline constexpr std::size_t kDrainSliceEntries = 64;
inline constexpr std::size_t kDrainSliceBytes = 1024 * 1024;

// `Owner`, on the loop, with `key` naming the connection:
//   handle_mqtt_message(key, const std::string& topic, const std::string& payload)
//   handle_mqtt_event(key, Event, bool ok, const std::string& text)
//   report_inbound_drops(key, std::uint64_t dropped, const BacklogLimits& caps)
template <class Owner>
struct LoopReceiver {
    boost::asio::io_context* io = nullptr;
    Owner* owner = nullptr;
    std::string key;
    // Expires with the owner: a drain posted just before it went finds out.
    std::weak_ptr<int> alive;
    std::shared_ptr<InboundBacklog> backlog;

    // The MQTT library's threads.
    void on_message(const char* topic, const void* payload, std::uint32_t length) {
        if (backlog->push_message(topic ? topic : "", payload, length)) post_drain();
    }
    void on_event(Event event, bool ok, const char* text) {
        if (backlog->push_event(event, ok, text)) post_drain();
    }

    // Any thread. The task holds its own copy: the owner may drop this
    // receiver while a drain is queued or running.
    void post_drain() const {
        boost::asio::post(*io, [receiver = *this] {
            if (receiver.alive.expired()) return;
            receiver.drain();
        });
    }

    // The loop: one slice, after posting the next one.
    void drain() const {
        auto batch = backlog->take(kDrainSliceEntries, kDrainSliceBytes);
        if (batch.dropped > 0) owner->report_inbound_drops(key, batch.dropped, backlog->caps());
        if (batch.again) post_drain();
        for (auto& entry : batch.entries) {
            if (entry.is_event) {
                owner->handle_mqtt_event(key, entry.event, entry.ok, entry.data);
            } else {
                owner->handle_mqtt_message(key, entry.topic, entry.data);
            }
        }
    }
};

}  // namespace Brenvik::MQTT
