/*
 * Rebuilds a user's cloud device map from the cloud's printer list. printer_list_within_cap can
 * refuse an oversized raw body before it is parsed. apply_printer_list then walks the parsed list
 * and moves each listed printer's existing shadow node out of user.cloud_devices, or creates one.
 * It refreshes that shadow from the entry with refresh_device and collects the results in a fresh
 * map, which is swapped in at the end. A new shadow, or one whose protocol generation changed, is
 * reset to wait for its generation's initial cloud reads.
 */
#include "datacenter/rules/cloud_printer_list.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>

#include "datacenter/peer_limits.hpp"
#include "datacenter/rules/cloud_readers.hpp"
#include "datacenter/rules/reply_bounds.hpp"
#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/rules/topics.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// The cloud reads a new shadow still waits for, by protocol generation.
constexpr std::uint32_t kV2InitialReads =
    sync_bits::kCloudHome | sync_bits::kCloudShadowRead | sync_bits::kHardwareProfile | sync_bits::kDeviceSettings;
constexpr std::uint32_t kV1InitialReads = sync_bits::kCloudHome | sync_bits::kTempature | sync_bits::kFan |
                                          sync_bits::kLight | sync_bits::kPeripherie | sync_bits::kAiSettings |
                                          sync_bits::kMultiColorBox;
// The masks are pinned to these values, so any change to the sync_bits they use fails the build.
static_assert(kV2InitialReads == 0xf && kV1InitialReads == 0x5f1);

