#pragma once

// A slicer session without a socket: an IPC transport that keeps what the
// daemon sends and lets the test hand requests to the real IPCServer and
// ClientSession on the test's own loop, one call at a time. For components
// that answer IPC requests and publish events, tested in-process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/ipc_server.hpp"
#include "ipc/ipc_message.hpp"
#include "ipc/ipc_transport.hpp"

namespace brenvik_test {

class MemoryTransport : public Brenvik::IPC::IPCTransport {
public:
    bool is_open() const override { return open; }
    // Encodes as a socket transport does, so an unencodable message throws
    // here and a response too large for a frame is kept as its stand-in.
    void async_send(const Brenvik::IPC::IPCMessage& message) override;
    void start_receive(MessageHandler on_message, ErrorHandler on_error) override;
    void close() override;

    // The peer sends a request / goes away.
    void receive(Brenvik::IPC::IPCMessage message);
    void fail(const std::string& text);

    std::vector<Brenvik::IPC::IPCMessage> sent;

private:
    bool open = true;
    MessageHandler message_handler;
    ErrorHandler error_handler;
};

class MemorySession {
public:
    // Accepted by the server and through "hello" with that language.
    explicit MemorySession(BrenvikDaemon::IPCServer& server, const std::string& language = "");

    // Sends a request; returns its request id.
    std::string send(const std::string& action, const nlohmann::json& payload = nlohmann::json::object());
    // The answer to a request id, once there is one.
    std::optional<Brenvik::IPC::IPCMessage> answer(const std::string& request_id) const;
    // Sends and returns the answer given within the call (or none).
    std::optional<Brenvik::IPC::IPCMessage> call(const std::string& action,
                                                 const nlohmann::json& payload = nlohmann::json::object());
    // Events of that name received so far, in order.
    std::vector<Brenvik::IPC::IPCMessage> events(const std::string& name) const;
    // How many events of that name were sent, without copying them: cheap
    // enough for a condition checked after every handler.
    std::size_t event_count(const std::string& name) const;
    void subscribe(const std::string& route_key);
    void disconnect() { transport->fail("peer closed"); }

    std::uint64_t id = 0;
    std::shared_ptr<MemoryTransport> transport;

private:
    int next_request = 0;
};

}  // namespace brenvik_test
