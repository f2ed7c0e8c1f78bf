#pragma once

// Advisory device-control leases: per device, which session holds control.
// Another session takes over only when the holder has not acquired for longer
// than the hold window, or when it forces it. No command checks them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "daemon/client_session.hpp"
#include "daemon/event_dispatcher.hpp"
#include "ipc/ipc_message.hpp"

namespace BrenvikDaemon {

class IPCServer;

class DeviceArbitrator {
public:
    struct Ownership {
        std::uint64_t owner = 0;  // session id; 0 names nobody
        std::chrono::steady_clock::time_point last_touch;
    };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit DeviceArbitrator(std::chrono::nanoseconds hold_window = std::chrono::seconds(30),
                              Clock now = [] { return std::chrono::steady_clock::now(); });

    // True when `session_id` holds the lease afterwards; `previous_owner` is
    // the holder it was taken from, or 0.
    bool acquire(const std::string& device_id, std::uint64_t session_id, std::uint64_t& previous_owner, bool force);
    std::uint64_t owner_of(const std::string& device_id) const;
    // Forgets the device's lease; called when its LAN link is removed.
    void release_device(const std::string& device_id);

private:
    std::chrono::nanoseconds hold_window;
    Clock now;
    std::map<std::string, Ownership> ownerships;
};

// "device_ownership_query" and "device_ownership_acquire", and the
// "device_ownership_lost" event on the device's LAN state route.
class DeviceLeaseActions {
public:
    DeviceLeaseActions(DeviceArbitrator& arbitrator, EventDispatcher& dispatcher);
    void register_actions(IPCServer& server);

    void handle_ownership_query(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_ownership_acquire(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void publish_ownership_lost(const std::string& device_id, std::uint64_t previous_owner, std::uint64_t new_owner);

private:
    DeviceArbitrator& arbitrator;
    EventDispatcher& dispatcher;
};

}  // namespace BrenvikDaemon
