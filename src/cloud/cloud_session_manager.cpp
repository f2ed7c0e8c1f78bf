// An account's cloud connection: binding sessions, connecting with the
// account's credentials, the back-off, teardown and stop.

#include "cloud/cloud_session_manager.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include "ipc/peer_text.hpp"
#include "net/mqtt_backlog.hpp"
#include "net/mqtt_client.hpp"

namespace BrenvikDaemon {

using Brenvik::MQTT::Event;

namespace {

// The MQTT layer's answer when a connect or disconnect is still in flight.
constexpr std::int32_t kClientBusy = 18;

}  // namespace

// Only stores its references and timings. No connection exists until ensure_account_connection,
// and mqtt_available starts false, so connects stay deferred until start-up sets it.
CloudSessionManager::CloudSessionManager(boost::asio::io_context& io, EventDispatcher& dispatcher,
                                         CloudSessionTimings timings)
    : io(io), dispatcher(dispatcher), timings(timings) {}

// Stopping first destroys every client while its sink context and this object still exist. Timer
// handlers still queued then see an aborted wait or an expired lifetime.
CloudSessionManager::~CloudSessionManager() { stop(); }

// std::map keeps an element's address fixed while other keys come and go, but the pointer dies
// when this account is erased. That is why callers look the account up again after calling out to
// hooks.
CloudSessionManager::Connection* CloudSessionManager::find_conn(const std::string& user_id) {
    auto it = connections.find(user_id);
    return it == connections.end() ? nullptr : &it->second;
}

const CloudSessionManager::Connection* CloudSessionManager::find_conn(const std::string& user_id) const {
    auto it = connections.find(user_id);
    return it == connections.end() ? nullptr : &it->second;
}

// Live means a successful connect was handled and no drop has been seen since.
bool CloudSessionManager::is_account_connected(const std::string& user_id) const {
    const Connection* conn = find_conn(user_id);
    return conn != nullptr && conn->live;
}

// Both overloads require the same four fields; the CA, certificate and key may be empty.
bool CloudSessionManager::credentials_complete(const CloudCredentials& c) {
    return !c.broker_uri.empty() && !c.client_id.empty() && !c.username.empty() && !c.password.empty();
}

bool CloudSessionManager::credentials_complete(const Connection& c) {
    return !c.broker_uri.empty() && !c.client_id.empty() && !c.username.empty() && !c.password.empty();
}

void CloudSessionManager::apply_credentials(Connection& conn, const CloudCredentials& creds) {
    conn.broker_uri = creds.broker_uri;
    conn.client_id = creds.client_id;
    conn.username = creds.username;
    conn.password = creds.password;
    conn.ca_pem = creds.ca_pem;
    conn.cert_pem = creds.cert_pem;
    conn.key_pem = creds.key_pem;
}

// An empty user id or a stopped manager is ignored. A second session only adds its id and returns,
// even if the first connect was deferred. A duplicate session id leaves the set unchanged.
void CloudSessionManager::ensure_account_connection(const std::string& user_id, std::uint64_t session_id) {
    if (stopped || user_id.empty()) return;
    const bool existed = connections.count(user_id) != 0;
    Connection& conn = connections[user_id];
    conn.user_id = user_id;
    conn.session_ids.insert(session_id);
    if (existed) {
        BOOST_LOG_TRIVIAL(info) << "cloud: session joined account connection (user=" << log_text(user_id)
                                << ", sid=" << session_id << ", refs=" << conn.session_ids.size() << ")";
        return;
    }
    if (!mqtt_available) {
        BOOST_LOG_TRIVIAL(warning) << "cloud: mqtt stack unavailable, deferring connection (user="
                                   << log_text(user_id) << ")";
        return;
    }
    if (!credentials_provider) {
        BOOST_LOG_TRIVIAL(warning) << "cloud: no credential provider set, cannot connect (user=" << log_text(user_id)
                                   << ")";
        return;
    }
    const CloudCredentials creds = credentials_provider(user_id);
    // The provider may have removed the entry, so the reference taken above is not used after the
    // call.
    Connection* current = find_conn(user_id);
    if (current == nullptr) return;
    // A deferred account keeps its entry with no client and no timer until attempt_connect or a
    // teardown reaches it.
    if (!credentials_complete(creds)) {
        BOOST_LOG_TRIVIAL(info) << "cloud: credentials not derivable yet, connection deferred (user="
                                << log_text(user_id) << ")";
        return;
    }
    apply_credentials(*current, creds);
    BOOST_LOG_TRIVIAL(info) << "cloud: connecting account (user=" << log_text(user_id) << ")";
    attempt_connect(user_id);
}

// With no client, one is built first, fetching credentials again if they are incomplete. With an
// existing client, the connect is simply repeated on it.
void CloudSessionManager::attempt_connect(const std::string& user_id) {
    if (stopped) return;
    Connection* conn = find_conn(user_id);
    if (conn == nullptr) return;
    if (!conn->client) {
        if (!mqtt_available) {
            BOOST_LOG_TRIVIAL(info) << "cloud: mqtt stack unavailable, connection stays deferred (user="
                                    << log_text(user_id) << ")";
            return;
        }
        // A deferred account asks again: the login may have completed, the
        // material may be in place by now. Still incomplete: no client, no timer.
        if (!credentials_complete(*conn)) {
            if (credentials_provider) {
                const CloudCredentials creds = credentials_provider(user_id);
                conn = find_conn(user_id);
                if (conn == nullptr) return;
                if (credentials_complete(creds)) apply_credentials(*conn, creds);
            }
            if (!credentials_complete(*conn)) {
                BOOST_LOG_TRIVIAL(info) << "cloud: credentials still not derivable, connection stays deferred (user="
                                        << log_text(user_id) << ")";
                return;
            }
            BOOST_LOG_TRIVIAL(info) << "cloud: connecting account (user=" << log_text(user_id) << ")";
        }
        // The context, holding the loop, this manager, the user id, the lifetime token and a fresh
        // backlog, is made before the client that delivers into it. destroy_client removes the
        // client before this context can be replaced.
        conn->sink_context = std::make_unique<SinkContext>(
            SinkContext{&io, this, user_id, lifetime, std::make_shared<Brenvik::MQTT::InboundBacklog>()});
        MQTTConfig config;
        // The config holds pointers into this connection's strings, so they stay as they are
        // during mqtt_create_client.
        config.server_uri = conn->broker_uri.c_str();
        config.client_id = conn->client_id.c_str();
        config.username = conn->username.c_str();
        config.password = conn->password.c_str();
        config.ca = conn->ca_pem.c_str();
        config.cert = conn->cert_pem.c_str();
        config.key = conn->key_pem.c_str();
        config.keepalive = timings.keepalive_s;
        config.connect_timeout = timings.connect_timeout_s;
        // The cloud broker is reached by name: its certificate must carry it.
        config.verify_host = conn->broker_uri.rfind("mqtts://", 0) == 0;
        mqtt_enable_feature(&config, MQTT_FEATURE_CLEAN_SESSION);
        // The receivers only queue: no worker hop, and nothing larger than
        // a session can be sent is copied at all.
        config.deliver_on_library_thread = true;
        config.max_payload = Brenvik::IPC::kMaxFrameBodySize;
        const Brenvik::MQTT::Sink sink = Brenvik::MQTT::SinkWrapper<SinkContext>::make(conn->sink_context.get());
        // A throw and a null return are handled alike. The client stays null, so the next timer
        // builds a fresh one.
        try {
            conn->client = mqtt_create_client(&config, &sink);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(warning) << "cloud: mqtt_create_client threw (user=" << log_text(user_id)
                                       << "): " << e.what();
            conn->client = nullptr;
        }
        if (!conn->client) {
            BOOST_LOG_TRIVIAL(error) << "cloud: mqtt_create_client failed (user=" << log_text(user_id) << ")";
            on_connect_failed(user_id);
            return;
        }
    }
    const std::int32_t rc = mqtt_connect_to_broker(conn->client);
    if (rc == 0) {
        // When the library is already connected on return, the success is handled now. Because
        // that handling acts only on a change to live, a later library report for the same connect
        // does not announce twice.
        if (mqtt_is_connected(conn->client)) handle_mqtt_event(user_id, Brenvik::MQTT::CONNECTED, true, "");
        return;
    }
    // A busy client waits the fixed busy_retry, and the wait is not counted as an attempt, so the
    // back-off is unaffected.
    if (rc == kClientBusy) {
        BOOST_LOG_TRIVIAL(info) << "cloud: connect deferred (code " << rc
                                << ", connect/disconnect in flight, user=" << log_text(user_id) << ")";
        arm_timer(*conn, timings.busy_retry);
        return;
    }
    BOOST_LOG_TRIVIAL(warning) << "cloud: connect to " << log_text(conn->broker_uri) << " failed with code " << rc
                               << " (user=" << log_text(user_id) << ", attempt " << (conn->attempts + 1) << ")";
    on_connect_failed(user_id);
}

// For example, attempts 0 gives 1000 ms, 3 gives 8000 ms, and 5 gives 32000 ms, capped to 30000
// ms. Negative counts clamp to 0 and anything above 5 clamps to 5, so the shift never exceeds 5.
std::chrono::milliseconds CloudSessionManager::reconnect_delay(std::int32_t attempts) const {
    const int shift = std::clamp(attempts, 0, 5);
    return std::min(timings.backoff_cap, timings.backoff_unit * (1 << shift));
}

void CloudSessionManager::schedule_reconnect(const std::string& user_id) {
    if (stopped) return;
    Connection* conn = find_conn(user_id);
    if (conn == nullptr) return;
    arm_timer(*conn, reconnect_delay(conn->attempts));
}

void CloudSessionManager::arm_timer(Connection& conn, std::chrono::milliseconds delay) {
    // One timer per connection, created on first use and reused. The handler copies the user id
    // and holds only a weak lifetime token, so it returns once the manager is gone.
    if (!conn.reconnect_timer) conn.reconnect_timer = std::make_unique<boost::asio::steady_timer>(io);
    // Arming again cancels a wait in progress; its handler sees the abort.
    conn.reconnect_timer->expires_after(delay);
    conn.reconnect_timer->async_wait(
        [this, alive = std::weak_ptr<int>(lifetime), user = conn.user_id](const boost::system::error_code& ec) {
            if (ec || alive.expired()) return;
            on_timer(user);
        });
}

void CloudSessionManager::on_timer(const std::string& user_id) {
    if (stopped) return;
    const Connection* conn = find_conn(user_id);
    // Skipped when the account is gone or became live meanwhile.
    if (conn == nullptr || conn->live) return;
    attempt_connect(user_id);
}

void CloudSessionManager::on_connect_failed(const std::string& user_id) {
    Connection* conn = find_conn(user_id);
    if (conn == nullptr) return;
    conn->live = false;
    conn->attempts += 1;
    schedule_reconnect(user_id);
}

// Clears the client, its topics and the live flag but keeps the entry and announces nothing;
// callers erase the entry or reuse it.
void CloudSessionManager::destroy_client(Connection& conn) {
    if (conn.reconnect_timer) conn.reconnect_timer->cancel();
    if (conn.client) {
        mqtt_disconnect(conn.client);
        // Returns only once no receiver of this client runs any more, so the
        // sink context may go after it.
        mqtt_destroy_client(conn.client);
        conn.client = nullptr;
    }
    conn.layer_topics.clear();
    conn.live = false;
}

// A null state skips the announcement. The account is looked up again after announcing, then
// destroyed and erased.
void CloudSessionManager::teardown(const std::string& user_id, const char* state) {
    Connection* conn = find_conn(user_id);
    if (conn == nullptr) return;
    if (state != nullptr) publish_state(user_id, state);
    conn = find_conn(user_id);
    if (conn == nullptr) return;
    destroy_client(*conn);
    connections.erase(user_id);
}

void CloudSessionManager::disconnect_account(const std::string& user_id) {
    if (find_conn(user_id) == nullptr) return;
    BOOST_LOG_TRIVIAL(info) << "cloud: account logout, tearing down connection (user=" << log_text(user_id) << ")";
    teardown(user_id, "removed");
}

void CloudSessionManager::on_session_closed(std::uint64_t session_id) {
    // Collect first, erase after: erasing invalidates the loop's iterator.
    std::vector<std::string> idle;
    for (auto& [user, conn] : connections) {
        // Only accounts whose last session this was are closed. They close without a "cloud_state"
        // announcement, unlike disconnect_account.
        if (conn.session_ids.erase(session_id) != 0 && conn.session_ids.empty()) idle.push_back(user);
    }
    for (const auto& user : idle) {
        BOOST_LOG_TRIVIAL(info) << "cloud: last session left account, closing idle connection (user="
                                << log_text(user) << ")";
        Connection* conn = find_conn(user);
        if (conn == nullptr) continue;
        destroy_client(*conn);
        connections.erase(user);
    }
}

void CloudSessionManager::stop() {
    // Stopping a second time does nothing. After stop, the connect, schedule and timer paths all
    // return early, and no state is announced for the closed accounts.
    if (stopped) return;
    stopped = true;
    for (auto& entry : connections) destroy_client(entry.second);
    connections.clear();
}

}  // namespace BrenvikDaemon
