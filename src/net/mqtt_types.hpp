#pragma once

// The plain records of the MQTT layer: a connection's settings, a receiver
// of messages and events, and the event codes.

#include <cstdint>

namespace BrenvikDaemon::proxy_env {
struct Snapshot;
}

// One connection's settings, filled by the owner and copied by
// mqtt_create_client. Texts are C texts; null where the comment allows it.
struct MQTTConfig {
    const char* server_uri = nullptr;  // "mqtts://host:port" for TLS, "mqtt://host:port" plain
    const char* client_id = nullptr;
    const char* username = nullptr;    // or null
    const char* password = nullptr;    // or null
    // PEM texts only, wherever they came from (a printer, the cloud): a text
    // that is not PEM is never read as a file name. `ca`: null connects
    // without verifying the broker, empty verifies against the built-in CA.
    // `cert` and `key`: null or empty means no client certificate.
    const char* ca = nullptr;
    const char* cert = nullptr;
    const char* key = nullptr;
    void* user_data = nullptr;         // handed to `refresh`
    std::uint64_t features = 0;        // MQTT_FEATURE_* bits
    std::uint32_t keepalive = 0;       // seconds
    // Called at the start of every connect with a blank record; each of
    // client_id, username and password it sets replaces the client's copy.
    void (*refresh)(MQTTConfig* fill, void* user_data) = nullptr;

    // Files named by local configuration, used only where the PEM text of
    // the same role is null. A `ca_file` verifies the broker like `ca`.
    const char* ca_file = nullptr;
    const char* cert_file = nullptr;
    const char* key_file = nullptr;
    // Check that the broker's certificate names the host of `server_uri`.
    // Off by default: LAN printers are reached by address and pin their CA.
    bool verify_host = false;
    // Seconds a connect may take before it fails.
    std::uint32_t connect_timeout = 10;
    // The proxy settings to apply; null: those captured at start-up.
    const BrenvikDaemon::proxy_env::Snapshot* proxy = nullptr;
    // Receivers that only copy and post may be called straight on the
    // library's thread, which saves a thread hand-off per message; the
    // reconnect after a lost connection still runs on a worker.
    bool deliver_on_library_thread = false;
    // A message whose payload is larger is dropped with a warning before
    // anything copies it; 0: no limit.
    std::uint32_t max_payload = 0;
};

// Feature bits of MQTTConfig::features.
inline constexpr std::uint64_t MQTT_FEATURE_CLEAN_SESSION = 0x1;
inline constexpr std::uint64_t MQTT_FEATURE_LAN = 0x8;              // no effect here
inline constexpr std::uint64_t MQTT_FEATURE_AUTO_RECONNECT = 0x10;  // the library retries, 1 s to 5 s apart
inline constexpr std::uint64_t MQTT_FEATURE_SELF_RECONNECT = 0x20;  // reconnect at once after a loss

namespace Brenvik::MQTT {

enum Event : int {
    CONNECTED = 1,
    DISCONNECTED = 2,     // not raised by this layer
    RECONNECTED = 3,      // not raised by this layer
    CONNECTION_LOST = 4,
    SUBCRIBE = 5,
    UNSUBCRIBE = 6,
    PUBLISH = 7,          // not raised by this layer
};

// "CONNECTED" ... "PUBLISH", "unknown event" for any other value.
const char* event_to_string(int event);

// A receiver: `user` is its context and its identity in a client's list.
// Called on the client's worker thread (or, when the configuration asks for
// it, on the library's thread), one call at a time per client, in the order
// the library produced messages and events.
struct Sink {
    void* user = nullptr;
    void (*on_message)(void* user, const char* topic, const void* payload, std::uint32_t length) = nullptr;
    void (*on_event)(void* user, Event event, bool ok, const char* text) = nullptr;
};

// A Sink over an object with on_message(topic, payload, length) and
// on_event(event, ok, text).
template <class T>
struct SinkWrapper {
    static void on_message_wrapper(void* user, const char* topic, const void* payload, std::uint32_t length) {
        static_cast<T*>(user)->on_message(topic, payload, length);
    }
    static void on_event_wrapper(void* user, Event event, bool ok, const char* text) {
        static_cast<T*>(user)->on_event(event, ok, text);
    }
    static Sink make(T* object) { return Sink{object, &on_message_wrapper, &on_event_wrapper}; }
};

}  // namespace Brenvik::MQTT