// std::stoi's reading without its exceptions: nothing for a text without a
// leading number or one outside the int range.
std::optional<int> leading_int(const std::string& text) {
    // Example: "12abc" gives 12, "  7" gives 7 because strtol skips leading whitespace, and "abc"
    // or "" gives nothing.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // errno is cleared first so that a stale ERANGE is not mistaken for an overflow of this call.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// A member as compact JSON for the diagnosis line.
std::string member_text(const json& element, const char* name) {
    // Absent and null are told apart in the log from a member holding the text "null".
    const auto it = element.find(name);
    if (it == element.end()) return "<absent>";
    if (it->is_null()) return "<null>";
    return log_text(it->dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string quoted(const std::string& text) { return '"' + log_text(text) + '"'; }

// One list entry onto its device's shadow (taken over or fresh).
void refresh_device(DeviceShadow& d, const json& element, const std::string& id, const std::string& machine_type,
                    bool is_new) {
    // The old protocol is kept so that a change of generation can be detected at the end.
    const std::string previous_protocol = d.protocol;
    if (d.identity.device_id.empty()) d.identity.device_id = id;
    d.source = "cloud";

    const std::string previous_name = d.identity.name;
    const std::string name = str_any(element, {"name"});
    std::string model_name = str_any(element, {"model_name"});
    // Empty cloud values never overwrite a known name or model name. The rename line is logged on
    // every refresh.
    if (!name.empty()) d.identity.name = name;
    if (!model_name.empty()) d.identity.model_name = std::move(model_name);
    BOOST_LOG_TRIVIAL(info) << "[rename-diag] printer_list device=" << log_text(id) << " cloud_name=" << quoted(name)
                            << " prev_name=" << quoted(previous_name) << " -> name=" << quoted(d.identity.name);

    d.identity.machine_type = machine_type;
    const std::int32_t model_id = i32_any(element, {"model_id"});
    // Stored as decimal text, which is the form apply_limits_to_device looks up in the printer
    // map.
    if (model_id > 0) d.identity.model_id = std::to_string(model_id);
    const std::int64_t printer_id = i64_any(element, {"id"});
    if (printer_id > 0) d.cloud.printer_id = printer_id;
    if (std::string img = str_any(element, {"img"}); !img.empty()) d.cloud.img = std::move(img);

    // A missing protocol_version reads as 0 and gives "v1". Example: 3 gives "v2".
    d.protocol = i32_any(element, {"protocol_version"}) >= 2 ? "v2" : "v1";
    BOOST_LOG_TRIVIAL(info) << "Set proto version to " << d.protocol << ", cloud device=" << log_text(id);

    const std::int32_t device_status = i32_any(element, {"device_status"});
    // Only 1 and 2 change the online state; any other status keeps the last one.
    if (device_status == 1) d.status.online_state = "online";
    if (device_status == 2) d.status.online_state = "offline";
    d.status_latch_kind = i32_any(element, {"is_printing"});
    d.status_latch_epoch = unix_now_seconds();
    // An offline printer, whether just reported or already known, loses its running states and
    // status latch.
    if (d.status.online_state == "offline") {
        d.status.running_state.clear();
        d.status.running_state_l2.clear();
        d.status.running_state_l3.clear();
        d.status_latch_kind = 0;
        d.status_latch_epoch = 0;
    }

    if (const auto ids = element.find("type_function_ids"); ids != element.end() && ids->is_array()) {
        std::vector<std::int32_t> list;
        for (const auto& v : *ids) {
            // Each id is read through its text, so 5 and "5" both give 5 and "5x" gives 5. Ids
            // without a leading number are skipped.
            if (const auto n = leading_int(to_str_val(v))) list.push_back(*n);
        }
        d.cloud.type_function_ids = std::move(list);
    }

    BOOST_LOG_TRIVIAL(info) << "[feature-diag] printer_list device=" << log_text(id) << " model_id=" << model_id
                            << " printer_id=" << printer_id << " features=" << member_text(element, "features")
                            << " type_function_ids=" << member_text(element, "type_function_ids");
    if (const auto features = element.find("features"); features != element.end() && features->is_array()) {
        apply_features(d, features_to_object(*features));
    }

    // A printer that changed generation waits for the other generation's reads.
    if (is_new || d.protocol != previous_protocol) {
        d.shadow_synced = false;
        d.shadow_sync_flag = d.protocol == "v2" ? kV2InitialReads : kV1InitialReads;
    }
    // Runs last, after every field of the entry has been written.
    bound_shadow(d);
}

}  // namespace

bool printer_list_within_cap(std::string_view body) {
    ReplyBound bound;
    bound.list_entries = kMaxListedPrinters;
    // Anything other than ReplyExcess::None is refused, and the current devices are kept.
    if (count_reply(body, bound) == ReplyExcess::None) return true;
    BOOST_LOG_TRIVIAL(warning) << "user decoder: printer_list of more than " << kMaxListedPrinters
                               << " entries refused, devices kept";
    return false;
}

bool apply_printer_list(UserShadow& user, const json& data, const json& /*context*/) {
    // Without a list, the function returns false and the current devices stay untouched.
    const json* list = find_list(data);
    if (list == nullptr) {
        BOOST_LOG_TRIVIAL(warning) << "user decoder: printer_list missing printers/list array, data_type="
                                   << data.type_name();
        return false;
    }
    // Every entry costs a shadow, log lines and topic subscriptions: a list
    // far beyond any real account would hold up the loop for seconds.
    if (list->size() > kMaxListedPrinters) {
        BOOST_LOG_TRIVIAL(warning) << "user decoder: printer_list of " << list->size() << " entries refused (more than "
                                   << kMaxListedPrinters << "), devices kept";
        return false;
    }

    // The new map is built beside the old one and swapped in at the end:
    // shadows taken over are moved node by node, so a failure half-way can
    // hand every one of them back and nothing is lost.
    using Devices = std::map<std::string, DeviceShadow>;
    // fresh is keyed and sorted by id, so order records the list's own order. taken_over names the
    // shadows to return on failure. current lives outside the try so that the catch can return the
    // node being refreshed.
    Devices fresh;
    std::vector<std::string> order;
    std::set<std::string> taken_over;
    Devices::node_type current;
    bool current_is_new = false;
    std::size_t unusable_ids = 0;
    std::string first_unusable;
    try {
        for (const auto& element : *list) {
            if (!element.is_object()) continue;
            const std::string id = str_any(element, {"key", "device_id", "deviceId"});
            if (id.empty()) continue;
            const std::string machine_type = str_any(element, {"machine_type"});
            // Only the exact text "FDM" is accepted, unlike the case-blind is_fdm_machine.
            if (machine_type != "FDM") continue;
            // The id becomes a level of the account's topic filters: one that
            // cannot be would get the whole account's connection dropped.
            if (!is_valid_topic_id(id)) {
                // Only the count and the first such id are kept, for the single warning after the
                // loop.
                if (unusable_ids++ == 0) first_unusable = id;
                continue;
            }
            if (fresh.contains(id)) {
                // A later entry would reset the first one's shadow and list it twice.
                BOOST_LOG_TRIVIAL(warning) << "user decoder: printer_list duplicate device=" << log_text(id)
                                           << " skipped";
                continue;
            }

            // extract moves the existing shadow's node out of the old map; an empty handle means
            // the printer is new.
            current = user.cloud_devices.extract(id);
            current_is_new = current.empty();
            if (current_is_new) {
                // A new shadow is made in a one-entry map and extracted, so both paths give a node
                // handle.
                Devices one;
                one.try_emplace(id);
                current = one.extract(one.begin());
            } else {
                taken_over.insert(id);
            }
            // If refresh_device throws, current still holds the node, so the catch can return it.
            refresh_device(current.mapped(), element, id, machine_type, current_is_new);
            fresh.insert(std::move(current));
            order.push_back(id);
        }
    } catch (const std::exception& e) {
        // A node already moved into fresh leaves current empty, so only a shadow taken over and
        // still being refreshed goes back here. New shadows are discarded.
        if (!current.empty() && !current_is_new) user.cloud_devices.insert(std::move(current));
        for (const auto& id : taken_over) {
            if (auto node = fresh.extract(id)) user.cloud_devices.insert(std::move(node));
        }
        BOOST_LOG_TRIVIAL(warning) << "user decoder: printer_list not applied, devices kept: " << log_text(e.what());
        return false;
    }

    if (unusable_ids > 0) {
        BOOST_LOG_TRIVIAL(warning) << "user decoder: printer_list skipped " << unusable_ids
                                   << " printer(s) whose id cannot be used in topics, first=" << log_text(first_unusable);
    }
    // The old shadows left behind, of printers that were unlisted or skipped, end up in fresh and
    // are destroyed on return.
    user.cloud_devices.swap(fresh);
    user.cloud_device_order = std::move(order);
    BOOST_LOG_TRIVIAL(info) << "user decoder: printer_list applied count=" << user.cloud_devices.size();
    return true;
}

}  // namespace BrenvikDaemon::dc
