#pragma once

// One MQTT link per LAN printer, for every slicer session at once: the
// "lan_connect", "lan_disconnect" and "lan_state_get" actions, the printer
// handshake in front of a new link, the restore of stored printers, the
// link's connect, debounce and back-off, its subscriptions and initial
// queries, downlink calls with reply correlation, and the routing of what
// the printer sends to subscribed sessions and the hooks.
//
// Everything runs on the event loop; the MQTT layer's workers only copy what
// they get and post it here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "daemon/client_session.hpp"
#include "daemon/event_dispatcher.hpp"
#include "ipc/ipc_message.hpp"
#include "lan/lan_fetch_result.hpp"
#include "net/mqtt_loop_receiver.hpp"
#include "net/mqtt_types.hpp"

namespace Brenvik::MQTT {
class MQTTClient;
}

namespace BrenvikDaemon {

class IPCServer;

// Namespace scope: a nested struct with defaults can't be a default argument.
struct LanTimings {
    // A "lan_connect" waiting for the printer's parameters gives up after this.
    std::chrono::milliseconds connect_timeout{30000};
    // A stored printer that did not answer its handshake is asked again this often.
    std::chrono::milliseconds restore_retry{30000};
    // Retry of a connect the MQTT layer deferred because the client was busy.
    std::chrono::milliseconds connect_watchdog{12000};
    // A lost link is reported "disconnected" only when still down this much later.
    std::chrono::milliseconds debounce{5000};
    // Reconnect delay: backoff_unit * 2^failures (failures capped at 5), at most backoff_cap.
    std::chrono::milliseconds backoff_unit{1000};
    std::chrono::milliseconds backoff_cap{30000};
    // Downlink calls that name no time-out of their own.
    std::chrono::milliseconds reply_timeout{4000};
    std::uint32_t keepalive_s = 10;
};

class LanManagerDaemon {
public:
    enum DeviceStatus : int { kOffline = 0, kFree = 1, kBusy = 2 };
    enum LinkState : int { kDisconnected = 0, kConnecting = 1, kConnected = 2 };

    // Receiver of one link's MQTT client; lives as long as the link. Its
    // backlog is capped: a printer that floods loses its own messages, not
    // anybody else's turn.
    using SinkContext = Brenvik::MQTT::LoopReceiver<LanManagerDaemon>;

    struct DeviceConnection {
        std::string device_id;
        std::string ip;
        std::string model_id;
        std::string broker_url;
        std::string username;
        std::string password;
        std::string client_id;
        std::string ca;
        std::string cert;
        std::string key;
        Brenvik::MQTT::MQTTClient* client = nullptr;
        std::unique_ptr<SinkContext> sink_context;
        std::uint64_t seq = 0;
        DeviceStatus device_status = kOffline;
        bool link_up = false;
        bool deferred_logged = false;
        std::int32_t consecutive_failures = 0;
        std::int32_t file_list_page_num = 0;
        std::int32_t file_list_page_size = 0;
        std::unique_ptr<boost::asio::steady_timer> retry_timer;
        std::unique_ptr<boost::asio::steady_timer> debounce_timer;
    };

    struct PendingWaiter {
        std::weak_ptr<ClientSession> session;
        Brenvik::IPC::IPCMessage request;
        std::uint64_t id = 0;
        // Each waiter's own deadline: one that joins a restore still gets an answer.
        std::unique_ptr<boost::asio::steady_timer> timer;
    };

    struct PendingConnect {
        std::string ip;
        std::vector<PendingWaiter> waiters;
        std::unique_ptr<boost::asio::steady_timer> timer;
        bool restore = false;
        // The stored device a restore entry is for; "lan_disconnect" of it ends the restore.
        std::string restore_device_id;
    };

    struct DownlinkRequest {
        std::string device_id;
        std::string topic;
        std::string payload;
        std::string reply_key;  // empty: no answer awaited
        std::int32_t timeout_ms = 0;  // below 1: the default reply time-out
        std::int32_t page_num = 0;
        std::int32_t page_size = 0;  // above 0 records the file-list page on the link
    };

    struct DownlinkReply {
        bool ok = false;
        Brenvik::IPC::ErrorCode code = Brenvik::IPC::ErrorCode::OK;
        std::string message;
        nlohmann::json payload;
    };

    using DownlinkCallback = std::function<void(DownlinkReply&&)>;

    struct PendingCall {
        DownlinkCallback callback;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };

    using MessageHandler = std::function<void(const std::string& device_id, const std::string& topic,
                                              const nlohmann::json& payload, std::uint64_t seq)>;
    using ParamFetcher = std::function<void(const std::string& ip, std::function<void(LanFetchResult&&)>)>;

    LanManagerDaemon(boost::asio::io_context& io, EventDispatcher& dispatcher, LanTimings timings = {});
    ~LanManagerDaemon();
    LanManagerDaemon(const LanManagerDaemon&) = delete;
    LanManagerDaemon& operator=(const LanManagerDaemon&) = delete;

    // Makes the process's MQTT layer ready, keeping PEM texts in `pem_dir`.
    bool init(const std::string& pem_dir, std::string& error);
    void register_actions(IPCServer& server);
    // Ends every fetch, call and link; nothing connects afterwards.
    void stop();

