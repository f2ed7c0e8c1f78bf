/*
 * Exposes the MQTT layer through C functions: each checks its handle for null and forwards to the
 * MQTTClient wrapper, which forwards to the shared MqttClientImpl. Before a client is built,
 * tls_files turns the configuration's PEM texts into files through lease_pem and keeps every lease
 * in the TlsFiles the implementation takes over, so the files stay until the client closes.
 * mqtt_init_client prepares the PEM folder, and mqtt_shutdown removes key files at the end.
 */
#include "net/mqtt_client.hpp"

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/log/trivial.hpp>

#include "net/mqtt_client_impl.hpp"

namespace Brenvik::MQTT {

MQTTClient::MQTTClient(std::shared_ptr<MqttClientImpl> impl) : client(std::move(impl)) {}
// The implementation is shared and a running library callback can hold it past this handle, so the
// handle closes it explicitly; close ends the receivers before delete returns.
MQTTClient::~MQTTClient() { client->close(); }

int MQTTClient::connect() { return client->connect(); }
int MQTTClient::disconnect() { return client->disconnect(); }
int MQTTClient::publish(const char* topic, const void* payload, std::uint32_t length) {
    return client->publish(topic, payload, length);
}
// A null topic is refused here, since the implementation builds a std::string from it.
int MQTTClient::subscribe(const char* topic) { return topic ? client->subscribe(topic, false) : MQTTASYNC_FAILURE; }
int MQTTClient::unsubscribe(const char* topic) { return topic ? client->unsubscribe(topic) : MQTTASYNC_FAILURE; }
bool MQTTClient::is_connected() const { return client->is_connected(); }
bool MQTTClient::add_sink(const Sink* sink) { return client->AddSink(sink); }
bool MQTTClient::remove_sink(const Sink* sink) { return client->RemoveSink(sink); }
void MQTTClient::clear_sinks() { client->ClearSinks(); }

namespace {

// The file for one PEM role, held by the client. A PEM text that cannot
// become a file fails the client: connecting without its certificate or key
// would only fail later, less clearly.
std::string lease_into(TlsFiles& tls, std::string_view pem) {
    PemLease lease;
    try {
        lease = lease_pem(pem);
    } catch (const std::filesystem::filesystem_error& e) {
        throw std::runtime_error(std::string("TLS key files unavailable: ") + e.what());
    }
    std::string path = lease.path();
    // An empty path for a text that looks like PEM means the file could not be written; a short or
    // non-PEM text just yields an empty path.
    if (path.empty() && pem.size() >= 10 && is_pem_data(pem)) {
        throw std::runtime_error("TLS key files unavailable: cannot write a certificate or key file");
    }
    // The lease is kept even when its path is empty; close clears them all.
    tls.leases.push_back(std::move(lease));
    return path;
}

bool tls_uri(const MQTTConfig& config) {
    return config.server_uri != nullptr && std::string_view(config.server_uri).rfind("mqtts://", 0) == 0;
}

TlsFiles tls_files(const MQTTConfig& config) {
    TlsFiles tls;
    // A plain link uses none of them: it must not need the key-file folder.
    if (!tls_uri(config)) return tls;
    if (config.ca != nullptr) {
        // An empty CA text asks for the built-in CA; a non-null ca always wins over ca_file.
        std::string pem = *config.ca != '\0' ? std::string(config.ca) : builtin_ca_pem();
        if (pem.empty()) {
            BOOST_LOG_TRIVIAL(warning) << "mqtt: no built-in CA in this build; the broker cannot be verified";
            // An engaged but empty trust store, unlike nullopt, keeps enableServerCertAuth on in
            // connect, so the handshake fails instead of skipping verification.
            tls.trust_store = std::string();  // verification stays on and fails
        } else {
            tls.trust_store = lease_into(tls, pem);
        }
    } else if (config.ca_file != nullptr) {
        tls.trust_store = config.ca_file;
    }
    // An empty certificate or key is no client certificate.
    if (config.cert != nullptr && *config.cert != '\0') tls.key_store = lease_into(tls, config.cert);
    else if (config.cert_file != nullptr) tls.key_store = config.cert_file;
    if (config.key != nullptr && *config.key != '\0') tls.private_key = lease_into(tls, config.key);
    else if (config.key_file != nullptr) tls.private_key = config.key_file;
    return tls;
}

}  // namespace

}  // namespace Brenvik::MQTT

