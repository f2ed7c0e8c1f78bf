#pragma once

// One MQTT client over the Paho asynchronous C library: the library handle,
// the connect state, the topics to subscribe again after a new connect, the
// connect options (TLS, proxy, keep-alive, credentials), and the turning of
// the library's callbacks into messages and events for the receivers.
//
// Thread boundary: the library calls back on its own threads. Those
// callbacks only copy what they get into the receiver stage, change the
// state and read the topics; receivers run on the stage's worker. The
// library is never given a pointer to this object: its callback contexts
// are keys looked up in a process-wide table, so a callback that comes late
// finds nothing instead of a freed client.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <MQTTAsync.h>

#include "daemon/proxy_env.hpp"
#include "net/mqtt_pem.hpp"
#include "net/mqtt_sink.hpp"
#include "net/mqtt_types.hpp"

namespace Brenvik::MQTT {

// The files the library reads for TLS; none: that role is not used.
struct TlsFiles {
    std::optional<std::string> trust_store;  // verify the broker against it
    std::optional<std::string> key_store;    // client certificate
    std::optional<std::string> private_key;
    std::vector<PemLease> leases;            // held while the client lives
};

class MqttClientImpl : public std::enable_shared_from_this<MqttClientImpl> {
public:
    // The configuration's texts are copied; `tls` names the files already
    // written for its PEM texts.
    static std::shared_ptr<MqttClientImpl> create(const MQTTConfig& config, TlsFiles tls,
                                                  ThreadPoolTimings timings = {});
    ~MqttClientImpl();
    MqttClientImpl(const MqttClientImpl&) = delete;
    MqttClientImpl& operator=(const MqttClientImpl&) = delete;

    // 0 when a connect was started, 18 when not idle, else the library's code.
    int connect();
    int disconnect();
    // -1 when not connected, else the library's code.
    int publish(const char* topic, const void* payload, std::uint32_t length);
    int subscribe(const std::string& topic, bool resubscribe);
    int unsubscribe(const std::string& topic);
    bool is_connected() const { return state.load() == kConnected; }

    bool AddSink(const Sink* sink) { return sink_stage.AddSink(sink); }
    bool RemoveSink(const Sink* sink) { return sink_stage.RemoveSink(sink); }
    void ClearSinks() { sink_stage.ClearSinks(); }

    // Ends the client: no library callback reaches it and no receiver runs
    // after this returns; the library handle is gone. Idempotent. Must not
    // be called from one of its receivers.
    void close();

    // The use count of a remembered topic; 0 when it is not remembered.
    int topic_count(const std::string& topic) const;

    // The debug log's receiver (added before any other when the log is on).
    void on_message(const char* topic, const void* payload, std::uint32_t length);
    void on_event(Event event, bool ok, const char* text);
    static log_sink log_sink_;

    // Library callbacks, reached through the key table.
    void OnMsgArrvd(const char* topic, int topic_length, const MQTTAsync_message* message);
    void OnConnectionLost(const char* cause);
    void onConnectSuccess();
    void onConnectFailure(const MQTTAsync_failureData* response);
    void onSubscribeResult(std::uintptr_t request, bool subscribe, const MQTTAsync_failureData* failure,
                           int granted_qos);
    void OnReconnect();

    static constexpr std::uint8_t kIdle = 0;
    static constexpr std::uint8_t kConnecting = 1;
    static constexpr std::uint8_t kConnected = 2;

private:
    MqttClientImpl(const MQTTConfig& config, TlsFiles tls, ThreadPoolTimings timings);
    void register_key();
    void update_if_needed();
    void add_topic(const std::string& topic);
    void remove_topic(const std::string& topic);
    std::uintptr_t track_pending_topic(const std::string& topic);
    std::optional<std::string> take_pending_topic(std::uintptr_t request);
    template <class F>
    void foreach_topic(F&& f) {
        std::lock_guard lock(topic_mutex);
        for (const auto& entry : topics) f(entry.first);
    }
    void connected();
    void start_debug_log();

    std::optional<std::string> server_uri;
    std::optional<std::string> client_id;
    std::optional<std::string> username;
    std::optional<std::string> password;
    TlsFiles tls;
    void* user_data = nullptr;
    std::uint64_t features = 0;
    std::uint32_t keepalive = 0;
    void (*refresh)(MQTTConfig*, void*) = nullptr;
    bool verify_host = false;
    std::uint32_t connect_timeout = 10;
    std::uint32_t max_payload = 0;
    std::optional<BrenvikDaemon::proxy_env::Snapshot> proxy;
    std::string logged_client_id;  // redacted, for the debug log
    bool warned_unverified = false;

    std::uintptr_t key = 0;  // this client's context in the key table

    ThreadPoolSink sink_stage;

    std::mutex handle_mutex;  // creating, connecting and destroying the handle
    // Written under handle_mutex; read without it by the loop's own calls.
    std::atomic<MQTTAsync> handle{nullptr};
    bool closed = false;  // under handle_mutex
    std::string proxy_text;  // the connect options point into it

    std::atomic<std::uint8_t> state{kIdle};

    mutable std::mutex topic_mutex;
    std::map<std::string, int> topics;

    std::mutex pending_mutex;
    std::map<std::uintptr_t, std::string> pending;

    // Set under the key table's lock: from then on no library callback
    // reaches this client. close() then waits for those already running.
    friend class CallbackScope;
    bool closing = false;
    std::mutex callbacks_mutex;
    std::condition_variable callbacks_done;
    int callbacks_running = 0;
};

}  // namespace Brenvik::MQTT
