/*
 * Builds the daemon's application components in member-declaration order and connects them through
 * std::function hooks and raw pointers. The LAN link manager, discovery, cloud sessions, the
 * command service and the account layer report into the data-center manager, and the data center
 * calls back into them the same way. Every hook captures `this`, so it may only run while the
 * assembly is alive. The constructor registers each component's IPC actions, imports legacy LAN
 * printers and initialises MQTT. It installs every hook and loads the data center last, so links
 * restored by loading find their hooks. Shut-down is stop_components followed by save_data_center.
 */
#include "app/assembly.hpp"

#include <optional>
#include <string>

#include <boost/log/trivial.hpp>

#include "lan/legacy_import.hpp"
#include "net/mqtt_client.hpp"
#include "net/mqtt_pem.hpp"

namespace BrenvikDaemon::app {

namespace {

// A device command waits for its printer's reply as long as any LAN downlink
// does, so that scaled LAN timers scale it too.
DeviceTimings device_timings(const LanTimings& lan) {
    // Only reply_timeout comes from the LAN timings; every other DeviceTimings field keeps its
    // default.
    DeviceTimings t;
    t.reply_timeout = lan.reply_timeout;
    return t;
}

}  // namespace

// Members are initialised in declaration order, not in list order. Several take references to
// earlier ones: lease_actions to arbitrator, data_center to store, device_service to arbitrator
// and lan_manager. The hook bundles built here only capture `this` and touch members when invoked,
// so a hook must not be invoked before the member it uses exists. `this->cache_dir` is needed
// because the parameter of that name has already been moved from.
ComponentAssembly::ComponentAssembly(boost::asio::io_context& io, EventDispatcher& dispatcher,
                                     IPCServer& server, report::TrackService& track,
                                     std::filesystem::path cache_dir, LanTimings lan_timings,
                                     LanFetchSettings lan_fetch, DataCenterTimings data_center_timings,
                                     std::chrono::nanoseconds lease_hold_window)
    : cache_dir(std::move(cache_dir)),
      machine_did(generate_machine_did()), lan_device_api(io, machine_did, lan_fetch),
      lan_manager(io, dispatcher, lan_timings), ssdp(io, dispatcher),
      arbitrator(lease_hold_window), lease_actions(arbitrator, dispatcher),
      cloud_tls(load_cloud_tls_material(default_cloud_tls_dir())), cloud_sessions(io, dispatcher),
      store(this->cache_dir / "shadow"), data_center(io, dispatcher, store, std::move(data_center_timings)),
      cloud_device_api(io, cloud_forward_services()), cloud_api_catalog(io, cloud_forward_services()),
      user_api(io, user_data_services()),
      device_service(io, device_data_center(), arbitrator, &lan_manager, dispatcher,
                     device_timings(lan_timings)),
      accounts(dispatcher, user_data_services()) {
    // Discovery's IPC actions and its periodic refresh start before any hook is wired; the LAN
    // link manager's lookup into discovery is set further down.
    ssdp.register_actions(server);
    ssdp.start_periodic_refresh();
    lease_actions.register_actions(server);

    // Wiring between components (hooks, listeners, pointers) is installed
    // here, after the members above are built and before the data center is
    // loaded: loading restores LAN links through those hooks.

    // Before the data center loads, so imported printers are in its first load.
    migrate_legacy_lan_devices(store);

    std::string error;
    // The MQTT layer is initialised for the whole process under cache_dir/mqtt. A failure is only
    // logged and start-up continues: mqtt_available stays false, cloud sessions get the same flag,
    // and stop_components skips mqtt_shutdown.
    mqtt_available = lan_manager.init((this->cache_dir / "mqtt").string(), error);
    if (!mqtt_available) BOOST_LOG_TRIVIAL(error) << "lan mqtt stack unavailable: " << error;
    lan_manager.register_actions(server);
    // The cloud broker's CA is the MQTT layer's built-in one.
    if (!cloud_tls.ca_pem.empty()) Brenvik::MQTT::set_builtin_ca_pem(cloud_tls.ca_pem);
    // Copied only after init, so cloud sessions see the real outcome rather than the default
    // false.
    cloud_sessions.mqtt_available = mqtt_available;
    cloud_sessions.register_actions(server);
    // The accounts layer adds its own session-closed listener further down; the server gives both
    // listeners the same session id.
    server.add_session_closed_listener([this](std::uint64_t session_id) { cloud_sessions.on_session_closed(session_id); });
    // A printer found by discovery is known by its address.
    lan_manager.device_lookup = [this](const std::string& ip) { return ssdp.find_lan_device_by_ip(ip); };
    // Adapts LanDeviceApi::fetch, whose callback takes the result by value, to the link manager's
    // callback taking an rvalue reference. `done` is moved into the inner lambda so it lives until
    // the fetch answers.
    lan_manager.param_fetcher = [this](const std::string& ip, std::function<void(LanFetchResult&&)> done) {
        lan_device_api.fetch(ip, [done = std::move(done)](LanFetchResult result) { done(std::move(result)); });
    };

    // The data center: its actions, the replay of a printer's shadow to a
    // new subscriber and to one that missed its deltas, the usage tracking's
    // view of logged-in users.
    data_center.register_actions(server);
    // A raw pointer; lan_manager is declared before data_center, so it is destroyed after it.
    data_center.lan_manager = &lan_manager;
    server.add_route_subscribed_listener(
        [this](const std::shared_ptr<ClientSession>& session, const std::string& route_key) {
            // A new subscriber to a route gets the stored shadow straight away instead of waiting
            // for the next delta.
            data_center.replay_shadow_on_subscribe(session, route_key);
        });
    server.add_route_missed_listener(
        [this](const std::shared_ptr<ClientSession>& session, const std::string& route_key) {
            // A session whose events on this route were dropped gets the full shadow again rather
            // than a gap in its deltas.
            data_center.replay_shadow_after_dropped_events(session, route_key);
        });
    // Answers the tracking service from the data center's stored auth record; an unknown user
    // gives nullopt.
    track.login_contacts = [this](const std::string& user_id) -> std::optional<report::LoginContacts> {
        const dc::UserAuth* auth = data_center.user_auth(user_id);
        // No auth record for the user means no contacts to report.
        if (!auth) return std::nullopt;
        return report::LoginContacts{auth->mobile, auth->email};
    };

    // Printer messages and LAN link events reach the data center.
    lan_manager.v2_message_handler = [this](const std::string& device_id, const std::string& topic,
                                            const nlohmann::json& payload, std::uint64_t seq) {
        // LAN messages carry an empty user id and BizSource::Lan; the cloud handler below passes
        // the account's user id and BizSource::Cloud.
        data_center.on_v2_message("", device_id, topic, payload, dc::BizSource::Lan, seq);
    };
    // The data center first, then a parked skip-object query.
    lan_manager.v1_message_handler = [this](const std::string& device_id, const std::string& topic,
                                            const nlohmann::json& payload, std::uint64_t seq) {
        data_center.on_v1_message("", device_id, topic, payload, dc::BizSource::Lan, seq);
        // The cloud v1 handler makes the same pair of calls in the same order.
        device_service.on_v1_skip_report(device_id, payload);
    };
    lan_manager.param_result_handler = [this](const std::string& device_id, const std::string& ip,
                                              const LanFetchResult& result) {
        data_center.on_lan_param_result(device_id, ip, result);
    };
    lan_manager.device_forgotten_handler = [this](const std::string& device_id) {
        data_center.forget_lan_device(device_id);
    };
    // Goes through on_lan_link_removed, which releases the device's control lease in the
    // arbitrator.
    lan_manager.link_removed_handler = [this](const std::string& device_id) { on_lan_link_removed(device_id); };
    lan_manager.device_lost_handler = [this](const std::string& device_id) {
        data_center.apply_lan_device_lost(device_id);
    };
    lan_manager.device_online_handler = [this](const std::string& device_id) {
        data_center.apply_lan_device_online(device_id);
    };
    // Every stored LAN printer gets its link back without a slicer asking.
    data_center.lan_reconnect_hook = [this](const std::string& device_id, const std::string& ip) {
        // Installed before data_center.load at the end of the constructor, so stored printers
        // reconnected during that load reach the already initialised link manager.
        lan_manager.restore_connection(device_id, ip, true);
    };

    // User reads the data center starts are "accepted" only when they went
    // to the cloud user API (a logged-in user with a base URL).
    data_center.user_api.fetch_message_info = [this](const std::string& user_id, const std::string& message_id,
                                                     const std::string& language) {
        // These hooks forward to user_api, whose results the data center receives as its own
        // return values.
        return user_api.fetch_message_info(user_id, message_id, language);
    };
    data_center.user_api.mark_message_read = [this](const std::string& user_id, const nlohmann::json& read_ids,
                                                    const std::string& language) {
        return user_api.mark_message_read(user_id, read_ids, language);
    };
    data_center.user_api.fetch_printer_list = [this](const std::string& user_id, const std::string& language) {
        return user_api.fetch_printer_list(user_id, language);
    };
    data_center.user_api.fetch_material_catalog = [this](cloud_env::Region region, const std::string& language) {
        // Unlike the three reads above, the catalogue fetch returns nothing to the data center.
        user_api.fetch_material_catalog(region, language);
    };

    // Cloud sessions and the data center.
    cloud_sessions.credentials_provider = [this](const std::string& user_id) {
        const dc::UserAuth* auth = data_center.user_auth(user_id);
        // Without a stored auth record the session gets a default-constructed CloudCredentials.
        return auth ? derive_cloud_credentials(user_id, *auth, cloud_tls) : CloudCredentials{};
    };
    cloud_sessions.v2_device_topics_provider = [this](const std::string& user_id) {
        return data_center.cloud_device_topics(user_id);
    };
    cloud_sessions.v1_device_topics_provider = [this](const std::string& user_id) {
        return data_center.cloud_device_topics_v1(user_id);
    };
    cloud_sessions.cloud_v2_message_handler = [this](const std::string& user_id, const std::string& device_id,
                                               const std::string& topic, const nlohmann::json& payload,
                                               std::uint64_t seq) {
        // Cloud messages are tagged with the account that received them and BizSource::Cloud.
        data_center.on_v2_message(user_id, device_id, topic, payload, dc::BizSource::Cloud, seq);
    };
    cloud_sessions.cloud_v1_message_handler = [this](const std::string& user_id, const std::string& device_id,
                                               const std::string& topic, const nlohmann::json& payload,
                                               std::uint64_t seq) {
        data_center.on_v1_message(user_id, device_id, topic, payload, dc::BizSource::Cloud, seq);
        device_service.on_v1_skip_report(device_id, payload);
    };
    cloud_sessions.protocol_changed_handler = [this](const std::string& user_id, const std::string& device_id,
                                                     const nlohmann::json& payload) {
        // A protocol change reported over a cloud session is passed to the data center with the
        // account and device ids.
        data_center.on_protocol_changed(user_id, device_id, payload);
    };
    cloud_sessions.file_list_page_provider = [this](const std::string& device_id, int& page, int& limit) {
        // page and limit are passed by non-const reference, so the data center can change them for
        // the caller.
        return data_center.v1_file_list_request_page(device_id, page, limit);
    };
    cloud_sessions.device_subscribed_handler = [this](const std::string& device_id) {
        // Account disconnects and reconnects below are also routed to the data center by user id.
        data_center.on_cloud_mqtt_subscribed(device_id);
    };
    cloud_sessions.account_disconnected_handler = [this](const std::string& user_id) {
        data_center.on_cloud_mqtt_disconnected(user_id);
    };
    cloud_sessions.account_reconnected_handler = [this](const std::string& user_id) {
        data_center.on_cloud_mqtt_reconnected(user_id);
    };
    // The data center asks cloud sessions about connection state rather than keeping its own copy.
    data_center.cloud_sessions.is_account_connected = [this](const std::string& user_id) {
        return cloud_sessions.is_account_connected(user_id);
    };
    data_center.cloud_sessions.attempt_connect = [this](const std::string& user_id) {
        cloud_sessions.attempt_connect(user_id);
    };
    data_center.cloud_sessions.is_device_v1_subscribed = [this](const std::string& user_id,
                                                                const std::string& device_id) {
        // Lets the data center check, per account and device, whether that device's v1 topics are
        // subscribed.
        return cloud_sessions.is_device_v1_subscribed(user_id, device_id);
    };
    data_center.cloud_devices_changed_hook = [this](const std::string& user_id) {
        // When an account's printer list changes in the data center, its cloud session re-syncs
        // that account's device subscriptions.
        cloud_sessions.sync_account_devices(user_id);
    };

    device_service.cloud_publish = [this](const std::string& user_id, const std::string& topic,
                                          const std::string& payload) {
        // The command service publishes through the account's cloud session and gets back whatever
        // publish returns.
        return cloud_sessions.publish(user_id, topic, payload);
    };
    // Registered only after the hooks they rely on are installed.
    cloud_device_api.register_actions(server);
    cloud_api_catalog.register_actions(server);
    device_service.register_actions(server);

    // A raw pointer; user_api is declared before accounts, so it outlives accounts.
    accounts.cloud_user_api = &user_api;
    accounts.ensure_account_connection = [this](const std::string& user_id, std::uint64_t session_id) {
        cloud_sessions.ensure_account_connection(user_id, session_id);
    };
    accounts.disconnect_account = [this](const std::string& user_id) { cloud_sessions.disconnect_account(user_id); };
    accounts.register_actions(server);
    // The server asks accounts whether a session may subscribe to route_key; `error` carries the
    // reason for a refusal.
    server.subscribe_guard = [this](const ClientSession& session, const std::string& route_key, std::string& error) {
        return accounts.may_subscribe(session, route_key, error);
    };
    server.add_session_closed_listener([this](std::uint64_t session_id) { accounts.on_client_session_closed(session_id); });
    // A token the cloud rejects on a forwarded call logs its account out.
    cloud_device_api.auth_failure_hook = [this](const std::string& user_id, const std::string& token) {
        // Both forwarded-call components report a rejected token the same way, with the user id
        // and the token that failed.
        accounts.on_cloud_auth_failed(user_id, token);
    };
    cloud_api_catalog.auth_failure_hook = [this](const std::string& user_id, const std::string& token) {
        accounts.on_cloud_auth_failed(user_id, token);
    };

    // A failed initial load is only logged; start-up goes on with whatever the data center holds.
    if (!data_center.load(error)) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: initial load failed: " << error;
    }
    // A fresh catalogue replaces the stored one once it arrives.
    data_center.refresh_material_catalog(cloud_env::Region::CN, "");
}

