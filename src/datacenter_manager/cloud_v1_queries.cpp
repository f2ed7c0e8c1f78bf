// A v1 printer reached through the cloud does not push its whole state by
// itself: the cloud is asked to forward the printer's query orders, and the
// answers arrive later as v1 messages on the account's cloud link. Its
// running cloud project is read over REST.

#include <chrono>
#include <cmath>

#include <boost/log/trivial.hpp>

#include "datacenter_manager/data_center_manager.hpp"
#include "datacenter/peer_limits.hpp"
#include "datacenter/rules/sync_flags.hpp"
#include "device/v1_envelopes.hpp"
#include "device/v1_requests.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "net/signing.hpp"
#include "net/url_helpers.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

namespace {

// The orders of one initial query, in the order they go out: the first six
// only while their reply is still missing (bit 0 = always).
struct InitOrder {
    std::uint32_t bit;
    const char* module;
    const char* action;
};
// Each entry's module and action are mapped to a cloud order id by resolve_v1_order_id when sent,
// so an entry without a mapping is logged and skipped while the later entries still go out.
constexpr InitOrder kV1InitQueryOrders[] = {
    {dc::sync_bits::kTempature, "tempature", "query"},
    {dc::sync_bits::kFan, "fan", "query"},
    {dc::sync_bits::kLight, "light", "query"},
    {dc::sync_bits::kPeripherie, "peripherie", "query"},
    {dc::sync_bits::kAiSettings, "aiSettings", "query"},
    {dc::sync_bits::kMultiColorBox, "multiColorBox", "getInfo"},
    {0, "print", "query"},
    {0, "extfilbox", "getInfo"},
    {0, "properties", "read"},
    {0, "extrudeControl", "getInfo"},
};

// The printer answers to this message id; the same for every order of a run.
constexpr const char* kInitMsgId = "daemon-init";

// Wall-clock milliseconds since the Unix epoch. It is read once per run, so every order of one run
// carries the same time stamp in its envelope.
std::int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A project's "printer_id" or "project_id" as the text it compares by.
std::string id_text(const json& value, bool whole_reals_only) {
    // Strings are compared after dc::cut_text, and integers by their decimal dump, so 4021 and
    // "4021" give the same text.
    if (value.is_string()) return dc::cut_text(value.get_ref<const std::string&>());
    if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
    // Reals depend on the flag. With whole_reals_only false, the text is json's own float dump, so
    // 12.0 gives "12.0" and will not equal a "12" made by std::to_string. With true, 12.0 gives
    // "12".
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!whole_reals_only) return value.dump();
        // Only finite whole values within about ±9.2e18 are cast, which keeps the cast inside the
        // int64 range. For example, 12.5, NaN or 1e19 fall through to the empty result.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
            return std::to_string(static_cast<std::int64_t>(d));
    }
    // Booleans, null, objects, arrays and rejected reals all give an empty string, and callers
    // read that as "no id".
    return std::string();
}

}  // namespace

// Each gate below returns without a log line. Orders go out only for a connected account, a
// subscribed v1 topic, a logged-in user with base URL and token, and a printer known in that
// user's cloud devices.
void DataCenterManager::try_run_v1_init_query(const std::string& user_id, const std::string& device_id,
                                              std::uint32_t shadow_sync_flag) {
    BOOST_LOG_TRIVIAL(info) << "try_run_v1_init_query: device_id=" << log_text(device_id)
                            << ", sync_flag=" << shadow_sync_flag;
    // A zero flag ends the run here, so even the bit-0 entries that go out on every run are sent
    // only while some sync bit is still set.
    if (shadow_sync_flag == 0) return;
    // The printer's answers come back on the account's link: without the
    // link and the printer's v1 topic they would be lost.
    if (!cloud_sessions.is_account_connected || !cloud_sessions.is_device_v1_subscribed) return;
    // This and the next line call hooks whose presence the line above has just checked. Calling an
    // unset std::function would throw.
    if (!cloud_sessions.is_account_connected(user_id)) return;
    if (!cloud_sessions.is_device_v1_subscribed(user_id, device_id)) return;
    if (user_id.empty()) return;
    const dc::UserShadow* user = find_user(user_id);
    // The base URL and login token are needed later to build the order URL and to sign the
    // headers.
    if (!user || !user->auth.logged_in || user->auth.base_url.empty() || user->auth.login_token.empty()) return;
    const auto it = user->cloud_devices.find(device_id);
    if (it == user->cloud_devices.end()) return;
    // The language is passed empty, so the signed headers carry no client language.
    send_v1_init_query_orders(user_id, device_id, it->second.cloud.printer_id, user->auth, "", shadow_sync_flag);
}

