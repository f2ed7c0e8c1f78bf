#include "daemon/ipc_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/log/trivial.hpp>

#include "ipc/asio_stream_transport.hpp"
#include "ipc/peer_text.hpp"
#include "platform/peer_credentials.hpp"
#include "report/track_service.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::IPCTransport;
using Brenvik::IPC::UnixStreamTransport;
using Brenvik::IPC::make_error_response;
using stream_protocol = boost::asio::local::stream_protocol;

namespace {

// The slicer forms its address in a macOS sockaddr_un: 104 bytes of path,
// one kept for the terminator. Longer paths could never be reached.
constexpr std::size_t kMaxSocketPath = 103;
constexpr socklen_t kProbeAddressLength = 106;
constexpr int kListenBacklog = 128;

}  // namespace

// ---------------------------------------------------------------- Acceptor

IPCServer::Acceptor::Acceptor(boost::asio::io_context& io, std::string endpoint,
                              std::chrono::milliseconds retry_pause)
    : io(io), endpoint(std::move(endpoint)), socket(io), retry_timer(io), retry_pause(retry_pause) {}

IPCServer::Acceptor::~Acceptor() { shutdown(); }

bool IPCServer::Acceptor::probe(std::string& error) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, endpoint.data(), std::min(endpoint.size(), kMaxSocketPath));
    // Non-blocking: a daemon with a full backlog must not hang our start.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), kProbeAddressLength) == 0;
    const int connect_errno = connected ? 0 : errno;
    if (!connected && connect_errno != EAGAIN) {
        ::close(fd);
        return true;  // nobody serves the path
    }
    uid_t peer_uid = 0;
    if (connected) {
        std::string cred_error;
        const bool known = platform::peer_user_id(fd, peer_uid, cred_error);
        ::close(fd);
        if (!known) {
            error = "socket '" + endpoint + "' is served by a process of unknown user (" + cred_error +
                    "), refusing to start";
            return false;
        }
    } else {
        ::close(fd);
        // Someone listens with a full backlog; judge it by the file's owner.
        struct stat st {};
        if (::lstat(endpoint.c_str(), &st) != 0) return true;
        peer_uid = st.st_uid;
    }
    if (peer_uid != ::geteuid()) {
        // In a shared /tmp another user can squat on our path; that is not a
        // daemon of ours and must not receive our slicers.
        error = "socket '" + endpoint + "' is served by a process of another user (uid " +
                std::to_string(peer_uid) + "), refusing to start";
        return false;
    }
    busy = true;
    error = "socket '" + endpoint + "' is already served by another daemon";
    return false;
}