// Bundles the data-center operations the command service needs; each entry forwards its arguments
// unchanged to data_center and returns its result where there is one.
DeviceDataCenter ComponentAssembly::device_data_center() {
    DeviceDataCenter hooks;
    hooks.locate_device = [this](const std::string& device_id) { return data_center.locate_device(device_id); };
    hooks.fetch_printer_home = [this](const std::string& user_id, const std::string& device_id,
                                      const std::string& language) {
        data_center.fetch_printer_home(user_id, device_id, language);
    };
    hooks.reset_print_on_start_command = [this](const std::string& user_id, const std::string& device_id,
                                                dc::BizSource source, const std::string& task_id) {
        data_center.reset_print_on_start_command(user_id, device_id, source, task_id);
    };
    hooks.mark_print_stopped_on_command = [this](const std::string& user_id, const std::string& device_id,
                                                 dc::BizSource source) {
        data_center.mark_print_stopped_on_command(user_id, device_id, source);
    };
    hooks.mark_axis_moving_on_command = [this](const std::string& user_id, const std::string& device_id,
                                               dc::BizSource source) {
        data_center.mark_axis_moving_on_command(user_id, device_id, source);
    };
    hooks.apply_v2_read_result = [this](const std::string& user_id, const std::string& device_id,
                                        dc::BizSource source, const nlohmann::json& reply, dc::V2ReadKind kind,
                                        const std::string& module_hint) {
        return data_center.apply_v2_read_result(user_id, device_id, source, reply, kind, module_hint);
    };
    hooks.user_auth = [this](const std::string& user_id) { return data_center.user_auth(user_id); };
    hooks.record_v1_file_list_request = [this](const std::string& device_id, int page, int limit) {
        data_center.record_v1_file_list_request(device_id, page, limit);
    };
    return hooks;
}