// One POST is sent per selected entry of kV1InitQueryOrders, in table order. The replies only
// report delivery, because the printer's answers arrive later on the cloud link.
void DataCenterManager::send_v1_init_query_orders(const std::string& user_id, const std::string& device_id,
                                                  std::int64_t printer_id, const dc::UserAuth& auth,
                                                  const std::string& language, std::uint32_t shadow_sync_flag) {
    // An order without a valid printer id would be refused by the cloud, or
    // worse, reach no printer at all.
    if (printer_id <= 0) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: v1 init query skipped, no printer id device="
                                   << log_text(device_id) << " user=" << log_text(user_id);
        return;
    }
    // Copied: the record may change before the last order is built.
    const dc::UserAuth signer = auth;
    // The URL is the same for every order, so it is built once outside the loop.
    const std::string url = join_url(signer.base_url, kCloudV1SendOrder.path);
    const std::int64_t timestamp = unix_now_ms();
    for (const InitOrder& order : kV1InitQueryOrders) {
        // For example, a flag holding only kFan and kLight sends fan/query and light/query, then
        // the four bit-0 orders, which makes six orders in all.
        if (order.bit != 0 && (shadow_sync_flag & order.bit) == 0) continue;
        const std::optional<std::int32_t> order_id = resolve_v1_order_id(order.module, order.action);
        if (!order_id) {
            BOOST_LOG_TRIVIAL(warning) << "data_center: v1 init query " << order.module << "/" << order.action
                                       << " has no order_id mapping, skipped (device=" << log_text(device_id) << ")";
            continue;
        }
        // The data is null and the message id is fixed. The printer therefore answers every order
        // of a run under the same id.
        const json envelope = make_v1_envelope_raw_data(order.module, order.action, nullptr, kInitMsgId, timestamp);
        const json body = make_cloud_v1_send_order_body(*order_id, printer_id, envelope);
        // Signed afresh for every order: each has its own time stamp and nonce.
        json headers = sign::build_signed_headers(signer, language);
        // This is set after signing, so it replaces any Content-Type that build_signed_headers may
        // have put in.
        headers["Content-Type"] = kCloudV1SendOrder.content_type;
        BOOST_LOG_TRIVIAL(info) << "data_center: v1 init query sendOrder device=" << log_text(device_id)
                                << " user=" << log_text(user_id) << " order_id=" << *order_id
                                << " module=" << order.module << "/" << order.action << " printer_id=" << printer_id;
        // The callback copies the ids it logs and does not capture this. A failed order is only
        // logged, and the loop never waits for a reply.
        rest_client.async_post_json(
            url, body, to_http_headers(headers),
            guard_completion([user_id, device_id, id = *order_id](const HttpResponse& response) {
                BOOST_LOG_TRIVIAL(info) << "SendOrder http replied, order_id=" << id;
                // A transport error and a status outside 200–299 are treated alike.
                if (!response.error.empty() || response.status < 200 || response.status > 299) {
                    BOOST_LOG_TRIVIAL(warning)
                        << "data_center: v1 init query sendOrder transport/http failed," << " device="
                        << log_text(device_id) << " user=" << log_text(user_id) << " http_status=" << response.status
                        << " error=" << log_text(response.error) << " (pending, will retry on next reconnect)";
                }
            }));
    }
}

