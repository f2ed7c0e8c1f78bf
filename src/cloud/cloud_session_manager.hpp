#pragma once

// One cloud MQTT connection per logged-in account, shared by every slicer
// session bound to it: connect with back-off, subscriptions to exactly the
// account's printers, inbound printer messages to the hooks and to the
// slicer's "cloud_message" / "cloud_business_event" events, outbound
// publishing, and the slicer's token cache with its four IPC actions.
//
// Everything runs on the event loop; the MQTT layer's workers only copy what
// they get and post it here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud_mqtt_credentials.hpp"
#include "daemon/client_session.hpp"
#include "daemon/event_dispatcher.hpp"
#include "ipc/ipc_message.hpp"
#include "net/mqtt_loop_receiver.hpp"
#include "net/mqtt_types.hpp"

namespace Brenvik::MQTT {
class MQTTClient;
}

namespace BrenvikDaemon {

class IPCServer;

// Namespace scope: a nested struct with defaults can't be a default argument.
struct CloudSessionTimings {
    // Reconnect delay: backoff_unit * 2^attempts (attempts capped at 5), at most backoff_cap.
    std::chrono::milliseconds backoff_unit{1000};
    std::chrono::milliseconds backoff_cap{30000};
    // Retry of a connect the MQTT layer refused because the client was busy.
    std::chrono::milliseconds busy_retry{12000};
    std::uint32_t keepalive_s = 10;
    std::uint32_t connect_timeout_s = 10;
};

class CloudSessionManager {
public:
    using DeviceMap = std::map<std::string, std::string>;  // device id -> model id
    using MessageHandler = std::function<void(const std::string& user_id, const std::string& device_id,
                                              const std::string& topic, const nlohmann::json& payload,
                                              std::uint64_t seq)>;
    using TopicBuilder = std::string (*)(const std::string& model_id, const std::string& device_id);

    // Receiver of one account's MQTT client, with its capped backlog.
    using SinkContext = Brenvik::MQTT::LoopReceiver<CloudSessionManager>;

    struct Connection {
        std::string user_id;
        std::string broker_uri;
        std::string username;
        std::string password;
        std::string client_id;
        std::string ca_pem;
        std::string cert_pem;
        std::string key_pem;
        Brenvik::MQTT::MQTTClient* client = nullptr;
        std::unique_ptr<SinkContext> sink_context;
        std::set<std::uint64_t> session_ids;
        DeviceMap subscribed_v1;
        DeviceMap subscribed_v2;
        std::set<std::string> granted_v1;
        std::set<std::string> granted_v2;
        DeviceMap subscribed_notify;
        bool live = false;
        std::int32_t attempts = 0;
        std::unique_ptr<boost::asio::steady_timer> reconnect_timer;
        std::uint64_t seq = 0;
        bool resync_pending = false;
        // Filters the MQTT layer holds for this client; it subscribes them
        // again by itself after every connect.
        std::set<std::string> layer_topics;
    };

    CloudSessionManager(boost::asio::io_context& io, EventDispatcher& dispatcher, CloudSessionTimings timings = {});
    ~CloudSessionManager();
    CloudSessionManager(const CloudSessionManager&) = delete;
    CloudSessionManager& operator=(const CloudSessionManager&) = delete;

    // "cloud_status", "cloud_token_set", "cloud_token_get", "cloud_token_clear".
    void register_actions(IPCServer& server);

    // Connections.
    void ensure_account_connection(const std::string& user_id, std::uint64_t session_id);
    void attempt_connect(const std::string& user_id);
    void disconnect_account(const std::string& user_id);
    void on_session_closed(std::uint64_t session_id);
    bool is_account_connected(const std::string& user_id) const;
    void stop();
    Connection* find_conn(const std::string& user_id);
    const Connection* find_conn(const std::string& user_id) const;
    std::size_t connection_count() const { return connections.size(); }
    // The wait before the next connect after `attempts` counted failures.
    std::chrono::milliseconds reconnect_delay(std::int32_t attempts) const;

    // Subscriptions.
    void sync_account_devices(const std::string& user_id);
    bool is_device_v1_subscribed(const std::string& user_id, const std::string& device_id) const;
    bool is_device_v2_subscribed(const std::string& user_id, const std::string& device_id) const;
    static std::string extract_acked_topic(const std::string& text);

    // Inbound and outbound.
    // Event loop only: a warning for messages the connection's backlog dropped.
    void report_inbound_drops(const std::string& user_id, std::uint64_t dropped,
                              const Brenvik::MQTT::BacklogLimits& caps);
    void handle_mqtt_event(const std::string& user_id, Brenvik::MQTT::Event event, bool ok, const std::string& text);
    void handle_mqtt_message(const std::string& user_id, const std::string& topic, const std::string& payload);
    // An ErrorCode value: 0 sent, 4 not live, 7 refused by the MQTT layer.
    int publish(const std::string& user_id, const std::string& topic, const std::string& payload);

    // Hooks, installed by start-up; empty until then.
    std::function<CloudCredentials(const std::string& user_id)> credentials_provider;
    std::function<DeviceMap(const std::string& user_id)> v1_device_topics_provider;
    std::function<DeviceMap(const std::string& user_id)> v2_device_topics_provider;
    MessageHandler cloud_v2_message_handler;
    MessageHandler cloud_v1_message_handler;
    std::function<void(const std::string& user_id, const std::string& device_id, const nlohmann::json& payload)>
        protocol_changed_handler;
    std::function<bool(const std::string& device_id, int& page, int& limit)> file_list_page_provider;
    std::function<void(const std::string& device_id)> device_subscribed_handler;
    std::function<void(const std::string& user_id)> account_disconnected_handler;
    std::function<void(const std::string& user_id)> account_reconnected_handler;

    // Set by start-up from the MQTT layer's initialisation; false defers every connection.
    bool mqtt_available = false;

private:
    // Connections.
    void schedule_reconnect(const std::string& user_id);
    void arm_timer(Connection& conn, std::chrono::milliseconds delay);
    void on_timer(const std::string& user_id);
    void on_connect_failed(const std::string& user_id);
    void teardown(const std::string& user_id, const char* state);
    void destroy_client(Connection& conn);
    static void apply_credentials(Connection& conn, const CloudCredentials& creds);
    static bool credentials_complete(const CloudCredentials& creds);
    static bool credentials_complete(const Connection& conn);

    // Subscriptions.
    void resubscribe_all(Connection& conn);
    void apply_device_topics(Connection& conn, DeviceMap& remembered, const DeviceMap& wanted, TopicBuilder builder,
                             const char* kind);
    void subscribe_topic(Connection& conn, const std::string& topic);
    void unsubscribe_topic(Connection& conn, const std::string& topic);
    void update_granted(Connection& conn, Brenvik::MQTT::Event event, bool ok, const std::string& text);
    DeviceMap wanted_devices(const std::function<DeviceMap(const std::string&)>& provider,
                             const std::string& user_id) const;

    // Inbound.
    void publish_state(const std::string& user_id, const char* state);

    // Token cache actions.
    void handle_cloud_status(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_token_set(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_token_get(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_token_clear(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void publish_login_state();

    boost::asio::io_context& io;
    EventDispatcher& dispatcher;
    CloudSessionTimings timings;
    bool stopped = false;
    std::map<std::string, Connection> connections;

    // The slicer's own token: a mailbox between its sessions, nothing more.
    bool has_token = false;
    std::string token;
    std::string refresh_token;
    std::string expiry;
    std::string user_info;
    std::string access_token;

    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};

}  // namespace BrenvikDaemon
