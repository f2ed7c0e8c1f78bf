/*
 * Turns v1 version reports and update-progress frames into the shadow's ota section. Each frame's
 * component is found first. For version reports the order is the topic's box id, then members of
 * the data, then a listed box with the same model id. Version reports are upserted into
 * ota.version_info, keyed by (component type, id). Update frames fill a per-component slot and,
 * for the printer, also copy their figures into the top-level ota fields. A box version whose id
 * cannot be found is stored with id -1 and its model id, and apply_v1_multicolorbox later gives it
 * a box id.
 */
#include "datacenter/rules/v1_firmware.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <boost/log/trivial.hpp>

#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/v1_print.hpp"
#include "datacenter/rules/v2_event_appliers.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// These type strings key version_info; resolve_waiting_box_versions matches the same
// "multiColorBox" text.
constexpr const char* kPrinterComponent = "printer";
constexpr const char* kBoxComponent = "multiColorBox";
// Component id of the printer itself, and of a box version whose box is not yet known.
constexpr std::int32_t kNoBoxId = -1;

// Two fixed model ids that mark a report as a box's even before any box is listed in the shadow.
bool is_box_model_id(const std::string& mid) { return mid == "40001" || mid == "40002"; }

// The first box whose model id, in decimal, is `mid`.
const MultiColorBox* box_of_model(const DeviceShadow& shadow, const std::string& mid) {
    if (mid.empty()) return nullptr;
    for (const auto& box : shadow.multiColorBox.multi_color_box) {
        // Compared as text, so a frame's "040001" would not match a box whose model_id is 40001.
        if (std::to_string(box.model_id) == mid) return &box;
    }
    return nullptr;
}

// An update frame's box id: only a JSON integer of -1 or 0..3 counts.
std::optional<std::int32_t> small_box_id(const json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    const auto it = data.find(key);
    if (it == data.end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned value cannot be -1, so only the upper bound is checked: 2 gives 2, 7 gives none.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= 3) return static_cast<std::int32_t>(v);
        return std::nullopt;
    }
    // Signed values keep -1, which callers treat as the printer; -2 or 4 give none, as does any
    // float or string.
    const auto v = it->get<std::int64_t>();
    if (v >= -1 && v <= 3) return static_cast<std::int32_t>(v);
    return std::nullopt;
}

}  // namespace

