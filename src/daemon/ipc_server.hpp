#pragma once

// The daemon's local socket: accepts slicer connections of the same user,
// requires the "hello" handshake, serves the built-in actions and dispatches
// every other request to the component that registered it. Drops silent
// sessions and ends the daemon when no slicer is left.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/client_session.hpp"
#include "daemon/event_dispatcher.hpp"
#include "ipc/ipc_message.hpp"
#include "ipc/ipc_transport.hpp"

namespace Brenvik::IPC {
template <typename Socket>
class AsioStreamTransport;
using UnixStreamTransport = AsioStreamTransport<boost::asio::local::stream_protocol::socket>;
}  // namespace Brenvik::IPC

namespace BrenvikDaemon {

namespace report {
class TrackService;
}

// Namespace scope: a nested struct with defaults can't be a default argument.
struct IPCServerTimings {
    std::chrono::milliseconds housekeeping_every{5000};
    // A session silent this long is dropped (a slicer pings about every 10 s).
    std::chrono::nanoseconds silence_limit{15'001'000'000};
    // Two sweeps this far apart mean the daemon itself was frozen.
    std::chrono::nanoseconds tick_gap_limit{10'001'000'000};
    std::chrono::milliseconds idle_exit_after{30000};
    // Back-off after consecutive accept failures, e.g. out of descriptors.
    std::chrono::milliseconds accept_retry_pause{100};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

inline constexpr std::int32_t kIpcProtocolVersion = 1;

class IPCServer {
public:
    using ActionHandler =
        std::function<void(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request)>;
    using SessionClosedListener = std::function<void(std::uint64_t session_id)>;
    using RouteSubscribedListener =
        std::function<void(const std::shared_ptr<ClientSession>& session, const std::string& route_key)>;

    class Acceptor;

    IPCServer(boost::asio::io_context& io, EventDispatcher& dispatcher, report::TrackService& track,
              std::string endpoint, std::string build_version, std::function<void()> on_idle_exit,
              IPCServerTimings timings = {});
    ~IPCServer();
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    bool start(std::string& error);
    bool endpoint_busy() const;
    void stop();

    void register_action(const std::string& action, ActionHandler handler);
    void add_session_closed_listener(SessionClosedListener listener);
    void add_route_subscribed_listener(RouteSubscribedListener listener);
    // Called instead for a shadow route of a session that missed events of
    // it (on_events_dropped): its copy may hold what a lost delta removed.
    void add_route_missed_listener(RouteSubscribedListener listener);
    // Asked before "subscribe" takes a key: false refuses it with
    // OWNERSHIP_REQUIRED and the text left in `error`. Installed by start-up;
    // while empty every key is taken.
    std::function<bool(const ClientSession& session, const std::string& route_key, std::string& error)>
        subscribe_guard;

    // Steps of the server that sessions call.
    void handle_request(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void on_session_closed(std::uint64_t session_id);
    void on_client_accepted(std::shared_ptr<Brenvik::IPC::IPCTransport> transport);
    // Events of these routes were dropped for a slow reader: a device shadow
    // route it still holds is replayed whole, by the route-missed listeners,
    // so that its copy is not silently stale.
    void on_events_dropped(const std::shared_ptr<ClientSession>& session, const std::vector<std::string>& route_keys);

    std::chrono::steady_clock::time_point now() const { return timings.now(); }
    const std::string& endpoint_path() const { return endpoint; }
    std::size_t session_count() const { return sessions.size(); }
    bool is_stopped() const { return stopped; }
    // Sweeps run so far; lets tests step a clock between two sweeps.
    std::uint64_t housekeeping_ticks() const { return tick_count; }

private:
    void accept_next();
    void start_housekeeping();
    void on_housekeeping_tick();
    void arm_idle_exit_timer();
    void cancel_idle_exit_timer();

    // Built-in actions, answered within the call.
    void handle_hello(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& request);
    void handle_ping(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& request);
    void handle_subscribe(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& request);
    void handle_unsubscribe(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& request);
    void handle_daemon_status(const std::shared_ptr<ClientSession>& session,
                              const Brenvik::IPC::IPCMessage& request);
    void handle_report_event(const std::shared_ptr<ClientSession>& session,
                             const Brenvik::IPC::IPCMessage& request);
    void call_action_handler(const ActionHandler& handler, const std::shared_ptr<ClientSession>& session,
                             Brenvik::IPC::IPCMessage&& request);
    void report_session_event(const char* event, const ClientSession& session);
    // An error answer to a request whose action may be anything a peer sent.
    void refuse_request(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& request,
                        Brenvik::IPC::ErrorCode code, const std::string& message);

    boost::asio::io_context& io;
    EventDispatcher& dispatcher;
    report::TrackService& track;
    const std::string endpoint;
    const std::string build_version;
    std::function<void()> on_idle_exit;
    IPCServerTimings timings;
    std::shared_ptr<Acceptor> acceptor;
    bool stopped = false;
    std::map<std::uint64_t, std::shared_ptr<ClientSession>> sessions;
    std::uint64_t next_session_id = 1;
    std::map<std::string, ActionHandler> actions;
    std::vector<SessionClosedListener> session_closed_listeners;
    std::vector<RouteSubscribedListener> route_subscribed_listeners;
    std::vector<RouteSubscribedListener> route_missed_listeners;
    boost::asio::steady_timer housekeeping_timer;
    boost::asio::steady_timer idle_exit_timer;
    std::chrono::steady_clock::time_point started_at{};
    std::chrono::steady_clock::time_point last_tick{};
    std::uint64_t tick_count = 0;
    // Timer handlers already queued when the server goes hold only this
    // weakly, so they can tell.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};

// The listening side. Shared so that a pending accept keeps it alive after
// the server has let it go.
class IPCServer::Acceptor : public std::enable_shared_from_this<IPCServer::Acceptor> {
public:
    Acceptor(boost::asio::io_context& io, std::string endpoint, std::chrono::milliseconds retry_pause);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    bool listen(std::string& error);
    void do_accept();
    // Stops accepting, closes the socket and removes the socket file if we
    // bound it and it is still ours.
    void shutdown();

    bool busy = false;
    std::function<void(std::shared_ptr<Brenvik::IPC::IPCTransport>)> on_accept;
    bool closed = false;

private:
    bool probe(std::string& error);
    bool clear_stale_file(std::string& error);
    void on_accepted(const boost::system::error_code& ec,
                     const std::shared_ptr<Brenvik::IPC::UnixStreamTransport>& transport);

    boost::asio::io_context& io;
    const std::string endpoint;
    boost::asio::local::stream_protocol::acceptor socket;
    boost::asio::steady_timer retry_timer;
    std::chrono::milliseconds retry_pause;
    unsigned failures_in_row = 0;
    bool bound = false;
    // Identity of the file we bound, so we never unlink a successor's socket.
    dev_t bound_dev = 0;
    ino_t bound_ino = 0;
};

}  // namespace BrenvikDaemon
