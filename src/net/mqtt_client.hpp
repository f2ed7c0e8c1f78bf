#pragma once

// The MQTT layer's interface: one handle per connection, C linkage.
//
// Everything here is called on the event loop. Messages and events reach
// the client's receivers (Sink) on a worker thread of that client (on the
// library's own thread with `deliver_on_library_thread`), one at a time and
// in the order the library produced them; a receiver copies what it gets and
// posts it to the loop. After mqtt_destroy_client returns no
// receiver of that client is called again, so its owner may free it then.
// A receiver must not add, remove or clear receivers of its own client, nor
// destroy it, from inside a callback.

#include <cstdint>
#include <memory>
#include <string>

#include "net/mqtt_pem.hpp"
#include "net/mqtt_types.hpp"

namespace Brenvik::MQTT {

class MqttClientImpl;

// The handle the C functions take.
class MQTTClient {
public:
    explicit MQTTClient(std::shared_ptr<MqttClientImpl> impl);
    ~MQTTClient();  // ends the client
    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    int connect();
    int disconnect();
    int publish(const char* topic, const void* payload, std::uint32_t length);
    int subscribe(const char* topic);
    int unsubscribe(const char* topic);
    bool is_connected() const;
    bool add_sink(const Sink* sink);
    bool remove_sink(const Sink* sink);
    void clear_sinks();

    MqttClientImpl& impl() { return *client; }

private:
    std::shared_ptr<MqttClientImpl> client;
};

}  // namespace Brenvik::MQTT

extern "C" {

// Sets the PEM folder when given, then empties it of earlier runs' files.
// Throws std::filesystem::filesystem_error when the folder cannot be made.
bool mqtt_init_client(const char* reserved, const char* pem_dir);
// Removes the private-key files still in the PEM folder; at shut-down.
void mqtt_shutdown();

// Null for a null configuration or one without server_uri. Throws
// std::filesystem::filesystem_error when the PEM folder cannot be made.
Brenvik::MQTT::MQTTClient* mqtt_create_client(const MQTTConfig* config, const Brenvik::MQTT::Sink* sink);
void mqtt_destroy_client(Brenvik::MQTT::MQTTClient* client);

// 0: a connect started (its outcome comes as CONNECTED); 18: not idle;
// else the library's code.
std::int32_t mqtt_connect_to_broker(Brenvik::MQTT::MQTTClient* client);
bool mqtt_is_connected(Brenvik::MQTT::MQTTClient* client);
// Drops the connection at once; no event follows.
std::int32_t mqtt_disconnect(Brenvik::MQTT::MQTTClient* client);
// QoS 0, not retained; -1 when not connected.
std::int32_t mqtt_publish(Brenvik::MQTT::MQTTClient* client, const char* topic, const void* payload,
                          std::uint32_t length);
// -1 when not connected; a SUBCRIBE event follows a started request, and the
// topic is subscribed again after every new connect.
std::int32_t mqtt_subscribe(Brenvik::MQTT::MQTTClient* client, const char* topic);
std::int32_t mqtt_unsubscribe(Brenvik::MQTT::MQTTClient* client, const char* topic);

bool mqtt_add_sink(Brenvik::MQTT::MQTTClient* client, const Brenvik::MQTT::Sink* sink);
bool mqtt_remove_sink(Brenvik::MQTT::MQTTClient* client, const Brenvik::MQTT::Sink* sink);
void mqtt_clear_sink(Brenvik::MQTT::MQTTClient* client);

void mqtt_enable_feature(MQTTConfig* config, std::uint64_t bits);
void mqtt_disable_feature(MQTTConfig* config, std::uint64_t bits);

}  // extern "C"
