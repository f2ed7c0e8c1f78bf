// Arbitrary JSON through every shared applier, the box model, the
// normalisers and the readers into a filled shadow, then the change tracker.
// Nothing may throw, and every event must serialise strictly: an id only
// reaches the shadow when it passes the topic id check, as at the border
// (the id here comes as raw bytes, invalid UTF-8 included).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "../tests/support/filled_shadow.hpp"
#include "datacenter/rules/box_model.hpp"
#include "datacenter/rules/cloud_readers.hpp"
#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/normalizers.hpp"
#include "datacenter/rules/shadow_tracker.hpp"
#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/rules/topics.hpp"
#include "ipc/biz_envelope.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;

void dump_strict(const json& event) { (void)event.dump(-1, ' ', false, json::error_handler_t::strict); }

void run(const std::string& id, const json& j, bool full) {
    static const DeviceShadow base = brenvik_test::filled_shadow();
    DeviceShadow s = base;
    if (is_valid_topic_id(id)) s.identity.device_id = id;

    DeviceShadowTracker tracker;
    tracker.snapshot(s);

    apply_temperature(s, j);
    apply_light(s, j);
    apply_peripherie(s, j);
    apply_features(s, j);
    apply_features(s, features_to_object(j));
    apply_fan(s, j, full);
    apply_statistics(s, j);
    apply_multicolorbox(s, j, full);
    apply_multicolorbox(s, get_obj(j, "multiColorBox"), !full);
    apply_extfilbox(s, get_obj(j, "extfilbox"));
    apply_extfilbox_kiv_connect(s, j);
    normalize_feed_mode_boxes(s);
    (void)begin_print_task_if_new(s, get_str(j, "task_id", ""), get_str(j, "localtask", ""));

    json slice_param = j.is_object() && j.contains("slice_param") ? j["slice_param"] : j;
    normalize_slice_param_to_v2(slice_param);
    s.print.slice_param = slice_param;
    json task_settings = j.is_object() && j.contains("task_settings") ? j["task_settings"] : j;
    normalize_task_settings_to_v2(task_settings);
    s.print.task_settings = task_settings;

    json frame = j;
    normalize_v1_file_details(frame);
    normalize_v1_file_list(frame);
    paginate_v1_file_list(frame, get_int(j, "page", 1), get_int(j, "size", 10));
    Brenvik::IPC::BizEnvelope envelope;
    if (Brenvik::IPC::parse_biz_envelope(frame, envelope)) dump_strict(Brenvik::IPC::make_biz_frame(envelope, frame));

    (void)get_int_tol(j, "code");
    (void)read_color_group(j, "color_group");
    (void)str_any(j, {"key", "device_id", "deviceId"});
    (void)i64_any(j, {"id", "printer_id"});
    (void)dbl_any(j, {"weight", "value"});
    (void)find_list(j);
    (void)parse_epoch_ms(get_str(j, "time", ""));
    (void)parse_temp_range(j.is_object() && j.contains("range") ? j["range"] : j);
    std::string description;
    std::string url;
    (void)resolve_reason_info({}, reason_id_main_code(get_str(j, "reason_id", "")), get_str(j, "lang", ""),
                              description, url);

    // The data center's two-step publication of vanished boxes.
    std::vector<std::int32_t> removed;
    if (tracker.multicolorbox_removed(s, &removed)) {
        DeviceShadow emptied = s;
        emptied.multiColorBox.multi_color_box.clear();
        dump_strict(tracker.get_delta(emptied));
    }
    dump_strict(tracker.get_delta(s));
    dump_strict(DeviceShadowTracker::make_full_snapshot_event(s));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

// One flag byte ("full" in its low bit), a device id as raw bytes up to the
// first line feed, as a topic would carry it, then the JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool full = (data[0] & 1) != 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto cut = rest.find('\n');
    if (cut == std::string::npos) return 0;
    const json j = json::parse(rest.begin() + static_cast<std::ptrdiff_t>(cut) + 1, rest.end(), nullptr, false);
    if (j.is_discarded()) return 0;
    try {
        run(rest.substr(0, cut), j, full);
    } catch (...) {
        std::abort();
    }
    return 0;
}
