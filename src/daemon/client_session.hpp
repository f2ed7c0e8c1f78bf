#pragma once

// One connected slicer process: its connection, its handshake data, the route
// keys it listens to and the cloud account it is bound to.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/event_dispatcher.hpp"
#include "ipc/ipc_message.hpp"
#include "ipc/ipc_transport.hpp"

namespace BrenvikDaemon {

class IPCServer;

class ClientSession : public IEventSink, public std::enable_shared_from_this<ClientSession> {
public:
    ClientSession(std::uint64_t id, std::shared_ptr<Brenvik::IPC::IPCTransport> transport, IPCServer& server);
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    std::uint64_t sink_id() const override { return id; }
    void deliver_event(const std::string& event, const nlohmann::json& payload, std::uint64_t seq) override;
    void deliver_encoded_event(const std::string& event, const nlohmann::json& payload, std::uint64_t seq,
                               const Brenvik::IPC::SharedFrame& frame) override;

    // An event this session alone must not miss, as the only word of how
    // something it started ended: never dropped for a slow reader, kept and
    // counted like an answer.
    void deliver_kept_event(const std::string& event, const nlohmann::json& payload, std::uint64_t seq);

    // Only on a session owned by a shared pointer (throws bad_weak_ptr otherwise).
    void start();
    // Closes the connection and removes the session from the server.
    void close();
    void on_message(Brenvik::IPC::IPCMessage&& message);
    void on_error(const std::string& text);
    // The transport dropped events of these routes for a slow reader and
    // now has room again.
    void on_events_dropped(std::vector<std::string> route_keys);

    void set_handshaked(std::int32_t pid, std::string build_version, std::string language);

    // Closes the connection without telling the server; for a server that
    // goes away while sessions are still open.
    void detach();

    const std::uint64_t id;
    const std::shared_ptr<Brenvik::IPC::IPCTransport> transport;
    IPCServer& server;
    bool handshaked = false;
    std::int32_t pid = 0;
    std::string build_version;
    std::string language;
    // Random v4 UUID; the tracking instance id of the slicer's own events.
    const std::string client_uuid;
    std::set<std::string> route_keys;
    // Written by the account manager when it binds or unbinds the session.
    std::string user_id;
    std::chrono::steady_clock::time_point last_activity;

private:
    bool closed = false;
};

}  // namespace BrenvikDaemon
