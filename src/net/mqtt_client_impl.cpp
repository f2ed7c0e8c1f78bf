/*
 * Wraps the Paho asynchronous client for one connection. Library callbacks carry an integer key
 * instead of a pointer: CallbackScope looks the key up in a global table of weak pointers, pins
 * the client and counts the callback, while close erases the key and waits for that count to reach
 * zero before destroying the handle, so no callback runs on a freed client. The state field gates
 * connect (idle only) and publish and subscribe (connected only); connected resubscribes every
 * recorded topic, and each subscribe or unsubscribe request gets its own key naming its topic in
 * the result event. Messages and events go to the receivers through sink_stage.
 */
#include "net/mqtt_client_impl.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <boost/log/trivial.hpp>
#include <nlohmann/json.hpp>

#include "datacenter/security.hpp"
#include "ipc/peer_text.hpp"

#ifndef BRENVIK_MQTT_LOG_CODE
#define BRENVIK_MQTT_LOG_CODE "00"
#endif

namespace Brenvik::MQTT {

log_sink MqttClientImpl::log_sink_;

namespace {

// Returned by connect when the state is not idle; OnReconnect treats it as a connect already under
// way.
constexpr int kNotIdle = 18;

// The key table: what the library's callback contexts stand for. A key is
// never reused, so a late callback of a closed client finds nothing.
std::mutex g_keys_mutex;
// Weak pointers, so the table never keeps a client alive; a key whose client is gone resolves to
// nothing.
std::unordered_map<std::uintptr_t, std::weak_ptr<MqttClientImpl>> g_keys;
// Starts at 1, so a key is not the null context.
std::atomic<std::uintptr_t> g_next_key{1};

// Keys travel as the library's void* context and come back by reinterpret_cast; nothing is
// dereferenced.
void* context_of(std::uintptr_t key) { return reinterpret_cast<void*>(key); }
std::uintptr_t key_of(void* context) { return reinterpret_cast<std::uintptr_t>(context); }

std::uintptr_t register_client_key(const std::weak_ptr<MqttClientImpl>& client) {
    // fetch_add hands out each key once without the mutex; only the table insert is locked.
    const std::uintptr_t key = g_next_key.fetch_add(1);
    std::lock_guard lock(g_keys_mutex);
    g_keys.emplace(key, client);
    return key;
}

std::string failure_text(const MQTTAsync_failureData* failure) {
    // A null failure reports MQTTASYNC_FAILURE's code; a non-empty message follows it after a
    // space, as in "rc=<code> <message>".
    std::string text = "rc=" + std::to_string(failure != nullptr ? failure->code : MQTTASYNC_FAILURE);
    if (failure != nullptr && failure->message != nullptr && *failure->message != '\0') {
        text += ' ';
        text += failure->message;
    }
    return text;
}

}  // namespace

// The client a library callback is for, held and counted as busy for the
// callback's length; empty when the client is gone or closing.
class CallbackScope {
public:
    // The lookup, the weak-pointer lock and the callbacks_running increment all happen under
    // g_keys_mutex; close sets closing under the same mutex, so it either sees this callback
    // counted or makes this lookup fail.
    CallbackScope(void* context) {
        {
            std::lock_guard lock(g_keys_mutex);
            auto it = g_keys.find(key_of(context));
            if (it == g_keys.end()) return;
            client = it->second.lock();
            // A client already closing is treated like a gone one: no new callback starts once
            // close has begun.
            if (!client || client->closing) {
                client.reset();
                return;
            }
            std::lock_guard busy(client->callbacks_mutex);
            ++client->callbacks_running;
        }
    }
    // Decrements and wakes close, which waits for callbacks_running to reach zero.
    ~CallbackScope() {
        if (!client) return;
        std::lock_guard busy(client->callbacks_mutex);
        --client->callbacks_running;
        client->callbacks_done.notify_all();
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    MqttClientImpl* operator->() const { return client.get(); }
    explicit operator bool() const { return client != nullptr; }

private:
    std::shared_ptr<MqttClientImpl> client;
};

namespace {

// ---- the library's callbacks; each runs on a library thread

int msgarrvd(void* context, char* topicName, int topicLen, MQTTAsync_message* message) {
    if (CallbackScope client{context}) client->OnMsgArrvd(topicName, topicLen, message);
    // The message and topic are freed whether or not a client took them; returning 1 tells the
    // library the message was handled.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

void connlost(void* context, char* cause) {
    if (CallbackScope client{context}) client->OnConnectionLost(cause);
}

void complete(void*, MQTTAsync_token) {}

void onConnectSuccess(void* context, MQTTAsync_successData*) {
    if (CallbackScope client{context}) client->onConnectSuccess();
}

// The library's automatic reconnect reports here, not to the connect
// options' success callback.
void onConnected(void* context, char*) {
    if (CallbackScope client{context}) client->onConnectSuccess();
}

void onConnectFailure(void* context, MQTTAsync_failureData* response) {
    if (CallbackScope client{context}) client->onConnectFailure(response);
}

void onSubscribeSuccess(void* context, MQTTAsync_successData* response) {
    if (CallbackScope client{context}) {
        // Subscribe callbacks get the request's own key as context, so key_of(context) names the
        // pending topic; a missing response counts as granted QoS 0.
        client->onSubscribeResult(key_of(context), true, nullptr, response != nullptr ? response->alt.qos : 0);
    }
}

void onSubscribeFailure(void* context, MQTTAsync_failureData* response) {
    if (CallbackScope client{context}) client->onSubscribeResult(key_of(context), true, response, 0);
}

void onUnsubscribeSuccess(void* context, MQTTAsync_successData*) {
    if (CallbackScope client{context}) client->onSubscribeResult(key_of(context), false, nullptr, 0);
}

void onUnsubscribeFailure(void* context, MQTTAsync_failureData* response) {
    if (CallbackScope client{context}) client->onSubscribeResult(key_of(context), false, response, 0);
}

int OnTLSError(const char* str, size_t len, void*) {
    if (str == nullptr || len == 0) return 0;
    std::string text(str, len);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return 0;
    BOOST_LOG_TRIVIAL(warning) << "cloud mqtt TLS: " << text;
    return 0;
}

// nullopt keeps a null configuration field apart from an empty string, and c_text hands the
// library null again for it.
std::optional<std::string> copy_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

const char* c_text(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The broker's host in a URI: after "://" and any "user@", before the port
// or path. A bracketed IPv6 literal keeps its brackets.
std::string broker_host(std::string uri) {
    if (auto at = uri.find("://"); at != std::string::npos) uri.erase(0, at + 3);
    if (auto at = uri.find('@'); at != std::string::npos) uri.erase(0, at + 1);
    if (!uri.empty() && uri.front() == '[') {
        auto close = uri.find(']');
        return close == std::string::npos ? uri : uri.substr(0, close + 1);
    }
    return uri.substr(0, uri.find_first_of("/:"));
}

std::string redacted_client_id(const std::string& id) {
    // The client ID is logged only in the form the security redactor gives for a clientid field.
    return BrenvikDaemon::dc::security::redact_for_log(nlohmann::json{{"clientid", id}})["clientid"]
        .get<std::string>();
}

}  // namespace

// ---- construction and end

std::shared_ptr<MqttClientImpl> MqttClientImpl::create(const MQTTConfig& config, TlsFiles tls,
                                                       ThreadPoolTimings timings) {
    // The key is registered after the shared_ptr exists, because the table stores a weak pointer
    // made from it.
    std::shared_ptr<MqttClientImpl> client(new MqttClientImpl(config, std::move(tls), timings));
    client->key = register_client_key(client);
    client->start_debug_log();
    return client;
}

// Copies the configuration's text fields into owned strings, so the caller's strings need not
// outlive the call; sink_stage gets OnReconnect as its reconnect hook.
MqttClientImpl::MqttClientImpl(const MQTTConfig& config, TlsFiles tls_files, ThreadPoolTimings timings)
    : server_uri(copy_text(config.server_uri)), client_id(copy_text(config.client_id)),
      username(copy_text(config.username)), password(copy_text(config.password)), tls(std::move(tls_files)),
      user_data(config.user_data), features(config.features), keepalive(config.keepalive),
      refresh(config.refresh), verify_host(config.verify_host), connect_timeout(config.connect_timeout),
      max_payload(config.max_payload), sink_stage([this] { OnReconnect(); }, timings, config.deliver_on_library_thread) {
    if (config.proxy != nullptr) proxy = *config.proxy;
    logged_client_id = redacted_client_id(client_id.value_or(""));
}

MqttClientImpl::~MqttClientImpl() { close(); }

void MqttClientImpl::start_debug_log() {
    const char* code = std::getenv("MQTT_LOG_VAR");
    // The debug log starts only when MQTT_LOG_VAR equals the build's log code and MQTT_LOG names a
    // path the log sink accepts.
    if (code == nullptr || std::strcmp(code, BRENVIK_MQTT_LOG_CODE) != 0) return;
    const char* path = std::getenv("MQTT_LOG");
    if (path == nullptr || !log_sink_.set_path(path)) return;
    // The client adds itself as one more receiver, so the log sees what the other receivers see.
    const Sink sink = SinkWrapper<MqttClientImpl>::make(this);
    sink_stage.AddSink(&sink);
    log_sink_.write_line(server_uri.value_or("") + " " + logged_client_id);
}

void MqttClientImpl::on_message(const char* topic, const void* payload, std::uint32_t length) {
    log_sink_.on_message(logged_client_id, topic, payload, length);
}

void MqttClientImpl::on_event(Event event, bool ok, const char* text) {
    log_sink_.on_event(logged_client_id, event, ok, text);
}

void MqttClientImpl::close() {
    {
        std::lock_guard lock(g_keys_mutex);
        // Under g_keys_mutex so that a CallbackScope either finds the key before closing is set or
        // not at all; a second close returns at once.
        if (closing) return;
        closing = true;
        g_keys.erase(key);
    }
    {
        std::unique_lock lock(callbacks_mutex);
        // Waits out callbacks that pinned the client before its key was erased.
        callbacks_done.wait(lock, [this] { return callbacks_running == 0; });
    }
    std::vector<std::uintptr_t> requests;
    {
        std::lock_guard lock(pending_mutex);
        for (const auto& entry : pending) requests.push_back(entry.first);
        // Pending subscribe requests lose their keys too, so their late results find nothing.
        pending.clear();
    }
    {
        std::lock_guard lock(g_keys_mutex);
        for (auto request : requests) g_keys.erase(request);
    }
    // No receiver after this; a reconnect hook still running ends first.
    sink_stage.close();
    {
        std::lock_guard lock(handle_mutex);
        closed = true;
        // closed stops a later connect from making a new handle; exchange empties the atomic
        // before MQTTAsync_destroy, so loads from then on see null.
        if (MQTTAsync h = handle.exchange(nullptr)) MQTTAsync_destroy(&h);
        state = kIdle;
    }
    // Leases go last, after the library handle is destroyed, so no TLS file disappears under a
    // live handle.
    tls.leases.clear();
}

// ---- operations

void MqttClientImpl::update_if_needed() {
    // refresh lets the owner replace client ID, username or password before each connect; a field
    // it leaves null keeps its value.
    if (refresh == nullptr) return;
    MQTTConfig fill{};
    refresh(&fill, user_data);
    if (fill.client_id != nullptr) client_id = fill.client_id;
    if (fill.username != nullptr) username = fill.username;
    if (fill.password != nullptr) password = fill.password;
}

int MqttClientImpl::connect() {
    std::uint8_t expected = kIdle;
    // The compare-exchange lets only the call that moves idle to connecting go on; each failure
    // return below puts idle back.
    if (!state.compare_exchange_strong(expected, kConnecting)) return kNotIdle;
    std::lock_guard lock(handle_mutex);
    if (closed) {
        state = kIdle;
        return MQTTASYNC_FAILURE;
    }
    update_if_needed();

    // The library handle is made once and reused; later connects only repeat MQTTAsync_connect.
    if (handle.load() == nullptr) {
        MQTTAsync created = nullptr;
        int rc = MQTTAsync_create(&created, c_text(server_uri), c_text(client_id), MQTTCLIENT_PERSISTENCE_NONE,
                                  nullptr);
        if (rc != MQTTASYNC_SUCCESS) {
            state = kIdle;
            return rc;
        }
        // The connection callbacks get the client's key as context, not the this pointer.
        rc = MQTTAsync_setCallbacks(created, context_of(key), connlost, msgarrvd, complete);
        if (rc == MQTTASYNC_SUCCESS) rc = MQTTAsync_setConnected(created, context_of(key), onConnected);
        if (rc != MQTTASYNC_SUCCESS) {
            MQTTAsync_destroy(&created);
            state = kIdle;
            return rc;
        }
        handle = created;
    }

    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.keepAliveInterval = static_cast<int>(keepalive);
    opts.cleansession = (features & MQTT_FEATURE_CLEAN_SESSION) != 0 ? 1 : 0;
    opts.connectTimeout = static_cast<int>(connect_timeout);
    opts.username = c_text(username);
    opts.password = c_text(password);
    opts.onSuccess = &Brenvik::MQTT::onConnectSuccess;
    opts.onFailure = &Brenvik::MQTT::onConnectFailure;
    opts.context = context_of(key);
    if ((features & MQTT_FEATURE_AUTO_RECONNECT) != 0) {
        opts.automaticReconnect = 1;
        // With auto-reconnect the library retries every 1 to 5 seconds and reports success through
        // onConnected.
        opts.minRetryInterval = 1;
        opts.maxRetryInterval = 5;
    }

    const std::string uri = server_uri.value_or("");
    const bool tls_uri = uri.rfind("mqtts://", 0) == 0;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (tls_uri) {
        ssl.trustStore = c_text(tls.trust_store);
        ssl.keyStore = c_text(tls.key_store);
        ssl.privateKey = c_text(tls.private_key);
        // Without a trust store, server certificate checking is off; tls_files leaves it unset
        // only when neither ca nor ca_file is given.
        ssl.enableServerCertAuth = tls.trust_store ? 1 : 0;
        ssl.verify = verify_host ? 1 : 0;
        ssl.ssl_error_cb = OnTLSError;
        ssl.ssl_error_context = context_of(key);
        opts.ssl = &ssl;
        if (!tls.trust_store && !warned_unverified) {
            warned_unverified = true;
            BOOST_LOG_TRIVIAL(warning) << "mqtt: no CA for " << uri << ", the broker is not authenticated";
        }
    }

    const std::string host = broker_host(uri);
    const auto via = proxy ? BrenvikDaemon::proxy_env::paho_proxy(*proxy, host, tls_uri)
                           : BrenvikDaemon::proxy_env::paho_proxy(host, tls_uri);
    // Kept in a member, not a local, since opts holds only a pointer into it.
    proxy_text = via.value_or("");
    if (via) {
        if (tls_uri) opts.httpsProxy = proxy_text.c_str();
        else opts.httpProxy = proxy_text.c_str();
        BOOST_LOG_TRIVIAL(info) << "cloud mqtt: using proxy for broker " << host;
    }

    const int rc = MQTTAsync_connect(handle.load(), &opts);
    // On success the state stays connecting until onConnectSuccess or onConnectFailure settles it.
    if (rc != MQTTASYNC_SUCCESS) state = kIdle;
    return rc;
}

int MqttClientImpl::disconnect() {
    MQTTAsync h = handle.load();
    if (h == nullptr) return MQTTASYNC_FAILURE;
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    // timeout 0 drops the connection at once instead of waiting for outstanding work.
    opts.timeout = 0;
    opts.context = context_of(key);
    return MQTTAsync_disconnect(h, &opts);
}

int MqttClientImpl::publish(const char* topic, const void* payload, std::uint32_t length) {
    MQTTAsync h = handle.load();
    if (state.load() != kConnected || h == nullptr) return -1;
    // The length goes to the library as int, so lengths above INT_MAX are refused; a null payload
    // passes only with length 0.
    if (topic == nullptr || (payload == nullptr && length > 0) || length > INT_MAX) return MQTTASYNC_FAILURE;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.context = context_of(key);
    return MQTTAsync_send(h, topic, static_cast<int>(length), payload, 0, 0, &opts);
}

int MqttClientImpl::subscribe(const std::string& topic, bool resubscribe) {
    MQTTAsync h = handle.load();
    if (state.load() != kConnected || h == nullptr) return -1;
    // The request's topic is on record before the library can complete it.
    const std::uintptr_t request = track_pending_topic(topic);
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSubscribeSuccess;
    opts.onFailure = onSubscribeFailure;
    opts.context = context_of(request);
    const int rc = MQTTAsync_subscribe(h, topic.c_str(), 0, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        // A request the library never accepted drops its pending entry and key, so no event
        // follows it.
        take_pending_topic(request);
        return rc;
    }
    // A resubscribe from connected does not count the topic again; each call by the owner adds
    // one.
    if (!resubscribe) add_topic(topic);
    return 0;
}

int MqttClientImpl::unsubscribe(const std::string& topic) {
    MQTTAsync h = handle.load();
    if (h == nullptr) return MQTTASYNC_FAILURE;
    const std::uintptr_t request = track_pending_topic(topic);
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onUnsubscribeSuccess;
    opts.onFailure = onUnsubscribeFailure;
    opts.context = context_of(request);
    const int rc = MQTTAsync_unsubscribe(h, topic.c_str(), &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        take_pending_topic(request);
        return rc;
    }
    // Removed from the record at request time, so a reconnect does not resubscribe it while the
    // broker's answer is still outstanding.
    remove_topic(topic);
    return 0;
}

// ---- topic bookkeeping

void MqttClientImpl::add_topic(const std::string& topic) {
    std::lock_guard lock(topic_mutex);
    // Topics are counted: subscribing twice and unsubscribing once keeps the topic for
    // resubscription.
    ++topics[topic];
}

void MqttClientImpl::remove_topic(const std::string& topic) {
    std::lock_guard lock(topic_mutex);
    auto it = topics.find(topic);
    if (it == topics.end()) return;
    if (--it->second <= 0) topics.erase(it);
}

int MqttClientImpl::topic_count(const std::string& topic) const {
    std::lock_guard lock(topic_mutex);
    auto it = topics.find(topic);
    return it == topics.end() ? 0 : it->second;
}

std::uintptr_t MqttClientImpl::track_pending_topic(const std::string& topic) {
    // Each request gets a fresh key in the global table pointing back at this client, so its
    // result callback finds both the client and its topic.
    const std::uintptr_t request = register_client_key(weak_from_this());
    std::lock_guard lock(pending_mutex);
    pending[request] = topic;
    return request;
}

std::optional<std::string> MqttClientImpl::take_pending_topic(std::uintptr_t request) {
    {
        std::lock_guard lock(g_keys_mutex);
        // The request's key is erased along with its topic, so the table does not grow with
        // answered requests.
        g_keys.erase(request);
    }
    std::lock_guard lock(pending_mutex);
    auto it = pending.find(request);
    if (it == pending.end()) return std::nullopt;
    std::string topic = std::move(it->second);
    pending.erase(it);
    return topic;
}

// ---- library callbacks

void MqttClientImpl::OnMsgArrvd(const char* topic, int topic_length, const MQTTAsync_message* message) {
    std::string_view name;
    // A positive topic length bounds the name; otherwise the topic is read up to its terminator.
    if (topic != nullptr) name = topic_length > 0 ? std::string_view(topic, topic_length) : std::string_view(topic);
    const void* payload = message != nullptr ? message->payload : nullptr;
    const int length = message != nullptr ? message->payloadlen : 0;
    // max_payload 0 means no limit; an oversized message is logged and dropped before sink_stage
    // sees it.
    if (max_payload > 0 && length > 0 && static_cast<std::uint32_t>(length) > max_payload) {
        // The library had to read it whole; nobody copies it again.
        BOOST_LOG_TRIVIAL(warning) << "mqtt: dropping a message of " << length << " bytes on "
                                   << BrenvikDaemon::log_text(name) << " from "
                                   << server_uri.value_or("") << ": larger than " << max_payload << " bytes";
        return;
    }
    sink_stage.on_message(name, payload, length > 0 ? static_cast<std::uint32_t>(length) : 0);
}

void MqttClientImpl::onConnectSuccess() { connected(); }

void MqttClientImpl::connected() {
    // The state first, so that a receiver subscribing on CONNECTED is not
    // refused; a second report of the same connect is dropped.
    if (state.exchange(kConnected) == kConnected) return;
    sink_stage.on_event(CONNECTED, true, "success on CONNECTED");
    // Every recorded topic is subscribed again with resubscribe set, so the counts stay as they
    // were.
    foreach_topic([this](const std::string& topic) { subscribe(topic, true); });
}

void MqttClientImpl::onConnectFailure(const MQTTAsync_failureData* response) {
    // Failure returns to idle so the next connect is accepted.
    state = kIdle;
    sink_stage.on_event(CONNECTED, false, failure_text(response).c_str());
}

void MqttClientImpl::OnConnectionLost(const char* cause) {
    // With the library's own reconnect the client is connecting from now on;
    // setting that later, after the receivers had the event, could undo a
    // reconnect that completed meanwhile.
    state = (features & MQTT_FEATURE_AUTO_RECONNECT) != 0 ? kConnecting : kIdle;
    sink_stage.on_event(CONNECTION_LOST, false, cause != nullptr ? cause : "");
}

void MqttClientImpl::OnReconnect() {
    // With the library's reconnect the hook has nothing to do; with SELF_RECONNECT the client
    // connects itself; otherwise the owner must.
    if ((features & MQTT_FEATURE_AUTO_RECONNECT) != 0) return;
    if ((features & MQTT_FEATURE_SELF_RECONNECT) != 0) {
        const int rc = connect();
        // 18: the owner is connecting already.
        if (rc != 0 && rc != kNotIdle) sink_stage.on_event(CONNECTED, false, std::to_string(rc).c_str());
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "mqtt: self reconnect disabled for " << server_uri.value_or("")
                            << " (owner-driven reconnect)";
}

void MqttClientImpl::onSubscribeResult(std::uintptr_t request, bool subscribe, const MQTTAsync_failureData* failure,
                                       int granted_qos) {
    const auto topic = take_pending_topic(request);
    const Event event = subscribe ? SUBCRIBE : UNSUBCRIBE;
    // A broker that refuses a subscription still answers it, with 0x80.
    constexpr int kRefused = 0x80;
    // Success needs both no failure data and a granted QoS other than 0x80; e.g. a subscribe to
    // a/b answered with 0x80 reports "topic=a/b rc=128".
    if (failure == nullptr && granted_qos != kRefused) {
        const std::string text =
            topic ? "topic=" + *topic : std::string(subscribe ? "success on SUBCRIBE" : "success on UNSUBCRIBE");
        sink_stage.on_event(event, true, text.c_str());
        return;
    }
    std::string text = topic ? "topic=" + *topic + " " : std::string();
    if (failure != nullptr) {
        text += failure_text(failure);
    } else {
        text += "rc=" + std::to_string(granted_qos);
    }
    sink_stage.on_event(event, false, text.c_str());
}

}  // namespace Brenvik::MQTT