bool IPCServer::Acceptor::clear_stale_file(std::string& error) {
    struct stat st {};
    if (::lstat(endpoint.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = "cannot inspect '" + endpoint + "': " + std::strerror(errno);
        return false;
    }
    // Only a socket of our own is a leftover of ours; anything else (a link
    // planted in /tmp, another user's file, a regular file) is not ours to
    // delete.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        error = "'" + endpoint + "' exists and is not a socket owned by this user, refusing to replace it";
        return false;
    }
    if (::unlink(endpoint.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove stale socket '" + endpoint + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

bool IPCServer::Acceptor::listen(std::string& error) {
    error.clear();
    if (endpoint.size() > kMaxSocketPath) {
        error = "listen on '" + endpoint + "' failed: " + std::strerror(ENAMETOOLONG);
        return false;
    }
    if (!probe(error)) return false;
    if (!clear_stale_file(error)) return false;

    boost::system::error_code ec;
    const stream_protocol::endpoint address(endpoint);
    socket.open(stream_protocol(), ec);
    if (!ec) socket.bind(address, ec);
    if (!ec) {
        bound = true;
        struct stat st {};
        if (::lstat(endpoint.c_str(), &st) == 0) {
            bound_dev = st.st_dev;
            bound_ino = st.st_ino;
        }
        socket.listen(kListenBacklog, ec);
    }
    if (ec) {
        error = "listen on '" + endpoint + "' failed: " + ec.message();
        boost::system::error_code ignored;
        socket.close(ignored);
        return false;
    }
    // Connections are also checked by peer user; the mode keeps others from
    // even connecting.
    ::chmod(endpoint.c_str(), 0600);
    return true;
}

void IPCServer::Acceptor::do_accept() {
    if (closed) return;
    auto transport = std::make_shared<UnixStreamTransport>(io);
    socket.async_accept(transport->socket(),
                        [self = shared_from_this(), transport](const boost::system::error_code& ec) {
                            self->on_accepted(ec, transport);
                        });
}

void IPCServer::Acceptor::on_accepted(const boost::system::error_code& ec,
                                      const std::shared_ptr<UnixStreamTransport>& transport) {
    if (closed) return;
    if (ec) {
        // Running out of descriptors fails every accept at once; retrying
        // in a tight loop would only burn the loop thread.
        if (++failures_in_row < 2) return do_accept();
        retry_timer.expires_after(retry_pause);
        retry_timer.async_wait([self = shared_from_this()](const boost::system::error_code& wait_ec) {
            if (!wait_ec) self->do_accept();
        });
        return;
    }
    failures_in_row = 0;
    uid_t peer_uid = 0;
    std::string cred_error;
    if (platform::peer_user_id(transport->socket().native_handle(), peer_uid, cred_error) &&
        peer_uid == ::geteuid()) {
        if (on_accept) on_accept(transport);
    } else {
        boost::system::error_code ignored;
        transport->socket().close(ignored);
    }
    do_accept();
}

void IPCServer::Acceptor::shutdown() {
    closed = true;
    boost::system::error_code ignored;
    retry_timer.cancel();
    socket.close(ignored);
    if (!bound) return;
    bound = false;
    struct stat st {};
    if (::lstat(endpoint.c_str(), &st) == 0 && st.st_dev == bound_dev && st.st_ino == bound_ino)
        ::unlink(endpoint.c_str());
}

// ---------------------------------------------------------------- IPCServer

IPCServer::IPCServer(boost::asio::io_context& io, EventDispatcher& dispatcher, report::TrackService& track,
                     std::string endpoint, std::string build_version, std::function<void()> on_idle_exit,
                     IPCServerTimings timings)
    : io(io),
      dispatcher(dispatcher),
      track(track),
      endpoint(std::move(endpoint)),
      build_version(std::move(build_version)),
      on_idle_exit(std::move(on_idle_exit)),
      timings(std::move(timings)),
      housekeeping_timer(io),
      idle_exit_timer(io) {}

IPCServer::~IPCServer() {
    housekeeping_timer.cancel();
    idle_exit_timer.cancel();
    if (acceptor) acceptor->shutdown();
    // Sessions hold a reference to us; cut them off before it dangles.
    for (auto& [id, session] : sessions) session->detach();
}

bool IPCServer::start(std::string& error) {
    error.clear();
    started_at = now();
    last_tick = started_at;
    if (acceptor) acceptor->shutdown();
    acceptor = std::make_shared<Acceptor>(io, endpoint, timings.accept_retry_pause);
    if (!acceptor->listen(error)) return false;
    accept_next();
    start_housekeeping();
    arm_idle_exit_timer();
    BOOST_LOG_TRIVIAL(info) << "ipc server listening on " << endpoint;
    return true;
}

bool IPCServer::endpoint_busy() const { return acceptor && acceptor->busy; }

void IPCServer::stop() {
    if (stopped) return;
    stopped = true;
    housekeeping_timer.cancel();
    cancel_idle_exit_timer();
    if (acceptor) acceptor->shutdown();
    // Close from a copy: close() erases from sessions.
    const auto live = sessions;
    for (const auto& [id, session] : live) session->close();
    sessions.clear();
}

void IPCServer::register_action(const std::string& action, ActionHandler handler) {
    actions[action] = std::move(handler);
}

void IPCServer::add_session_closed_listener(SessionClosedListener listener) {
    session_closed_listeners.push_back(std::move(listener));
}

void IPCServer::add_route_subscribed_listener(RouteSubscribedListener listener) {
    route_subscribed_listeners.push_back(std::move(listener));
}

void IPCServer::add_route_missed_listener(RouteSubscribedListener listener) {
    route_missed_listeners.push_back(std::move(listener));
}

void IPCServer::accept_next() {
    acceptor->on_accept = [this](std::shared_ptr<IPCTransport> transport) {
        on_client_accepted(std::move(transport));
    };
    acceptor->do_accept();
}

void IPCServer::on_client_accepted(std::shared_ptr<IPCTransport> transport) {
    if (stopped) {
        transport->close();
        return;
    }
    const std::uint64_t id = next_session_id++;
    auto session = std::make_shared<ClientSession>(id, std::move(transport), *this);
    sessions.emplace(id, session);
    cancel_idle_exit_timer();
    session->start();
    BOOST_LOG_TRIVIAL(info) << "session " << id << " accepted (" << sessions.size() << " active)";
}

void IPCServer::handle_request(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    if (!Brenvik::IPC::request_id_fits(request.request_id)) {
        // Every answer echoes the id, and this one leaves no room for the
        // rest. Refused before anything runs; the refusal can carry only a
        // cut of the id.
        BOOST_LOG_TRIVIAL(warning) << "session " << session->id << ": refused a request_id of "
                                   << request.request_id.size() << " bytes";
        IPCMessage echo;
        echo.request_id = quote_excerpt(request.request_id);
        echo.action = quote_excerpt(request.action);
        session->transport->async_send(make_error_response(
            echo, ErrorCode::INVALID_MESSAGE, "request_id too long (" + std::to_string(request.request_id.size()) + " bytes)"));
        return;
    }
    if (!session->handshaked) {
        if (request.action == "hello")
            handle_hello(session, request);
        else
            refuse_request(session, request, ErrorCode::HANDSHAKE_REQUIRED, "first request must be 'hello'");
        return;
    }
    const std::string& action = request.action;
    if (action == "ping") return handle_ping(session, request);
    if (action == "subscribe") return handle_subscribe(session, request);
    if (action == "unsubscribe") return handle_unsubscribe(session, request);
    if (action == "daemon_status") return handle_daemon_status(session, request);
    if (action == "report_event") return handle_report_event(session, request);
    if (const auto it = actions.find(action); it != actions.end()) {
        // A copy: the handler may register actions and so touch the map.
        const ActionHandler handler = it->second;
        return call_action_handler(handler, session, std::move(request));
    }
    refuse_request(session, request, ErrorCode::UNKNOWN_ACTION, "unknown action '" + quote_excerpt(action) + "'");
}

void IPCServer::refuse_request(const std::shared_ptr<ClientSession>& session, const IPCMessage& request,
                               ErrorCode code, const std::string& message) {
    IPCMessage reply = make_error_response(request, code, message);
    auto frame = Brenvik::IPC::encode_shared_frame(reply);
    // The answer echoes the action; one that nearly fills a request frame
    // would make the answer larger than the slicer accepts. Cut the echo
    // then, so that the slicer still gets its answer by request id.
    if (frame->size() - Brenvik::IPC::kFrameHeaderSize > Brenvik::IPC::kMaxFrameBodySize) {
        reply.action = quote_excerpt(reply.action);
        frame = Brenvik::IPC::encode_shared_frame(reply);
    }
    session->transport->async_send_frame(std::move(frame));
}

void IPCServer::on_events_dropped(const std::shared_ptr<ClientSession>& session,
                                  const std::vector<std::string>& route_keys) {
    static const std::string kPrefix = "dev:";
    static const std::string kSuffix = ":shadow";
    for (const std::string& key : route_keys) {
        // Other routes carry news, not state: a missed one is only missed.
        if (key.size() <= kPrefix.size() + kSuffix.size() || key.compare(0, kPrefix.size(), kPrefix) != 0 ||
            key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        if (!session->route_keys.contains(key)) continue;
        BOOST_LOG_TRIVIAL(info) << "session " << session->id << " missed events of '" << log_text(key)
                                << "', replaying it whole";
        for (const auto& listener : route_missed_listeners) listener(session, key);
    }
}

void IPCServer::call_action_handler(const ActionHandler& handler, const std::shared_ptr<ClientSession>& session,
                                    IPCMessage&& request) {
    // The handler may move the request away; keep what an error answer needs.
    IPCMessage echo;
    echo.request_id = request.request_id;
    echo.action = request.action;
    try {
        handler(session, std::move(request));
    } catch (const std::exception& e) {
        // Caught here rather than by the loop so the transport goes on
        // reading: the slicer gets an answer and the session stays usable.
        BOOST_LOG_TRIVIAL(error) << "unhandled exception in event loop: " << e.what();
        try {
            session->transport->async_send(make_error_response(echo, ErrorCode::INTERNAL_ERROR, e.what()));
        } catch (const std::exception& send_error) {
            BOOST_LOG_TRIVIAL(error) << "unhandled exception in event loop: " << send_error.what();
        }
    }
}

void IPCServer::report_session_event(const char* event, const ClientSession& session) {
    report::TrackEventInput input;
    input.event = event;
    input.properties = nlohmann::json::object();
    input.time = 0;
    input.user_id = session.user_id;
    input.instance_id = track.instance_id;
    track.report(std::move(input));
}

void IPCServer::on_session_closed(std::uint64_t session_id) {
    const auto it = sessions.find(session_id);
    if (it == sessions.end()) return;
    if (it->second->handshaked) report_session_event("IPCClientDisconnected", *it->second);
    for (const auto& listener : session_closed_listeners) listener(session_id);
    dispatcher.remove_sink(session_id);
    // By id, not iterator: a listener may have changed the map.
    sessions.erase(session_id);
    BOOST_LOG_TRIVIAL(info) << "session " << session_id << " removed (" << sessions.size() << " active)";
    if (sessions.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "No more client exist";
        if (on_idle_exit) on_idle_exit();
    }
}

void IPCServer::start_housekeeping() {
    housekeeping_timer.cancel();
    housekeeping_timer.expires_after(timings.housekeeping_every);
    housekeeping_timer.async_wait([this, alive = std::weak_ptr<int>(lifetime)](const boost::system::error_code& ec) {
        if (ec || alive.expired()) return;
        on_housekeeping_tick();
    });
}

void IPCServer::on_housekeeping_tick() {
    if (stopped) return;
    ++tick_count;
    const auto current = now();
    const auto gap = current - last_tick;
    last_tick = current;
    if (gap >= timings.tick_gap_limit) {
        BOOST_LOG_TRIVIAL(warning) << "housekeeping: tick gap "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                                   << "ms (expected ~" << timings.housekeeping_every.count()
                                   << "ms), daemon was likely frozen";
        // We were not running, so the silence is not the slicers'.
        for (auto& [id, session] : sessions) session->last_activity = current;
        start_housekeeping();
        return;
    }
    std::vector<std::shared_ptr<ClientSession>> silent;
    for (const auto& [id, session] : sessions) {
        // Not read while its answers are still being worked out: its pings
        // wait unread, and its silence counts from when we read again.
        if (session->transport->awaiting_answers()) {
            session->last_activity = current;
            continue;
        }
        if (current - session->last_activity >= timings.silence_limit) silent.push_back(session);
    }
    // Collect first, close after: close() erases from sessions.
    for (const auto& session : silent) {
        BOOST_LOG_TRIVIAL(warning) << "session " << session->id << " timed out (no heartbeat), dropping";
        session->close();
    }
    start_housekeeping();
}

void IPCServer::arm_idle_exit_timer() {
    BOOST_LOG_TRIVIAL(info) << "no active client, exiting in "
                            << std::chrono::duration_cast<std::chrono::seconds>(timings.idle_exit_after).count()
                            << " s unless one connects";
    idle_exit_timer.cancel();
    idle_exit_timer.expires_after(timings.idle_exit_after);
    idle_exit_timer.async_wait([this, alive = std::weak_ptr<int>(lifetime)](const boost::system::error_code& ec) {
        if (ec) {
            BOOST_LOG_TRIVIAL(info) << "idle exit timer cancelled or aborted (" << ec.message() << ")";
            return;
        }
        if (alive.expired()) return;
        if (stopped || !sessions.empty()) {
            BOOST_LOG_TRIVIAL(info) << "idle exit timer expired but sessions count is " << sessions.size()
                                    << ", stopped=" << (stopped ? 1 : 0) << ", ignoring shutdown";
            return;
        }
        BOOST_LOG_TRIVIAL(info) << "idle linger elapsed, shutting down";
        if (on_idle_exit) on_idle_exit();
    });
}

void IPCServer::cancel_idle_exit_timer() { idle_exit_timer.cancel(); }

}  // namespace BrenvikDaemon