bool v1_box_id_from_topic(const std::string& topic, std::int32_t& id) {
    static const std::string kMarker = "/ota/multiColorBox/";
    const auto at = topic.find(kMarker);
    if (at == std::string::npos) return false;
    const auto begin = at + kMarker.size();
    // When no '/' follows, find returns npos and substr clamps the length, so the segment runs to
    // the end; "a/ota/multiColorBox/2/update" gives "2".
    const std::string segment = topic.substr(begin, topic.find('/', begin) - begin);
    if (segment.empty()) return false;

    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(segment.c_str(), &end, 10);
    // end equal to the start means no digits at all ("abc"); long may be wider than int32, hence
    // the range check.
    if (end == segment.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    id = static_cast<std::int32_t>(value);
    // A negative id has already been written to id even though false is returned.
    return id >= 0;
}

bool v1_is_box_ota_report(const DeviceShadow& shadow, const std::string& topic, const json& data) {
    std::int32_t id = 0;
    // Checked from cheapest to most costly; the topic alone settles it.
    if (v1_box_id_from_topic(topic, id)) return true;
    // Any box_id member counts, whatever its kind or value.
    if (has(data, "box_id")) return true;
    const std::string mid = v1_scalar_str(data, "model_id");
    return is_box_model_id(mid) || box_of_model(shadow, mid) != nullptr;
}

std::optional<std::int32_t> v1_ota_update_component(const std::string& topic, const json& data) {
    std::int32_t id = 0;
    if (v1_box_id_from_topic(topic, id)) return id;
    // A box_id outside -1..3 is skipped here and falls through to "id", unlike in version reports.
    if (auto box = small_box_id(data, "box_id")) return box;
    return small_box_id(data, "id");
}

void v1_upsert_version_info(DeviceShadow& shadow, const std::string& type, std::int32_t id,
                            const std::string& model_id, const json& data) {
    OtaComponentVersion entry;
    entry.component_type = type;
    entry.component_id = id;
    entry.model_id = model_id;
    // Every field is read again from this frame, so a field missing here becomes empty in the
    // stored entry instead of keeping its old value.
    entry.device_unionid = get_str(data, "device_unionid", "");
    entry.machine_version = get_str(data, "machine_version", "");
    entry.firmware_version = get_str(data, "firmware_version", "");
    // Some firmware drops the last letter of the key.
    entry.peripheral_version = has(data, "peripheral_version") ? get_str(data, "peripheral_version", "")
                                                               : get_str(data, "peripheral_versio", "");

    // Only the first matching entry is replaced; duplicates already in the list stay.
    for (auto& existing : shadow.ota.version_info) {
        if (existing.component_type == type && existing.component_id == id) {
            existing = std::move(entry);
            return;
        }
    }
    shadow.ota.version_info.push_back(std::move(entry));
}

bool apply_v1_ota_version(DeviceShadow& shadow, const std::string& topic, const json& data, bool is_box) {
    // A non-object or an empty object changes nothing.
    if (!data.is_object() || data.empty()) return false;
    const std::string mid = v1_scalar_str(data, "model_id");

    if (is_box) {
        std::int32_t box_id = kNoBoxId;
        // A negative topic id was already written to box_id by the failed call, which is why every
        // branch below, the last included, assigns box_id again.
        if (!v1_box_id_from_topic(topic, box_id)) {
            if (has(data, "box_id")) {
                // Any integer is taken here, not only 0..3 as for update frames.
                box_id = get_int(data, "box_id", kNoBoxId);
            } else if (has(data, "id")) {
                box_id = get_int(data, "id", kNoBoxId);
            } else if (const auto* box = box_of_model(shadow, mid)) {
                box_id = box->id;
            } else {
                // No id anywhere: the entry waits as -1 with its model id.
                box_id = kNoBoxId;
            }
        }
        BOOST_LOG_TRIVIAL(info) << "data_center: v1 ota/reportVersion multiColorBox dev="
                                << shadow.identity.device_id << " component_id=" << box_id << " model_id=" << mid
                                << " fw=" << get_str(data, "firmware_version", "");
        v1_upsert_version_info(shadow, kBoxComponent, box_id, mid, data);
        // True even when the frame carried none of the version fields.
        return true;
    }

    if (has(data, "firmware_version")) {
        shadow.ota.firmware = get_str(data, "firmware_version", "");
        // info.firmware_version is kept equal to the printer's ota firmware.
        shadow.info.firmware_version = shadow.ota.firmware;
    }
    if (has(data, "peripheral_version")) {
        shadow.ota.peripheral_version = get_str(data, "peripheral_version", "");
    } else if (has(data, "peripheral_versio")) {
        shadow.ota.peripheral_version = get_str(data, "peripheral_versio", "");
    }
    // An empty model id in the frame falls back to the shadow's own model id.
    v1_upsert_version_info(shadow, kPrinterComponent, kNoBoxId, mid.empty() ? shadow.identity.model_id : mid, data);
    return true;
}

bool apply_v1_ota_upgrade(DeviceShadow& shadow, const std::string& state, const json& data,
                          std::optional<std::int32_t> component) {
    // Without a box id a v2 printer's update is reported through its own
    // events; a stray v1 frame must not overwrite that.
    if (!component && shadow.protocol == "v2") return false;
    // A component of -1 (from a box_id or id of -1) goes to the printer slot.
    const bool printer = !component || *component < 0;
    auto& ota = shadow.ota;
    auto& slot = printer ? ota_component_slot(ota, kPrinterComponent, kNoBoxId)
                         : ota_component_slot(ota, kBoxComponent, *component);

    bool changed = false;
    if (!state.empty()) {
        slot.state = state;
        changed = true;
    }
    // A new or canceled run restarts from zero; figures in this same frame then overwrite those
    // zeros.
    if (state == "start" || state == "canceled") {
        slot.progress = slot.total_step = slot.current_step = slot.current_progress = 0;
        if (printer) ota.total_step = ota.current_step = ota.current_progress = 0;
    }

    // Maps each JSON key to its slot field through a pointer to member, so one loop reads all four
    // figures.
    const struct {
        const char* key;
        std::int32_t OtaComponentUpdate::*member;
    } kFigures[] = {
        {"progress", &OtaComponentUpdate::progress},
        {"total_step", &OtaComponentUpdate::total_step},
        {"current_step", &OtaComponentUpdate::current_step},
        {"current_progress", &OtaComponentUpdate::current_progress},
    };
    for (const auto& figure : kFigures) {
        // An absent key leaves that figure as it was.
        if (!has(data, figure.key)) continue;
        slot.*figure.member = get_int(data, figure.key, 0);
        changed = true;
    }

    if (printer) {
        if (!state.empty()) ota.ota_state = state;
        if (has(data, "total_step")) ota.total_step = slot.total_step;
        if (has(data, "current_step")) ota.current_step = slot.current_step;
        // current_progress is preferred; a frame with only {"progress":40} sets
        // ota.current_progress to 40.
        if (has(data, "current_progress")) {
            ota.current_progress = slot.current_progress;
        } else if (has(data, "progress")) {
            ota.current_progress = slot.progress;
        }
    }
    // False when the state is empty and no figure was reported.
    return changed;
}

}  // namespace BrenvikDaemon::dc
