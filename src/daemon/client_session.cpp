/*
 * Runs one slicer connection: start hooks the transport's receive, error and drop callbacks to
 * this session, on_message passes each request to the server, and the deliver methods push events
 * out through the transport. Each callback holds a shared pointer to the session, so the session
 * lives for as long as the transport can still call it. The private closed flag, set by close,
 * detach or a transport error, turns every later transport callback into a no-op.
 */
#include "daemon/client_session.hpp"

#include <utility>

#include <boost/log/trivial.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "daemon/ipc_server.hpp"
#include "daemon/logging.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::MessageType;

namespace {

std::string random_uuid() {
    // random_generator sets the version-4 and variant bits; to_string writes
    // the 36-character lower-case form.
    return boost::uuids::to_string(boost::uuids::random_generator()());
}

}  // namespace

// last_activity starts at connection time, read from the server's clock.
ClientSession::ClientSession(std::uint64_t id, std::shared_ptr<Brenvik::IPC::IPCTransport> transport,
                             IPCServer& server)
    : id(id),
      transport(std::move(transport)),
      server(server),
      client_uuid(random_uuid()),
      last_activity(server.now()) {}

void ClientSession::deliver_event(const std::string& event, const nlohmann::json& payload, std::uint64_t seq) {
    transport->async_send(Brenvik::IPC::make_event(event, payload, seq));
}

void ClientSession::deliver_kept_event(const std::string& event, const nlohmann::json& payload, std::uint64_t seq) {
    transport->async_send_kept(Brenvik::IPC::make_event(event, payload, seq));
}

void ClientSession::deliver_encoded_event(const std::string&, const nlohmann::json& payload, std::uint64_t,
                                          const Brenvik::IPC::SharedFrame& frame) {
    // The dispatcher has set the route key; it names what a dropped event
    // leaves stale.
    static const std::string kNone;
    // A missing or non-string route key sends an empty one; kNone is static, so the reference
    // given to the transport stays valid.
    const auto it = payload.find("route_key");
    transport->async_send_event_frame(frame,
                                      it != payload.end() && it->is_string() ? it->get_ref<const std::string&>() : kNone);
}

void ClientSession::start() {
    auto self = shared_from_this();
    transport->set_dropped_handler(
        [self](std::vector<std::string> route_keys) { self->on_events_dropped(std::move(route_keys)); });
    transport->start_receive([self](IPCMessage&& message) { self->on_message(std::move(message)); },
                             [self](const std::string& text) { self->on_error(text); });
}

void ClientSession::close() {
    BOOST_LOG_TRIVIAL(info) << "session " << id << " (pid " << pid << ") closing transport explicitly";
    // Set first, so a receive error raised by closing the transport returns early in on_error
    // instead of reporting the session closed a second time.
    closed = true;
    transport->close();
    server.on_session_closed(id);
}

// Unlike close, this does not tell the server; later transport callbacks still return early.
void ClientSession::detach() {
    closed = true;
    transport->close();
}

void ClientSession::on_message(IPCMessage&& message) {
    // A frame read before our close reached the transport; nobody is
    // listening for this session any more.
    if (closed) return;
    BRENVIK_LOG(debug) << "session " << id << " received";
    // Any frame counts as activity, even one of the wrong type that is then ignored.
    last_activity = server.now();
    if (message.type != MessageType::request) {
        BOOST_LOG_TRIVIAL(warning) << "session " << id << ": unexpected message type '"
                                   << Brenvik::IPC::to_string(message.type) << "', ignored";
        return;
    }
    server.handle_request(shared_from_this(), std::move(message));
}

void ClientSession::on_error(const std::string& text) {
    if (closed) return;
    closed = true;
    BOOST_LOG_TRIVIAL(info) << "session " << id << " (pid " << pid << ") disconnected: " << log_text(text);
    server.on_session_closed(id);
}

void ClientSession::on_events_dropped(std::vector<std::string> route_keys) {
    if (closed) return;
    server.on_events_dropped(shared_from_this(), route_keys);
}

// Called by handle_hello after a version match; a repeated hello overwrites the earlier values.
void ClientSession::set_handshaked(std::int32_t new_pid, std::string new_build_version, std::string new_language) {
    handshaked = true;
    pid = new_pid;
    build_version = std::move(new_build_version);
    language = std::move(new_language);
}

}  // namespace BrenvikDaemon