// cloud_read_target returns null when the user or device cannot be read from the cloud; otherwise
// it also fills shadow. The query asks for one entry (page 1, limit 1) with status 1 for this
// printer id.
void DataCenterManager::fetch_running_project(const std::string& user_id, const std::string& device_id) {
    const dc::DeviceShadow* shadow = nullptr;
    const dc::UserShadow* user = cloud_read_target(user_id, device_id, &shadow);
    if (!user) return;
    const std::string url = append_query(join_url(user->auth.base_url, "/v5/project/list"),
                                         json{{"printer_id", shadow->cloud.printer_id}, {"status", 1}, {"page", 1},
                                              {"limit", 1}});
    // These are signed with the user's auth and an empty language.
    rest_client.async_get(url, to_http_headers(sign::build_signed_headers(user->auth, "")),
                          guard_completion([this, user_id, device_id](const HttpResponse& response) {
                              // A failed request, a body that is not an object, or a missing or
                              // non-container "data" is dropped without a log line.
                              if (!response.error.empty() || response.status < 200 || response.status > 299) return;
                              const json envelope = parse_peer_json(response.body);
                              if (!envelope.is_object()) return;
                              const auto data = envelope.find("data");
                              if (data == envelope.end() || !(data->is_object() || data->is_array())) return;
                              apply_running_project_reply(user_id, device_id, *data);
                          }));
}

// The reply may arrive after the device is gone, so the shadow is looked up again by ids rather
// than captured as a pointer.
void DataCenterManager::apply_running_project_reply(const std::string& user_id, const std::string& device_id,
                                                    const json& data) {
    dc::DeviceShadow* shadow = cloud_device(user_id, device_id);
    if (!shadow) return;
    const json* list = nullptr;
    // The list may be "data" itself or an array under "data.data". Any other shape ends here.
    if (data.is_array()) {
        list = &data;
    } else if (data.is_object()) {
        if (const auto inner = data.find("data"); inner != data.end() && inner->is_array()) list = &*inner;
    }
    if (!list) return;
    const std::string printer_text = std::to_string(shadow->cloud.printer_id);
    const json* project = nullptr;
    for (const auto& element : *list) {
        if (!element.is_object()) continue;
        const auto pid = element.find("printer_id");
        const std::string text = pid == element.end() ? std::string() : id_text(*pid, false);
        // The first object whose printer_id is missing, unusable, or equal to the shadow's is
        // taken. For example, a printer_id of 12.0 dumps as "12.0" and does not match a shadow id
        // of 12.
        if (text.empty() || text == printer_text) {
            project = &element;
            break;
        }
    }
    if (!project) return;
    std::string project_id;
    // Here whole reals are accepted, so a project_id of 4021.0 becomes "4021".
    if (const auto it = project->find("project_id"); it != project->end()) project_id = id_text(*it, true);
    std::string name;
    // "project_name" is preferred, and "name" is used only when that gives nothing.
    if (const auto it = project->find("project_name"); it != project->end() && it->is_string()) name = dc::cut_text(it->get_ref<const std::string&>());
    if (name.empty()) {
        if (const auto it = project->find("name"); it != project->end() && it->is_string()) name = dc::cut_text(it->get_ref<const std::string&>());
    }
    bool changed = false;
    // The reply only fills gaps. A task id other than empty or "-1", and a non-empty filename, are
    // never overwritten.
    if ((shadow->print.task_id.empty() || shadow->print.task_id == "-1") && !project_id.empty()) {
        shadow->print.task_id = project_id;
        changed = true;
    }
    if (shadow->print.filename.empty() && !name.empty()) {
        shadow->print.filename = name;
        changed = true;
    }
    // Clients are told only when a field was actually filled.
    if (changed) broadcast_shadow_delta(device_id, *shadow);
}

}  // namespace BrenvikDaemon
