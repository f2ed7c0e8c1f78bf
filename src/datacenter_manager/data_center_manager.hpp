#pragma once

// The one in-memory model of users and printers: every LAN printer's shadow,
// every logged-in user's record with the shadows of that user's cloud
// printers, and the material catalogue. Printer messages from the LAN links
// and the cloud sessions are applied here, the changes go out to subscribed
// slicer sessions, and the slicer's data queries are answered from here.
//
// Everything runs on the event loop; nothing is locked. Pointers handed out
// by the look-ups point into ordered maps: use them within the same turn.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "daemon/client_session.hpp"
#include "daemon/event_dispatcher.hpp"
#include "datacenter/biz_source.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter/device_shadow.hpp"
#include "datacenter/rules/cloud_user_reads.hpp"
#include "datacenter/rules/shadow_tracker.hpp"
#include "datacenter/rules/v2_property_modules.hpp"
#include "daemon/cloud_env.hpp"
#include "ipc/ipc_message.hpp"
#include "lan/lan_fetch_result.hpp"
#include "net/http_client.hpp"

namespace BrenvikDaemon {

class IPCServer;
class LanManagerDaemon;

// Namespace scope: a nested struct with defaults can't be a default argument.
struct DataCenterTimings {
    // A LAN printer made or forgotten reaches "lan_devices.json" this long
    // after the change; every further change inside the window rides on the
    // same write, so a burst costs one save.
    std::chrono::milliseconds lan_save_delay{1000};
    // Wall clock, whole seconds since the Unix epoch: display status, busy
    // latch, record times.
    std::function<std::uint64_t()> unix_now = [] { return dc::unix_now_seconds(); };
    // Monotonic clock of the per-device time windows (the feed refresh).
    std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
        return std::chrono::steady_clock::now();
    };
};

// The cloud user API's requests. Each returns true only when the request was
// handed to the cloud (the user is logged in with an API base URL); start-up
// binds them once that API exists.
struct CloudUserApiHooks {
    std::function<bool(const std::string& user_id, const std::string& message_id, const std::string& language)>
        fetch_message_info;
    std::function<bool(const std::string& user_id, const nlohmann::json& read_ids, const std::string& language)>
        mark_message_read;
    std::function<bool(const std::string& user_id, const std::string& language)> fetch_printer_list;
    // The public material catalogue of a region; its reply comes back
    // through apply_material_catalog_result.
    std::function<void(cloud_env::Region region, const std::string& language)> fetch_material_catalog;
};

// What the data center asks of the cloud session manager.
struct CloudSessionHooks {
    std::function<bool(const std::string& user_id)> is_account_connected;
    std::function<void(const std::string& user_id)> attempt_connect;
    // The broker has granted the printer's v1 topic on the account's link.
    std::function<bool(const std::string& user_id, const std::string& device_id)> is_device_v1_subscribed;
};

class DataCenterManager {
public:
    // A rename the user made that a printer list taken before it must not undo.
    struct PendingRename {
        std::string user_id;
        std::string name;
        std::uint64_t set_at_s = 0;  // wall clock, whole seconds
    };
    struct FileListPage {
        std::int32_t page = 0;
        std::int32_t limit = 0;
    };

    // `rest` configures the client of the manager's own cloud REST reads.
    DataCenterManager(boost::asio::io_context& io, EventDispatcher& dispatcher, DataCenterStore& store,
                      DataCenterTimings timings = {}, HttpClientSettings rest = {});
    ~DataCenterManager();
    DataCenterManager(const DataCenterManager&) = delete;
    DataCenterManager& operator=(const DataCenterManager&) = delete;

    // ---- Model, persistence and look-ups ----

    // Fills the data center from disk and asks for the link of every stored
    // LAN printer through lan_reconnect_hook. Start-up calls it once, after
    // every hook is installed.
    bool load(std::string& error);
    // Writes the whole data center; the shut-down save. Cancels a pending
    // LAN-printer save, which this one covers.
    bool save(std::string& error);