    // Brings back the link of a stored printer; retried until the printer answers.
    void restore_connection(const std::string& device_id, const std::string& ip, bool first_try);

    LinkState link_state_of(const std::string& device_id) const;
    static const char* status_to_string(DeviceStatus status);
    static const char* link_state_to_string(LinkState state);

    // For the data center's "device_shadow_get".
    void attempt_connect(DeviceConnection& link);
    void start_initial_queries(const std::string& device_id);
    DeviceConnection* find_connection(const std::string& device_id);

    // Downlink: OK means the callback (when a reply key is given) runs exactly
    // once later on the loop; any other result means it never runs.
    Brenvik::IPC::ErrorCode send_downlink(DownlinkRequest request, DownlinkCallback callback);
    bool complete_pending_call(const std::string& device_id, const std::string& reply_key, DownlinkReply&& reply);
    static std::string extract_reply_key(const nlohmann::json& payload);
    void fail_pending_calls(const std::string& device_id, Brenvik::IPC::ErrorCode code, const std::string& message);
    std::size_t pending_call_count(const std::string& device_id) const;

    // Event loop only: a warning for messages the link's backlog dropped.
    void report_inbound_drops(const std::string& device_id, std::uint64_t dropped,
                              const Brenvik::MQTT::BacklogLimits& caps);
    // Event loop only; what a printer sent on one of its link's subscriptions.
    void handle_mqtt_message(const std::string& device_id, const std::string& topic, const std::string& payload);
    void handle_mqtt_event(const std::string& device_id, Brenvik::MQTT::Event event, bool success,
                           const std::string& message);

    // Hooks, installed by start-up; empty until then.
    MessageHandler v2_message_handler;
    MessageHandler v1_message_handler;
    std::function<void(const std::string& device_id, const std::string& ip, const LanFetchResult& result)>
        param_result_handler;
    std::function<void(const std::string& device_id)> device_forgotten_handler;
    // Run when "lan_disconnect" removes a link, and only then.
    std::function<void(const std::string& device_id)> link_removed_handler;
    std::function<void(const std::string& device_id)> device_lost_handler;
    std::function<void(const std::string& device_id)> device_online_handler;
    // Must be installed for "lan_connect"; not called.
    std::function<std::optional<nlohmann::json>(const std::string& ip)> device_lookup;
    ParamFetcher param_fetcher;

    bool is_initialized() const { return initialized; }
    std::size_t connection_count() const { return connections.size(); }
    std::size_t pending_connect_count() const { return pending_connects.size(); }

private:
    void handle_connect(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_disconnect(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_state_get(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);

    void start_fetch(const std::string& ip);
    void on_param_fetch_result(const std::string& ip, LanFetchResult&& result);
    void abort_pending_connect(const std::string& ip, Brenvik::IPC::ErrorCode code, const std::string& message);
    void on_waiter_deadline(const std::string& ip, std::uint64_t waiter_id);
    void add_waiter(PendingConnect& entry, const std::shared_ptr<ClientSession>& session,
                    Brenvik::IPC::IPCMessage&& request);
    void answer_waiters(std::vector<PendingWaiter>& waiters, const std::function<Brenvik::IPC::IPCMessage(
                                                                 const Brenvik::IPC::IPCMessage&)>& reply);
    void remove_device(const std::string& device_id, const char* reason);

    void on_connect_failed(DeviceConnection& link);
    void schedule_reconnect(DeviceConnection& link);
    void destroy_client(DeviceConnection& link);
    void publish_state(const std::string& device_id, const char* state);
    void on_retry_timer(const std::string& device_id);
    void on_debounce_expired(const std::string& device_id);
    // A publish refused with -1 on a link we still hold for up: the link is
    // gone though no loss was reported yet.
    void on_publish_refused(DeviceConnection& link, int code);

    void resubscribe_all(DeviceConnection& link);
    void send_initial_queries(DeviceConnection& link);
    void cleanup_pending_calls_for_device(const std::string& device_id);

    static void reply(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& message);

    boost::asio::io_context& io;
    EventDispatcher& dispatcher;
    LanTimings timings;
    bool initialized = false;
    bool stopped = false;
    // Hashed: looked up for every message a printer sends.
    std::unordered_map<std::string, std::unique_ptr<DeviceConnection>> connections;
    std::map<std::string, std::string> ip_to_device;
    std::map<std::string, std::unique_ptr<PendingConnect>> pending_connects;
    std::map<std::string, std::map<std::string, std::unique_ptr<PendingCall>>> pending_calls;
    std::uint64_t next_waiter_id = 1;
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
    // For a completion of ours: a timer that expired before its owner went
    // has its handler queued all the same, with no error to say so.
    std::weak_ptr<int> alive_token() const { return lifetime; }
};

// The initial queries a link sends when a subscription is granted, in order:
// (topic, payload).
std::vector<std::pair<std::string, std::string>> lan_initial_queries(const std::string& model_id,
                                                                     const std::string& device_id);

}  // namespace BrenvikDaemon
