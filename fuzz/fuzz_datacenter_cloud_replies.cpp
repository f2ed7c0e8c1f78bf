// Cloud replies into filled records: the printer home, firmware versions,
// catalogue and limits, temperature limits and every kind of user read, the
// first byte choosing which, and the tolerant readers and the time parser on
// the same input. Nothing may throw, a printer list that is refused leaves
// the user as it was, the device order always names the devices, and every
// record still serialises strictly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "../tests/support/filled_shadow.hpp"
#include "datacenter/rules/cloud_catalog.hpp"
#include "datacenter/rules/cloud_printer_home.hpp"
#include "datacenter/rules/cloud_readers.hpp"
#include "datacenter/rules/cloud_user_reads.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;

void dump_strict(const json& j) { (void)j.dump(-1, ' ', false, json::error_handler_t::strict); }

template <typename R>
void serialise(const R& record) {
    json j;
    to_json(j, record);
    dump_strict(j);
}

UserShadow filled_user() {
    UserShadow u;
    u.user_id = "5550001";
    u.profile = {"5550001", "Ana", "ana@example.invalid", "", 1, "Ana Designs", "Global", "3", 70};
    for (int i = 0; i < 3; ++i) {
        MessageItem m;
        m.id = "m-" + std::to_string(i);
        m.title = "Message";
        m.img = "https://img.invalid/m.png";
        m.error_devices = {{"Garage", "K1 Test", "Home", "2025-12-01 08:00:00"}};
        u.messages.items.push_back(m);
    }
    u.messages.unread_count_wan = 3;
    u.messages.has_unread = true;
    u.storage = {1000, 10, {}};
    for (const char* id : {"SN-TEST-0042", "SN-TEST-0043"}) {
        DeviceShadow s = brenvik_test::filled_shadow();
        s.identity.device_id = id;
        s.source = "cloud";
        u.cloud_devices[id] = s;
        u.cloud_device_order.push_back(id);
    }
    return u;
}

void check_user(const UserShadow& u) {
    if (u.cloud_device_order.size() != u.cloud_devices.size()) std::abort();
    const std::set<std::string> ids(u.cloud_device_order.begin(), u.cloud_device_order.end());
    if (ids.size() != u.cloud_device_order.size()) std::abort();
    for (const auto& id : ids) {
        if (!u.cloud_devices.contains(id)) std::abort();
    }
    for (const auto& [id, shadow] : u.cloud_devices) serialise(shadow);
    serialise(u.profile);
    serialise(u.messages);
    serialise(u.storage);
}

const json& member_or_self(const json& j, const char* name) {
    if (j.is_object()) {
        if (const auto it = j.find(name); it != j.end()) return *it;
    }
    return j;
}

void run(std::uint8_t selector, const json& input) {
    static const DeviceShadow base_shadow = brenvik_test::filled_shadow();
    static const UserShadow base_user = filled_user();

    switch (selector % 16) {
    case 0: {
        DeviceShadow s = base_shadow;
        apply_printer_home(s, member_or_self(input, "printer"));
        serialise(s);
        break;
    }
    case 1: {
        DeviceShadow s = base_shadow;
        upsert_printer_version_info(s, member_or_self(input, "version"));
        apply_box_versions_array(s, member_or_self(input, "multi_color_box_versions"));
        serialise(s);
        break;
    }
    case 2: {
        MaterialCatalog catalog;
        catalog.printers["K2-TEST"] = PrinterDef{};
        (void)apply_material_catalog(catalog, input);
        serialise(catalog);
        DeviceShadow s = base_shadow;
        s.identity.model_id = catalog.printers.begin()->first;
        if (!apply_limits_to_device(s, catalog.printers)) std::abort();
        serialise(s);
        break;
    }
    case 3: {
        DeviceShadow s = base_shadow;
        apply_temp_limit_from_home(s.tempature.temp_limit, input);
        apply_temp_limit_from_home(s.tempature.free_temp_limit, member_or_self(input, "free_temp_limit"));
        serialise(s);
        break;
    }
    default: {
        const auto kind = static_cast<UserReadKind>(selector % 16 - 4);
        UserShadow u = base_user;
        const bool applied = apply_user_read(u, member_or_self(input, "data"), kind, member_or_self(input, "context"));
        if (kind == UserReadKind::PrinterList && !applied && !(u == base_user)) std::abort();
        check_user(u);
        break;
    }
    }

    // The tolerant readers on whatever came.
    (void)str_any(input, {"id", "key", "name"});
    (void)i64_any(input, {"id", "total", "model_id"});
    (void)dbl_any(input, {"id", "total"});
    (void)to_str_val(input);
    if (const json* list = find_list(input)) {
        for (const auto& element : *list) (void)str_any(element, {"device_id", "deviceId"});
    }
    (void)parse_temp_range(input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

// One byte choosing the applier, then the reply. Text that is no JSON goes
// in as a string; the text itself also goes through the time parser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        (void)parse_epoch_ms(text);
        json input = json::parse(text, nullptr, false);
        if (input.is_discarded()) input = text;
        run(data[0], input);
    } catch (...) {
        std::abort();
    }
    return 0;
}
