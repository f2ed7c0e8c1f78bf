// Arbitrary JSON into every device-section reader. Only the documented
// errors may escape a reader (type error 302; out_of_range 401 for a short
// filament colour), and whatever a reader left in a record must survive a
// write and a read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "datacenter/device_sections.hpp"
#include "datacenter/features.hpp"
#include "datacenter/file_lists.hpp"
#include "datacenter/print_task.hpp"
#include "datacenter/settings_sections.hpp"
#include "datacenter/thermal_sections.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;

template <typename R>
void check(const json& input, bool short_colour_allowed = false) {
    R r{};
    try {
        from_json(input, r);
    } catch (const json::type_error& e) {
        if (e.id != 302) std::abort();
    } catch (const json::out_of_range& e) {
        if (!short_colour_allowed || e.id != 401) std::abort();
    }
    json written;
    to_json(written, r);
    R back{};
    from_json(written, back);
    if (!(back == r)) std::abort();
}

template <typename... R>
void check_all(const json& input) {
    (check<R>(input), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const json input = json::parse(data, data + size, nullptr, false);
    if (input.is_discarded()) return 0;

    check_all<DeviceIdentity, RunningNotice, DeviceRuntimeStatus, LanTransport, CloudMeta, Features,
              TaskDetailedParams, SkipParts, AiTipReport, TaskProject, DeviceFileItem, DeviceFileList,
              DeviceVideoItem, DeviceVideoList, AiSettings, CalibrationResult, DeviceSettings, NozzleProfile,
              HardwareProfile, SliceJob, ChamberHoldStatus, TempLimit, Temperatures, Fans, Light, LightModule,
              Camera>(input);
    check<AxisModule>(input, true);

    // The history reader passes over whatever it cannot use; it never throws.
    (void)read_print_task_records(input);
    (void)read_print_task_record(input);
    return 0;
}
