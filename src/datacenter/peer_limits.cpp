/*
 * Enforces the size limits on the texts, lists and raw JSON values a device shadow holds. Texts
 * are cut through cut_point, which backs off to the start of a UTF-8 character. Lists are
 * truncated by cap_list. Raw JSON values are measured by fits and replaced by cap_json when over
 * budget. bound_identity and bound_shadow apply these to fixed sets of members and report whether
 * anything changed.
 */
#include "datacenter/peer_limits.hpp"

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// UTF-8 continuation bytes have the bit form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

std::size_t cut_point(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[limit] is the first byte that would be dropped; while it continues a character, the cut
    // moves back so that character goes whole. Example: "aé" is 'a', 0xC3, 0xA9; with limit 2,
    // text[2] is 0xA9, so end becomes 1 and only "a" is kept.
    std::size_t end = limit;
    while (end > 0 && is_continuation(text[end])) --end;
    return end;
}

template <typename T>
bool cap_list(std::vector<T>& list, std::size_t limit) {
    if (list.size() <= limit) return false;
    list.resize(limit);
    return true;
}

bool cap_json(json& value) {
    if (json_within(value)) return false;
    // An over-limit value is replaced whole by null; no part of it survives.
    value = json();
    return true;
}

// Walks the value adding up what its compact text would take, until the
// budget is spent.
bool fits(const json& value, std::size_t& budget) {
    // Refuses without spending when n exceeds what is left, which ends the whole walk at the first
    // overrun.
    const auto spend = [&budget](std::size_t n) {
        if (n > budget) return false;
        budget -= n;
        return true;
    };
    switch (value.type()) {
    case json::value_t::object:
        // Objects charge two bytes for braces and, per member, its key plus four for quotes, colon
        // and comma; arrays charge one per element; strings their bytes plus two quotes; every
        // other value a flat eight. For {"a":"xy"} that is 2 + 5 + 4 = 11.
        if (!spend(2)) return false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!spend(it.key().size() + 4) || !fits(it.value(), budget)) return false;
        }
        return true;
    case json::value_t::array:
        if (!spend(2)) return false;
        for (const auto& element : value) {
            if (!spend(1) || !fits(element, budget)) return false;
        }
        return true;
    case json::value_t::string:
        return spend(value.get_ref<const std::string&>().size() + 2);
    default:
        return spend(8);
    }
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t limit) {
    return std::string(text.substr(0, cut_point(text, limit)));
}

bool cut_text_in_place(std::string& text, std::size_t limit) {
    const std::size_t end = cut_point(text, limit);
    if (end == text.size()) return false;
    text.resize(end);
    return true;
}

bool json_within(const json& value, std::size_t limit) {
    // Nesting is bounded by the parsers that made the value.
    std::size_t budget = limit;
    return fits(value, budget);
}

bool bound_identity(DeviceIdentity& identity) {
    bool cut = false;
    for (std::string* text : {&identity.device_id, &identity.name, &identity.model_id, &identity.model_name,
                              &identity.machine_type, &identity.usn, &identity.mac_key, &identity.cn_code}) {
        // The call stands before || cut so every text is cut even after an earlier one was; with
        // the operands swapped, short-circuiting would skip the rest.
        cut = cut_text_in_place(*text, kMaxNameBytes) || cut;
    }
    return cut;
}

bool bound_shadow(DeviceShadow& shadow) {
    bool cut = bound_identity(shadow.identity);
    // Copied into every change event of the shadow.
    for (std::string* text : {&shadow.last_report.msgId, &shadow.last_report.module, &shadow.last_report.identifier}) {
        cut = cut_text_in_place(*text, kMaxNameBytes) || cut;
    }
    cut = cap_list(shadow.status.running_notice, kMaxListEntries) || cut;
    cut = cap_list(shadow.cloud.type_function_ids, kMaxLongListEntries) || cut;
    cut = cap_list(shadow.cloud.cloud_https_list, kMaxListEntries) || cut;
    // Each remaining URL is cut to the default kMaxTextBytes, after the list itself is capped.
    for (std::string& url : shadow.cloud.cloud_https_list) cut = cut_text_in_place(url) || cut;
    cut = cut_text_in_place(shadow.cloud.img) || cut;

    TaskProject& print = shadow.print;
    cut = cap_list(print.skip.skippable_objects, kMaxLongListEntries) || cut;
    cut = cap_json(print.skip.objects_skip_parts) || cut;
    cut = cap_json(print.slice_param) || cut;
    cut = cap_json(print.task_settings) || cut;
    cut = cap_json(print.ams_settings) || cut;

    cut = cap_list(shadow.light.lights, kMaxListEntries) || cut;
    cut = cap_list(shadow.features.supported_assist_options, kMaxListEntries) || cut;

    FirmwareVersion& ota = shadow.ota;
    cut = cap_list(ota.boxes, kMaxListEntries) || cut;
    cut = cap_list(ota.version_info, kMaxListEntries) || cut;
    cut = cap_list(ota.component_updates, kMaxListEntries) || cut;

    // Boxes times slots: the slot texts are names, so they get the name limit.
    cut = cap_list(shadow.multiColorBox.multi_color_box, kMaxListEntries) || cut;
    // Slots are capped per box after the box list is capped, so at most kMaxListEntries boxes of
    // kMaxListEntries slots each remain.
    for (MultiColorBox& box : shadow.multiColorBox.multi_color_box) {
        cut = cap_list(box.slots, kMaxListEntries) || cut;
        for (Slot& slot : box.slots) {
            cut = cap_list(slot.color, kMaxListEntries) || cut;
            cut = cap_list(slot.color_group, kMaxListEntries) || cut;
            for (std::string* text : {&slot.sku, &slot.type, &slot.material_name, &slot.brand_name}) {
                cut = cut_text_in_place(*text, kMaxNameBytes) || cut;
            }
        }
    }
    cut = cap_list(shadow.extfilbox.color, kMaxListEntries) || cut;
    cut = cap_list(shadow.extfilbox.color_group, kMaxListEntries) || cut;

    cut = cap_list(shadow.file.records, kMaxListEntries) || cut;
    cut = cap_list(shadow.fileTransfer.records, kMaxListEntries) || cut;
    cut = cap_list(shadow.deviceSettings.results, kMaxListEntries) || cut;
    cut = cap_list(shadow.hardwareProfile.nozzle, kMaxListEntries) || cut;
    cut = cap_list(shadow.axis.filament_color, kMaxListEntries) || cut;
    return cut;
}

}  // namespace BrenvikDaemon::dc