    // The writable shadow of that source, never inserted; null when there is
    // none. The user id is ignored for the LAN.
    dc::DeviceShadow* locate_or_create_device(const std::string& user_id, const std::string& device_id,
                                              dc::BizSource source);
    // LAN printers first, then the cloud printers of each user in user-id
    // order, logged in or not.
    dc::LocatedDevice locate_device(const std::string& device_id) const;
    const dc::UserShadow* find_user(const std::string& user_id) const;
    // Only for a user who is logged in.
    const dc::UserAuth* user_auth(const std::string& user_id) const;
    // The record of the user the session is bound to, logged in or not.
    const dc::UserShadow* resolve_user(const std::shared_ptr<ClientSession>& session) const;

    // ---- Printer messages (LAN links, cloud sessions) ----

    void on_v2_message(const std::string& user_id, const std::string& device_id, const std::string& topic,
                       const nlohmann::json& payload, dc::BizSource source, std::uint64_t seq);
    void on_v1_message(const std::string& user_id, const std::string& device_id, const std::string& topic,
                       const nlohmann::json& payload, dc::BizSource source, std::uint64_t seq);
    // The cloud's notice that a printer switched protocol generation.
    void on_protocol_changed(const std::string& user_id, const std::string& device_id,
                             const nlohmann::json& payload);
    // "device_raw_event" on "device_raw:<device_id>".
    void publish_device_raw(const std::string& device_id, const std::string& topic, const nlohmann::json& payload,
                            dc::BizSource source, std::uint64_t seq);
    void handle_device_unbind(const std::string& user_id, const std::string& device_id, dc::BizSource source);
    void apply_printer_limits(dc::DeviceShadow& shadow);
    void apply_error_reason_info(dc::DeviceShadow& shadow);

    // ---- LAN printer records (LAN link manager hooks) ----

    // A good parameter fetch: makes or refreshes the printer's LAN shadow.
    void on_lan_param_result(const std::string& device_id, const std::string& ip, const LanFetchResult& result);
    static void apply_lan_identity(dc::DeviceShadow& shadow, const LanFetchResult& result, const std::string& ip);
    // "lan_disconnect": true when a LAN shadow was removed.
    bool forget_lan_device(const std::string& device_id);
    void apply_lan_device_lost(const std::string& device_id);
    void apply_lan_device_online(const std::string& device_id);

    // ---- Command bookkeeping (device command service, before it sends) ----

    void reset_print_on_start_command(const std::string& user_id, const std::string& device_id,
                                      dc::BizSource source, const std::string& task_id);
    void mark_print_stopped_on_command(const std::string& user_id, const std::string& device_id,
                                       dc::BizSource source);
    void mark_axis_moving_on_command(const std::string& user_id, const std::string& device_id,
                                     dc::BizSource source);

    // A v2 read reply (one module, a batch, a whole shadow) applied to the
    // device's shadow of that source, never creating one; true when it
    // changed the shadow, the delta then published.
    bool apply_v2_read_result(const std::string& user_id, const std::string& device_id, dc::BizSource source,
                              const nlohmann::json& payload, dc::V2ReadKind kind, const std::string& module_hint);

    // ---- Cloud sessions (their hooks) ----

    // The account's cloud printers of protocol "v2" (or "v1") with a model:
    // device id to model id.
    std::map<std::string, std::string> cloud_device_topics(const std::string& user_id) const;
    std::map<std::string, std::string> cloud_device_topics_v1(const std::string& user_id) const;
    // A v1 device subscription was granted: the focused printer's initial
    // queries go out.
    void on_cloud_mqtt_subscribed(const std::string& device_id);
    // Every cloud printer of the account offline, one delta each.
    void on_cloud_mqtt_disconnected(const std::string& user_id);
    // Back after a loss: the printer list is read again.
    void on_cloud_mqtt_reconnected(const std::string& user_id);
    // The last v1 file-list page asked of a printer, for cutting its reply.
    void record_v1_file_list_request(const std::string& device_id, int page, int limit);
    bool v1_file_list_request_page(const std::string& device_id, int& page, int& limit) const;

    // ---- Events to slicer sessions ----