// Called twice, for user_api and for accounts, so each gets its own copy of these forwarding
// hooks.
UserDataServices ComponentAssembly::user_data_services() {
    UserDataServices hooks;
    hooks.user_auth = [this](const std::string& user_id) { return data_center.user_auth(user_id); };
    hooks.find_user = [this](const std::string& user_id) { return data_center.find_user(user_id); };
    hooks.set_user_auth = [this](const std::string& user_id, const dc::UserProfile& profile,
                                 const dc::UserAuth& auth) { data_center.set_user_auth(user_id, profile, auth); };
    hooks.update_user_auth_language = [this](const std::string& user_id, const std::string& language) {
        data_center.update_user_auth_language(user_id, language);
    };
    hooks.mark_user_logged_out = [this](const std::string& user_id) { data_center.mark_user_logged_out(user_id); };
    hooks.apply_user_read_result = [this](const std::string& user_id, const nlohmann::json& data,
                                          dc::UserReadKind kind, const nlohmann::json& context,
                                          const std::string& language) {
        return data_center.apply_user_read_result(user_id, data, kind, context, language);
    };
    hooks.apply_material_catalog_result = [this](const nlohmann::json& data) {
        return data_center.apply_material_catalog_result(data);
    };
    return hooks;
}

// Called twice, for cloud_device_api and cloud_api_catalog. Every entry forwards to data_center
// except login_auth_template, which comes from user_api.
CloudForwardServices ComponentAssembly::cloud_forward_services() {
    CloudForwardServices hooks;
    hooks.user_auth = [this](const std::string& user_id) { return data_center.user_auth(user_id); };
    hooks.login_auth_template = [this](cloud_env::Region region) {
        return user_api.make_login_auth_template(region);
    };
    hooks.apply_v2_read_result = [this](const std::string& user_id, const std::string& device_id,
                                        dc::BizSource source, const nlohmann::json& reply, dc::V2ReadKind kind,
                                        const std::string& module_hint) {
        return data_center.apply_v2_read_result(user_id, device_id, source, reply, kind, module_hint);
    };
    hooks.apply_cloud_printer_rename = [this](const std::string& user_id, std::int64_t printer_id,
                                              const std::string& name) {
        data_center.apply_cloud_printer_rename(user_id, printer_id, name);
    };
    hooks.refresh_printer_list = [this](const std::string& user_id, const std::string& language) {
        data_center.refresh_printer_list(user_id, language);
    };
    return hooks;
}

// The IPC server has already stopped by this point. Cloud sessions and LAN links stop before
// discovery and MQTT so no source feeds the data center afterwards.
void ComponentAssembly::stop_components() {
    BOOST_LOG_TRIVIAL(info) << "shutdown: stopping cloud sessions";
    cloud_sessions.stop();
    BOOST_LOG_TRIVIAL(info) << "shutdown: stopping lan links";
    lan_manager.stop();
    // Waits for a running search; the loop has returned, so waiting requests
    // go unanswered.
    BOOST_LOG_TRIVIAL(info) << "shutdown: stopping discovery";
    ssdp.stop();
    // mqtt_shutdown runs only if lan_manager.init succeeded at start-up.
    if (mqtt_available) mqtt_shutdown();
}

// Releasing the lease here ties control of a printer to its LAN link.
void ComponentAssembly::on_lan_link_removed(const std::string& device_id) { arbitrator.release_device(device_id); }

void ComponentAssembly::save_data_center() {
    std::string error;
    // A failed save is only logged; the caller's exit status does not change.
    if (!data_center.save(error)) {
        BOOST_LOG_TRIVIAL(error) << "data_center: save on shutdown failed: " << error;
    }
}

}  // namespace BrenvikDaemon::app
