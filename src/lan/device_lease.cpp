/*
 * Keeps one control lease per device in a map keyed by device id, and exposes the leases over IPC.
 * DeviceArbitrator records each device's owning session and the time that session last acquired
 * it, reading time from an injected clock. DeviceLeaseActions registers a query action and an
 * acquire action, and answers each on the requesting session's transport. When a lease changes
 * hands, it publishes a loss event on the device's LAN state route.
 */
#include "lan/device_lease.hpp"

#include <utility>

#include <boost/log/trivial.hpp>

#include "daemon/ipc_server.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "ipc/routes.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

DeviceArbitrator::DeviceArbitrator(std::chrono::nanoseconds hold_window, Clock now)
    : hold_window(hold_window), now(std::move(now)) {}

// try_emplace creates a lease owned by the caller for an unseen device. An existing lease held by
// another session is taken only when forced or when it has been idle longer than hold_window.
// Example: with a 30 s window and the last touch at 100 s, a request at 130 s is refused (30 <=
// 30), and one at 131 s migrates. Every success, including the owner acquiring again, refreshes
// last_touch.
bool DeviceArbitrator::acquire(const std::string& device_id, std::uint64_t session_id, std::uint64_t& previous_owner,
                               bool force) {
    // The output is reset first, so callers read 0 on refusal, on a new lease, and when they
    // already held it.
    previous_owner = 0;
    const auto t = now();
    auto [it, created] = ownerships.try_emplace(device_id, Ownership{session_id, t});
    Ownership& lease = it->second;
    if (!created && lease.owner != session_id) {
        // An idle time exactly equal to the window still counts as held.
        if (!force && t - lease.last_touch <= hold_window) return false;
        previous_owner = lease.owner;
        lease.owner = session_id;
    }
    lease.last_touch = t;
    return true;
}

std::uint64_t DeviceArbitrator::owner_of(const std::string& device_id) const {
    const auto it = ownerships.find(device_id);
    // Returns 0 for an unknown device, the same value an Ownership uses for nobody.
    return it == ownerships.end() ? 0 : it->second.owner;
}

void DeviceArbitrator::release_device(const std::string& device_id) { ownerships.erase(device_id); }

DeviceLeaseActions::DeviceLeaseActions(DeviceArbitrator& arbitrator, EventDispatcher& dispatcher)
    : arbitrator(arbitrator), dispatcher(dispatcher) {}

void DeviceLeaseActions::register_actions(IPCServer& server) {
    server.register_action("device_ownership_query",
                           [this](const std::shared_ptr<ClientSession>& s, IPCMessage&& r) {
                               handle_ownership_query(s, std::move(r));
                           });
    server.register_action("device_ownership_acquire",
                           [this](const std::shared_ptr<ClientSession>& s, IPCMessage&& r) {
                               handle_ownership_acquire(s, std::move(r));
                           });
}

void DeviceLeaseActions::handle_ownership_query(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    // A missing device_id becomes "". No lease is ever stored under "", so that case reports owner
    // 0.
    const std::string device_id = json_get_string(request.payload, "device_id", "");
    const std::uint64_t owner = arbitrator.owner_of(device_id);
    session->transport->async_send(make_response(
        request, json{{"device_id", device_id}, {"owner_client_id", owner}, {"owned_by_me", owner == session->id}}));
}

void DeviceLeaseActions::handle_ownership_acquire(const std::shared_ptr<ClientSession>& session,
                                                  IPCMessage&& request) {
    const std::string device_id = json_get_string(request.payload, "device_id", "");
    const bool force = json_get_bool(request.payload, "force", false);
    // An empty id is refused before the map is touched.
    if (device_id.empty()) {
        session->transport->async_send(make_error_response(request, ErrorCode::INVALID_MESSAGE,
                                                           "device_ownership_acquire requires a device_id"));
        return;
    }
    std::uint64_t previous = 0;
    // On refusal, the error text names the current holder, read back from the arbitrator.
    if (!arbitrator.acquire(device_id, session->id, previous, force)) {
        session->transport->async_send(make_error_response(
            request, ErrorCode::OWNERSHIP_REQUIRED,
            "device " + device_id + " is controlled by client " + std::to_string(arbitrator.owner_of(device_id))));
        return;
    }
    // previous is non-zero only when the lease was taken from another session. Otherwise the
    // caller either got a new lease or renewed its own.
    if (previous != 0) {
        BOOST_LOG_TRIVIAL(info) << "lan: ownership of device " << log_text(device_id) << " migrated from client "
                                << previous << " to client " << session->id
                                << (force ? " (forced by user-explicit operation)" : " (idle timeout)");
        publish_ownership_lost(device_id, previous, session->id);
    } else {
        BOOST_LOG_TRIVIAL(info) << "lan: client " << session->id << " acquired ownership of device "
                                << log_text(device_id);
    }
    session->transport->async_send(make_response(request, json{{"device_id", device_id}, {"acquired", true}}));
}

void DeviceLeaseActions::publish_ownership_lost(const std::string& device_id, std::uint64_t previous_owner,
                                                std::uint64_t new_owner) {
    // The event carries both ids, so each listening client can tell whether it was the one that
    // lost control.
    dispatcher.publish(Brenvik::IPC::routes::lan_state_route(device_id), "device_ownership_lost",
                       json{{"device_id", device_id},
                            {"previous_owner_client_id", previous_owner},
                            {"new_owner_client_id", new_owner}});
}

}  // namespace BrenvikDaemon
