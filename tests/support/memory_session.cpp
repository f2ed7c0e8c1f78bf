/*
 * Feeds requests to the server through an in-memory transport and records every message the server
 * sends, in the order sent. Everything runs synchronously: send hands a request straight to the
 * stored message handler, and answer and events then search the recorded messages. A reply
 * therefore shows up only if the server produced it during that hand-off.
 */
#include "support/memory_session.hpp"

#include <utility>

namespace brenvik_test {

using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::MessageType;

void MemoryTransport::async_send(const IPCMessage& message) {
    if (!open) return;
    std::optional<IPCMessage> stand_in;
    (void)Brenvik::IPC::encode_for_peer(message, &stand_in);
    sent.push_back(stand_in ? std::move(*stand_in) : message);
}

void MemoryTransport::start_receive(MessageHandler on_message, ErrorHandler on_error) {
    message_handler = std::move(on_message);
    error_handler = std::move(on_error);
}

void MemoryTransport::close() {
    open = false;
    // The handlers hold the session: drop them so that it can go.
    message_handler = nullptr;
    error_handler = nullptr;
}

void MemoryTransport::receive(IPCMessage message) {
    if (open && message_handler) message_handler(std::move(message));
}

void MemoryTransport::fail(const std::string& text) {
    // The handler is taken out before close() clears it and is called afterwards, so anything it
    // sends on this transport is dropped.
    auto handler = std::move(error_handler);
    close();
    if (handler) handler(text);
}

MemorySession::MemorySession(BrenvikDaemon::IPCServer& server, const std::string& language)
    : transport(std::make_shared<MemoryTransport>()) {
    server.on_client_accepted(transport);
    nlohmann::json hello{{"protocol_version", 1}, {"pid", 4242}, {"build_version", "0.0.1"}};
    if (!language.empty()) hello["language"] = language;
    const auto reply = call("hello", hello);
    // id stays 0 when hello gets no reply or the reply lacks client_id.
    if (reply) id = reply->payload.value("client_id", std::uint64_t{0});
}

std::string MemorySession::send(const std::string& action, const nlohmann::json& payload) {
    IPCMessage request;
    request.type = MessageType::request;
    request.action = action;
    request.payload = payload;
    // Ids run r1, r2, ... within each session, so answer() can tell the replies apart.
    request.request_id = "r" + std::to_string(++next_request);
    const std::string id_text = request.request_id;
    transport->receive(std::move(request));
    return id_text;
}

std::optional<IPCMessage> MemorySession::answer(const std::string& request_id) const {
    // Returns the first recorded response with that id, found by a linear scan.
    for (const auto& m : transport->sent)
        if (m.type == MessageType::response && m.request_id == request_id) return m;
    return std::nullopt;
}

std::optional<IPCMessage> MemorySession::call(const std::string& action, const nlohmann::json& payload) {
    return answer(send(action, payload));
}

std::vector<IPCMessage> MemorySession::events(const std::string& name) const {
    std::vector<IPCMessage> out;
    for (const auto& m : transport->sent)
        if (m.type == MessageType::event && m.action == name) out.push_back(m);
    return out;
}

std::size_t MemorySession::event_count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& m : transport->sent)
        if (m.type == MessageType::event && m.action == name) ++n;
    return n;
}

void MemorySession::subscribe(const std::string& route_key) { call("subscribe", {{"route_key", route_key}}); }

}  // namespace brenvik_test