    // Announces the stored shadow on "dev:<device_id>:shadow" (a full
    // snapshot the first time, else the delta, also when empty).
    void broadcast_shadow_delta(const std::string& device_id, dc::DeviceShadow& shadow);
    // The IPC server's route-subscribed listener: a new "dev:<id>:shadow"
    // subscriber gets the current shadow at once.
    void replay_shadow_on_subscribe(const std::shared_ptr<ClientSession>& session, const std::string& route_key);
    // The IPC server's route-missed listener: a subscriber that missed deltas
    // gets the current shadow again, a printer with boxes after the same
    // snapshot with an empty box list.
    void replay_shadow_after_dropped_events(const std::shared_ptr<ClientSession>& session,
                                            const std::string& route_key);
    void broadcast_device_list_changed(const std::string& user_id);
    void broadcast_lan_device_list_changed();
    void broadcast_user_delta(const std::string& user_id, dc::UserReadKind kind);

    // ---- User records (account manager, cloud user API) ----

    // After a login: makes or refreshes the user's record; its cloud
    // printers are cleared until the next printer list.
    void set_user_auth(const std::string& user_id, const dc::UserProfile& profile, dc::UserAuth auth);
    void update_user_auth_language(const std::string& user_id, const std::string& language);
    void mark_user_logged_out(const std::string& user_id);
    // One signed user read's "data"; `extra` is what the read was made with.
    // False, changing nothing, for an unknown user or an unusable reply.
    bool apply_user_read_result(const std::string& user_id, const nlohmann::json& data, dc::UserReadKind kind,
                                const nlohmann::json& extra, const std::string& language);
    void refresh_printer_list(const std::string& user_id, const std::string& language);

    // ---- IPC actions ----

    void register_actions(IPCServer& server);

    // ---- Cloud reads of one cloud printer (signed REST calls to the user's
    // API base URL; fire and forget, each completion looks user and device up
    // again) ----

    // Every initial read the device's sync flag still marks as missing.
    void start_cloud_shadow_sync(const std::string& user_id, const std::string& device_id,
                                 const std::string& language);
    void fetch_printer_home(const std::string& user_id, const std::string& device_id, const std::string& language);
    void apply_printer_home_reply(const std::string& user_id, const std::string& device_id,
                                  const nlohmann::json& data);
    void fetch_printer_firmware_versions(const std::string& user_id, const std::string& device_id,
                                         const std::string& language);
    void apply_firmware_versions_reply(const std::string& user_id, const std::string& device_id,
                                       const nlohmann::json& data);
    // Its completion always goes on to the firmware versions.
    void fetch_printer_update_version(const std::string& user_id, const std::string& device_id,
                                      const std::string& language);
    // The v2 printer's whole reported shadow.
    void fetch_shadow(const std::string& user_id, const std::string& device_id, const std::string& language);
    void fetch_v2_module_read(const std::string& user_id, const std::string& device_id, const std::string& module,
                              const std::string& language);
    // The box modules again, at most once per window per device.
    void refresh_cloud_feed_modules(const std::string& user_id, const std::string& device_id,
                                    const std::string& language);
    // The v1 initial query orders through the cloud, when the account's link
    // and the printer's v1 topic are up.
    void try_run_v1_init_query(const std::string& user_id, const std::string& device_id,
                               std::uint32_t shadow_sync_flag);
    void send_v1_init_query_orders(const std::string& user_id, const std::string& device_id,
                                   std::int64_t printer_id, const dc::UserAuth& auth, const std::string& language,
                                   std::uint32_t shadow_sync_flag);
    // The printer's running cloud project: fills an unknown task id and file name.
    void fetch_running_project(const std::string& user_id, const std::string& device_id);
    void apply_running_project_reply(const std::string& user_id, const std::string& device_id,
                                     const nlohmann::json& data);

    // ---- Renames and the material catalogue ----

    // A rename the cloud confirmed: shown at once and kept against printer
    // lists taken before it, for a while.
    void apply_cloud_printer_rename(const std::string& user_id, std::int64_t printer_id,
                                    const std::string& new_name);
    // Stores the catalogue, derives every printer's limits again, saves it.
    bool apply_material_catalog_result(const nlohmann::json& data);
    void refresh_material_catalog(cloud_env::Region region, const std::string& language);