using Brenvik::MQTT::MQTTClient;

extern "C" {

bool mqtt_init_client(const char*, const char* pem_dir) {
    if (pem_dir != nullptr) set_pem_tmp_dir(pem_dir);
    // Only what no live daemon holds goes; another daemon on the same cache
    // folder keeps its files.
    Brenvik::MQTT::remove_stale_pem_folders();
    // pem_tmp_dir is called only to learn early whether the folder can be made; its result is
    // discarded.
    try {
        (void)pem_tmp_dir();
    } catch (const std::filesystem::filesystem_error& e) {
        // Plain links need no files: the layer starts anyway, and only a TLS
        // link with a certificate or key fails, when it is made.
        BOOST_LOG_TRIVIAL(warning) << "mqtt_init_client: key-file folder unavailable, TLS links that need "
                                   << "certificate or key files will fail: " << e.what();
    }
    // Always true: a folder failure is only logged.
    return true;
}

void mqtt_shutdown() {
    Brenvik::MQTT::remove_private_key_files();
    Brenvik::MQTT::remove_own_pem_folder();
}

MQTTClient* mqtt_create_client(const MQTTConfig* config, const Brenvik::MQTT::Sink* sink) {
    // tls_files can throw here, before any implementation or key exists.
    if (config == nullptr || config->server_uri == nullptr) return nullptr;
    auto impl = Brenvik::MQTT::MqttClientImpl::create(*config, Brenvik::MQTT::tls_files(*config));
    if (sink != nullptr) impl->AddSink(sink);
    // The handle owns one reference to the implementation; mqtt_destroy_client deletes it and its
    // destructor closes the client.
    return new MQTTClient(std::move(impl));
}

void mqtt_destroy_client(MQTTClient* client) { delete client; }

std::int32_t mqtt_connect_to_broker(MQTTClient* client) {
    return client != nullptr ? client->connect() : MQTTASYNC_FAILURE;
}

bool mqtt_is_connected(MQTTClient* client) { return client != nullptr && client->is_connected(); }

std::int32_t mqtt_disconnect(MQTTClient* client) {
    return client != nullptr ? client->disconnect() : MQTTASYNC_FAILURE;
}

std::int32_t mqtt_publish(MQTTClient* client, const char* topic, const void* payload, std::uint32_t length) {
    return client != nullptr ? client->publish(topic, payload, length) : -1;
}

std::int32_t mqtt_subscribe(MQTTClient* client, const char* topic) {
    BOOST_LOG_TRIVIAL(info) << "mqtt_subscribe: " << (topic != nullptr ? topic : "");
    return client != nullptr ? client->subscribe(topic) : -1;
}

std::int32_t mqtt_unsubscribe(MQTTClient* client, const char* topic) {
    BOOST_LOG_TRIVIAL(info) << "mqtt_unsubscribe: " << (topic != nullptr ? topic : "");
    return client != nullptr ? client->unsubscribe(topic) : MQTTASYNC_FAILURE;
}

bool mqtt_add_sink(MQTTClient* client, const Brenvik::MQTT::Sink* sink) {
    return client != nullptr && client->add_sink(sink);
}

bool mqtt_remove_sink(MQTTClient* client, const Brenvik::MQTT::Sink* sink) {
    return client != nullptr && client->remove_sink(sink);
}

void mqtt_clear_sink(MQTTClient* client) {
    if (client != nullptr) client->clear_sinks();
}

// features is a bit set: enable ORs the bits in and disable clears only them. The implementation
// copies features when it is built, so a change reaches clients created afterwards.
void mqtt_enable_feature(MQTTConfig* config, std::uint64_t bits) {
    if (config != nullptr) config->features |= bits;
}

void mqtt_disable_feature(MQTTConfig* config, std::uint64_t bits) {
    if (config != nullptr) config->features &= ~bits;
}

}  // extern "C"
