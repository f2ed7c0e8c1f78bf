#pragma once

// Route-keyed publish and subscribe for the events sent to slicer sessions,
// numbered from one process-wide sequence.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/ipc_message.hpp"

namespace BrenvikDaemon {

class IEventSink {
public:
    virtual ~IEventSink() = default;
    virtual std::uint64_t sink_id() const = 0;
    virtual void deliver_event(const std::string& event, const nlohmann::json& payload, std::uint64_t seq) = 0;
    // The same event, already encoded (make_event of the three values, then
    // encode_frame) by the dispatcher once for all its receivers. A sink with
    // a transport sends `frame` as it is; the default falls back to
    // deliver_event.
    virtual void deliver_encoded_event(const std::string& event, const nlohmann::json& payload, std::uint64_t seq,
                                       const Brenvik::IPC::SharedFrame& frame) {
        (void)frame;
        deliver_event(event, payload, seq);
    }
};

class EventDispatcher {
public:
    void subscribe(const std::string& route_key, const std::shared_ptr<IEventSink>& sink);
    bool unsubscribe(const std::string& route_key, std::uint64_t sink_id);
    void remove_sink(std::uint64_t sink_id);
    // Ends every subscription to the route key, logged per sink as
    // unsubscribe does; returns the ids that were subscribed.
    std::vector<std::uint64_t> remove_route(const std::string& route_key);
    // Returns the number of sinks reached. An event that cannot be encoded
    // throws before any sink gets it; its number stays used.
    std::size_t publish(const std::string& route_key, const std::string& event, nlohmann::json payload);
    std::size_t subscription_count() const;
    // Whether a publish to the route may reach someone: lets a publisher
    // skip building an event nobody gets.
    bool has_subscribers(const std::string& route_key) const { return routes.contains(route_key); }

    // The last number handed out. Whoever sends an event to one sink outside
    // publish increments it and uses the new value.
    std::uint64_t sequence = 0;

private:
    // Hashed: every printer report looks its route up, and the keys of many
    // printers share a long prefix ("dev:" and the serial's start).
    std::unordered_map<std::string, std::map<std::uint64_t, std::weak_ptr<IEventSink>>> routes;
};

}  // namespace BrenvikDaemon
