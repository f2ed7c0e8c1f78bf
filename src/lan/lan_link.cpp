// One printer link's MQTT connection: connect, the events of the MQTT layer,
// the debounce of a lost link and the reconnect back-off.

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include "ipc/peer_text.hpp"
#include "ipc/routes.hpp"
#include "lan/lan_manager_daemon.hpp"
#include "net/mqtt_backlog.hpp"
#include "net/mqtt_client.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::MQTT::Event;

namespace {

// Names events for log lines only, spelled as the enum is; any other value logs "UNKNOWN".
const char* event_name(int event) {
    switch (event) {
        case Brenvik::MQTT::CONNECTED: return "CONNECTED";
        case Brenvik::MQTT::DISCONNECTED: return "DISCONNECTED";
        case Brenvik::MQTT::RECONNECTED: return "RECONNECTED";
        case Brenvik::MQTT::CONNECTION_LOST: return "CONNECTION_LOST";
        case Brenvik::MQTT::SUBCRIBE: return "SUBCRIBE";
        case Brenvik::MQTT::UNSUBCRIBE: return "UNSUBCRIBE";
        case Brenvik::MQTT::PUBLISH: return "PUBLISH";
        default: return "UNKNOWN";
    }
}

// An empty PEM passes as nullptr, so the config carries no value for it. A non-empty one points
// into the link's own string.
const char* pem_or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// Creates the client once per link and reuses it on every later attempt. The sink holds a raw
// pointer to link.sink_context, which the link keeps, and the config strings point into the link's
// fields.
void LanManagerDaemon::attempt_connect(DeviceConnection& link) {
    if (stopped) return;
    if (!link.client) {
        // Each new client gets a fresh inbound backlog of its own.
        link.sink_context = std::make_unique<SinkContext>(
            SinkContext{&io, this, link.device_id, lifetime, std::make_shared<Brenvik::MQTT::InboundBacklog>()});
        MQTTConfig config;
        config.server_uri = link.broker_url.c_str();
        config.client_id = link.client_id.c_str();
        config.username = link.username.c_str();
        config.password = link.password.c_str();
        config.ca = pem_or_null(link.ca);
        config.cert = pem_or_null(link.cert);
        config.key = pem_or_null(link.key);
        mqtt_enable_feature(&config, MQTT_FEATURE_CLEAN_SESSION);
        config.keepalive = timings.keepalive_s;
        // The receivers only copy and post to the loop: no worker hop.
        config.deliver_on_library_thread = true;
        // Nothing larger can reach a session: not worth a copy.
        config.max_payload = Brenvik::IPC::kMaxFrameBodySize;
        const Brenvik::MQTT::Sink sink = Brenvik::MQTT::SinkWrapper<SinkContext>::make(link.sink_context.get());
        try {
            link.client = mqtt_create_client(&config, &sink);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(warning) << "lan: mqtt_create_client for device " << link.device_id << ": " << e.what();
            link.client = nullptr;
        }
        if (!link.client) {
            BOOST_LOG_TRIVIAL(error) << "lan: mqtt_create_client failed for device " << link.device_id;
            on_connect_failed(link);
            return;
        }
    }
    // On 0 the attempt is under way. When the client already reports a connection, it is handled
    // as CONNECTED at once; otherwise the CONNECTED event comes later from the MQTT layer.
    const std::int32_t code = mqtt_connect_to_broker(link.client);
    if (code == 0) {
        if (mqtt_is_connected(link.client)) handle_mqtt_event(link.device_id, Brenvik::MQTT::CONNECTED, true, "");
        return;
    }
    // Code 18 is not counted as a failure: the attempt is repeated after connect_watchdog, and the
    // deferral is logged only once until a connect or another failure clears the flag.
    if (code == 18) {
        if (!link.deferred_logged) {
            BOOST_LOG_TRIVIAL(info) << "lan: connect to " << log_text(link.broker_url)
                                    << " deferred (connect/disconnect in flight)";
            link.deferred_logged = true;
        }
        // retry_timer is shared with schedule_reconnect. expires_after cancels any wait already
        // pending on it, so at most one retry is queued.
        if (!link.retry_timer) link.retry_timer = std::make_unique<boost::asio::steady_timer>(io);
        link.retry_timer->expires_after(timings.connect_watchdog);
        link.retry_timer->async_wait(
            [this, alive = alive_token(), id = link.device_id](const boost::system::error_code& ec) {
                if (ec || alive.expired()) return;
                on_retry_timer(id);
            });
        return;
    }
    // Clears the flag so a later deferral is logged again.
    link.deferred_logged = false;
    BOOST_LOG_TRIVIAL(warning) << "lan: connect to " << log_text(link.broker_url) << " failed with code " << code
                               << " (attempt " << (link.consecutive_failures + 1) << ")";
    on_connect_failed(link);
}

void LanManagerDaemon::handle_mqtt_event(const std::string& device_id, Event event, bool success,
                                         const std::string& message) {
    const char* name = event_name(event);
    BOOST_LOG_TRIVIAL(info) << "lan: mqtt event device=" << device_id << " event=" << name
                            << " success=" << (success ? "true" : "false");
    DeviceConnection* link = find_connection(device_id);
    if (!link) {
        BOOST_LOG_TRIVIAL(warning) << "lan: dropping mqtt event for unknown/removed device " << device_id
                                   << " (event=" << name << ")";
        return;
    }
    const std::string detail = message.empty() ? "" : ": " + log_text(message);
    switch (event) {
        case Brenvik::MQTT::CONNECTED:
        case Brenvik::MQTT::RECONNECTED: {
            // A connect report can be overtaken by the loss of that very
            // connection: never show a dead link as up. The loss report that
            // follows finds the link down, so the reconnect starts here.
            if (success && !(link->client && mqtt_is_connected(link->client))) {
                BOOST_LOG_TRIVIAL(warning) << "lan: device " << device_id
                                           << " reported connected but the connection is already gone";
                success = false;
            }
            if (!success) {
                BOOST_LOG_TRIVIAL(error) << "lan: device " << device_id << "\" url=" << log_text(link->broker_url)
                                         << " consecutive_failures=" << link->consecutive_failures;
                on_connect_failed(*link);
                return;
            }
            // Cancelling the debounce means a link that comes back within the window never
            // publishes "disconnected" or counts a failure. Because the loss set link_up to false,
            // it is still resubscribed and "connected" is published again.
            if (link->debounce_timer) link->debounce_timer->cancel();
            const bool was_up = link->link_up;
            link->link_up = true;
            link->deferred_logged = false;
            link->consecutive_failures = 0;
            // Restarts the per-connection sequence numbers used in handle_mqtt_message.
            link->seq = 0;
            // A repeated connect report for a link that is already up only resets the counters
            // above.
            if (was_up) return;
            BOOST_LOG_TRIVIAL(info) << "lan: device " << device_id << " connected";
            resubscribe_all(*link);
            publish_state(device_id, "connected");
            link->device_status = kFree;
            if (device_online_handler) {
                try {
                    device_online_handler(device_id);
                } catch (const std::exception& e) {
                    BOOST_LOG_TRIVIAL(warning) << "lan: online handler threw for device " << device_id << ": "
                                               << e.what();
                }
            }
            return;
        }
        case Brenvik::MQTT::DISCONNECTED:
        case Brenvik::MQTT::CONNECTION_LOST: {
            BOOST_LOG_TRIVIAL(error) << "lan: mqtt disconnected device=" << device_id << " event=" << name
                                     << " success=" << (success ? "true" : "false") << " ip=" << link->ip
                                     << " broker=" << log_text(link->broker_url);
            const bool was_up = link->link_up;
            link->link_up = false;
            // Pending calls fail on every loss report, even when the link was already down. Only
            // the up-to-down change starts the debounce.
            fail_pending_calls(device_id, ErrorCode::DEVICE_UNAVAILABLE, "device " + device_id + " disconnected");
            if (!was_up) return;
            BOOST_LOG_TRIVIAL(info) << "lan: device " << device_id << " disconnected (debouncing "
                                    << timings.debounce.count() << "ms)";
            if (!link->debounce_timer) link->debounce_timer = std::make_unique<boost::asio::steady_timer>(io);
            link->debounce_timer->expires_after(timings.debounce);
            link->debounce_timer->async_wait(
                [this, alive = alive_token(), device_id](const boost::system::error_code& ec) {
                    if (ec || alive.expired()) return;
                    on_debounce_expired(device_id);
                });
            return;
        }
        case Brenvik::MQTT::SUBCRIBE:
            if (success) {
                BOOST_LOG_TRIVIAL(info) << "lan: SUBCRIBE granted (device=" << device_id << ")" << detail;
                send_initial_queries(*link);
            } else {
                BOOST_LOG_TRIVIAL(warning) << "lan: SUBCRIBE denied (device=" << device_id << ")" << detail;
            }
            return;
        default:
            if (!success) BOOST_LOG_TRIVIAL(warning) << "lan: mqtt " << name << " failed device=" << device_id;
            return;
    }
}

// Acts only if the link is still down when the window ends. It marks the device offline, counts
// one failure and schedules a reconnect. The lost handler is not wrapped in a try block.
void LanManagerDaemon::on_debounce_expired(const std::string& device_id) {
    DeviceConnection* link = find_connection(device_id);
    if (!link || link->link_up) return;
    BOOST_LOG_TRIVIAL(warning) << "lan: device " << device_id << " debounce expired \u2014 publishing disconnected";
    link->device_status = kOffline;
    publish_state(device_id, "disconnected");
    link->consecutive_failures += 1;
    schedule_reconnect(*link);
    if (device_lost_handler) device_lost_handler(device_id);
}

// Marks the link down and counts the failure before failing calls, so a callback that sends a
// downlink is rejected as NOT_CONNECTED.
void LanManagerDaemon::on_connect_failed(DeviceConnection& link) {
    link.link_up = false;
    link.consecutive_failures += 1;
    fail_pending_calls(link.device_id, ErrorCode::DEVICE_UNAVAILABLE,
                       "lan link to device " + link.device_id + " is down");
    schedule_reconnect(link);
}

void LanManagerDaemon::schedule_reconnect(DeviceConnection& link) {
    if (stopped) return;
    // The failure count is clamped to 0..5 and the delay is unit × 2^n, capped at backoff_cap. For
    // example, with a 1 s unit, 3 failures wait 8 s, 9 failures wait 32 s if the cap allows, and 0
    // failures wait 1 s.
    const int n = std::min(link.consecutive_failures, 5);
    const auto delay = std::min(timings.backoff_cap, timings.backoff_unit * (1 << std::max(n, 0)));
    if (!link.retry_timer) link.retry_timer = std::make_unique<boost::asio::steady_timer>(io);
    link.retry_timer->expires_after(delay);
    link.retry_timer->async_wait(
        [this, alive = alive_token(), id = link.device_id](const boost::system::error_code& ec) {
            if (ec || alive.expired()) return;
            on_retry_timer(id);
        });
}

void LanManagerDaemon::on_retry_timer(const std::string& device_id) {
    if (stopped) return;
    DeviceConnection* link = find_connection(device_id);
    // A link that came up meanwhile, or was removed, is left alone.
    if (link && !link->link_up) attempt_connect(*link);
}

void LanManagerDaemon::on_publish_refused(DeviceConnection& link, int code) {
    // Only -1 on a link still marked up is treated as a possible loss. The posted check gives up
    // if the link is gone, already down, or the client reports a connection again.
    if (code != -1 || !link.link_up) return;
    // Handled as a reported loss, on a later turn of the loop: the caller's
    // own pending call is settled first, and no callback runs inside the
    // publish that found the link gone.
    boost::asio::post(io, [this, alive = alive_token(), id = link.device_id] {
        if (alive.expired()) return;
        DeviceConnection* current = find_connection(id);
        if (!current || !current->link_up || (current->client && mqtt_is_connected(current->client))) return;
        handle_mqtt_event(id, Brenvik::MQTT::CONNECTION_LOST, false, "publish refused: not connected");
    });
}

// Cancelled timers see ec and return. Clears link_up without publishing a state or failing pending
// calls; those are left to the caller.
void LanManagerDaemon::destroy_client(DeviceConnection& link) {
    if (link.retry_timer) link.retry_timer->cancel();
    if (link.debounce_timer) link.debounce_timer->cancel();
    if (link.client) {
        mqtt_disconnect(link.client);
        mqtt_destroy_client(link.client);
        link.client = nullptr;
    }
    link.link_up = false;
}

// Sends a lan_state event, such as "connected" or "disconnected", on the device's state route.
void LanManagerDaemon::publish_state(const std::string& device_id, const char* state) {
    dispatcher.publish(Brenvik::IPC::routes::lan_state_route(device_id), "lan_state",
                       nlohmann::json{{"device_id", device_id}, {"state", state}});
}

}  // namespace BrenvikDaemon
