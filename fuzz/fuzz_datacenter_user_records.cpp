// Arbitrary JSON into every reader of the firmware, box, device information,
// message, catalogue and user records. Only the documented type (302) and
// range (401, colour groups) errors may escape a reader, and a record that
// was read, written and read again into a fresh record must compare equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "datacenter/device_info.hpp"
#include "datacenter/firmware.hpp"
#include "datacenter/material_catalog.hpp"
#include "datacenter/multi_color_box.hpp"
#include "datacenter/user_messages.hpp"
#include "datacenter/user_records.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

enum class Form { ReadOnly, RoundTrip };

template <typename R, Form form = Form::RoundTrip>
void check(const json& input, bool range_errors = false) {
    R record;
    try {
        from_json(input, record);
    } catch (const json::type_error& e) {
        if (e.id != 302) throw;
        return;
    } catch (const json::out_of_range& e) {
        if (!range_errors || e.id != 401) throw;
        return;
    }
    if constexpr (form == Form::RoundTrip) {
        const json written = record;
        R back;
        from_json(written, back);
        if (!(back == record)) std::abort();
    }
}

void check_all(const json& j) {
    check<DeviceInfo>(j);
    check<Peripherie>(j);
    check<BoxFirmware>(j);
    check<OtaComponentVersion>(j);
    check<OtaComponentUpdate>(j);
    check<FirmwareVersion>(j);
    check<SlotDrying>(j);
    check<BoxFeed>(j);
    check<Slot>(j, true);
    check<MultiColorBox>(j, true);
    check<MultiColorBoxModule>(j, true);
    check<ExternalShelf>(j, true);
    check<MessageErrorDevice>(j);
    check<MessageItem>(j);
    check<UserMessages>(j);
    check<MaterialDef>(j);
    check<ColorDef>(j);
    check<DryDef>(j);
    check<ReasonDef>(j);
    check<TempRange>(j);
    check<PrinterTempLimitSet>(j);
    check<PrinterDef>(j);
    check<MaterialCatalog>(j);
    check<UserProfile>(j);
    check<PublicHeaders>(j);
    check<UserAuth>(j);
    check<PublishedWork, Form::ReadOnly>(j);
    check<UserExtensions, Form::ReadOnly>(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const json j = json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) return 0;
    check_all(j);
    // Sections usually arrive one level down, under their shadow or reply key.
    if (j.is_object()) {
        for (const auto& member : j) check_all(member);
    }
    return 0;
}
