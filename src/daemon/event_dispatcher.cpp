/*
 * Keeps, for each route key, a map from sink id to a weak pointer, so a subscription never keeps a
 * session alive. publish stamps the payload with its route key and the next sequence number,
 * prunes sinks that have died, and encodes the event once for all live ones. A route whose last
 * sink goes is erased, so has_subscribers reports only routes that still have entries.
 */
#include "daemon/event_dispatcher.hpp"

#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>

#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

void EventDispatcher::subscribe(const std::string& route_key, const std::shared_ptr<IEventSink>& sink) {
    // A null sink is ignored; subscribing the same id again replaces its entry.
    if (!sink) return;
    const std::uint64_t id = sink->sink_id();
    routes[route_key][id] = sink;
    BOOST_LOG_TRIVIAL(info) << "dispatcher: client " << id << " subscribed to '" << log_text(route_key) << "'";
}

bool EventDispatcher::unsubscribe(const std::string& route_key, std::uint64_t sink_id) {
    const auto route = routes.find(route_key);
    // Returns false when the key or the id is not subscribed.
    if (route == routes.end() || route->second.erase(sink_id) == 0) return false;
    if (route->second.empty()) routes.erase(route);
    BOOST_LOG_TRIVIAL(info) << "dispatcher: client " << sink_id << " unsubscribed from '" << log_text(route_key) << "'";
    return true;
}

void EventDispatcher::remove_sink(std::uint64_t sink_id) {
    for (auto it = routes.begin(); it != routes.end();) {
        it->second.erase(sink_id);
        it = it->second.empty() ? routes.erase(it) : std::next(it);
    }
}

std::vector<std::uint64_t> EventDispatcher::remove_route(const std::string& route_key) {
    std::vector<std::uint64_t> ids;
    const auto route = routes.find(route_key);
    if (route == routes.end()) return ids;
    ids.reserve(route->second.size());
    for (const auto& [id, sink] : route->second) ids.push_back(id);
    routes.erase(route);
    for (const std::uint64_t id : ids)
        BOOST_LOG_TRIVIAL(info) << "dispatcher: client " << id << " unsubscribed from '" << log_text(route_key) << "'";
    return ids;
}

std::size_t EventDispatcher::publish(const std::string& route_key, const std::string& event, nlohmann::json payload) {
    const auto route = routes.find(route_key);
    if (route == routes.end()) return 0;
    // A non-object payload, such as a bare number, is replaced by an empty object so that
    // route_key can be added.
    if (!payload.is_object()) payload = nlohmann::json::object();
    payload["route_key"] = route_key;
    // Numbered before pruning: if every sink has expired, the number is spent and the next event
    // skips it.
    const std::uint64_t seq = ++sequence;

    // Purge and collect first: the frame is built only when someone will get
    // it, and an encoding failure then reaches nobody rather than some.
    std::vector<std::shared_ptr<IEventSink>> live;
    live.reserve(route->second.size());
    for (auto it = route->second.begin(); it != route->second.end();) {
        if (auto sink = it->second.lock()) {
            live.push_back(std::move(sink));
            ++it;
        } else {
            it = route->second.erase(it);
        }
    }
    if (route->second.empty()) routes.erase(route);
    if (live.empty()) return 0;

    // The message takes the payload over; the sinks see it there.
    const Brenvik::IPC::IPCMessage message = Brenvik::IPC::make_event(event, std::move(payload), seq);
    const Brenvik::IPC::SharedFrame frame = Brenvik::IPC::encode_shared_frame(message);
    for (const auto& sink : live) sink->deliver_encoded_event(event, message.payload, seq, frame);
    return live.size();
}

// Counts entries, which may include sinks that have expired since the last publish to their route.
std::size_t EventDispatcher::subscription_count() const {
    std::size_t count = 0;
    for (const auto& [key, sinks] : routes) count += sinks.size();
    return count;
}

}  // namespace BrenvikDaemon