    // ---- State ----

    const dc::DataCenterShadow& model() const { return data_center; }
    const std::string& focused_device() const { return focused_device_id; }
    // Saves of "lan_devices.json" made after a change (not the shut-down one).
    std::uint64_t lan_save_count() const { return lan_saves; }
    bool lan_save_pending() const { return save_pending; }

    // Pointers set by start-up before load; not owned.
    LanManagerDaemon* lan_manager = nullptr;
    // Hooks set by start-up; an empty hook skips its step.
    CloudUserApiHooks user_api;
    CloudSessionHooks cloud_sessions;
    std::function<void(const std::string& user_id)> cloud_devices_changed_hook;
    std::function<void(const std::string& device_id, const std::string& ip)> lan_reconnect_hook;

private:
    void handle_user_profile_get(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_user_messages_get(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_user_storage_get(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_material_catalog_get(const std::shared_ptr<ClientSession>& session,
                                     Brenvik::IPC::IPCMessage&& request);
    void handle_user_message_info_fetch(const std::shared_ptr<ClientSession>& session,
                                        Brenvik::IPC::IPCMessage&& request);
    void handle_user_message_read_set(const std::shared_ptr<ClientSession>& session,
                                      Brenvik::IPC::IPCMessage&& request);
    void handle_device_shadow_get(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_device_list_get(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_refresh_device_list(const std::shared_ptr<ClientSession>& session,
                                    Brenvik::IPC::IPCMessage&& request);

    // The current shadow of a "dev:<id>:shadow" route to this session alone,
    // after a snapshot without boxes when `boxes_cleared_first`.
    void replay_shadow(const std::shared_ptr<ClientSession>& session, const std::string& route_key,
                       bool boxes_cleared_first);
    void on_device_message(bool v2, const std::string& user_id, const std::string& device_id,
                           const std::string& topic, const nlohmann::json& payload, dc::BizSource source,
                           std::uint64_t seq);
    // Writes "lan_devices.json" once the save delay has passed.
    void schedule_lan_save();
    void save_lan_devices_now();
    // Right after a printer list rebuilt the user's cloud devices.
    void reconcile_pending_renames(dc::UserShadow& user);
    // The user and one of its cloud printers when a cloud read may go out:
    // logged in, an API base URL, a printer id above 0. Null otherwise.
    const dc::UserShadow* cloud_read_target(const std::string& user_id, const std::string& device_id,
                                            const dc::DeviceShadow** shadow) const;
    dc::DeviceShadow* cloud_device(const std::string& user_id, const std::string& device_id);
    void get_printer_read(const std::string& path, const std::string& user_id, const std::string& device_id,
                          const std::string& language, std::function<void(const HttpResponse&)> done);
    // A completion that does nothing once the manager has gone and keeps a
    // bad reply's exception inside the manager.
    std::function<void(HttpResponse)> guard_completion(std::function<void(const HttpResponse&)> done);

    boost::asio::io_context& io;
    EventDispatcher& dispatcher;
    DataCenterStore& store;
    DataCenterTimings timings;
    dc::DataCenterShadow data_center;
    // Hashed, as the next one: both are looked up for every printer report.
    std::unordered_map<std::string, dc::DeviceShadowTracker> trackers;
    std::string focused_device_id;
    std::map<std::string, std::chrono::steady_clock::time_point> feed_refresh_at;
    std::map<std::string, PendingRename> pending_renames;
    std::map<std::string, FileListPage> v1_file_list_requests;
    // Per device, the model whose missing limits were last warned about.
    std::unordered_map<std::string, std::string> limits_miss_warned;
    boost::asio::steady_timer lan_save_timer;
    bool save_pending = false;
    std::uint64_t lan_saves = 0;
    HttpClient rest_client;
    // Timer handlers queued when the manager goes hold only this weakly.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};

}  // namespace BrenvikDaemon
