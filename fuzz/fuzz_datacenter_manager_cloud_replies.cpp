// Cloud replies as the data center manager applies them to a logged-in
// user's cloud printers: the printer home, the firmware versions, the
// running project and the v2 read replies of each kind, the first byte
// choosing which and which printer; and the user's message and storage
// replies as the cloud user API hands them over, counted against their
// bound before they are parsed. Nothing may throw, a refused reply changes
// nothing, and the shadows and the user's records still serialise strictly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "daemon/event_dispatcher.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter/rules/cloud_user_reads.hpp"
#include "datacenter_manager/data_center_manager.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon;

// One manager for the whole run, logged in as "u-1" with a login token and given two cloud
// printers through a printer-list read: a protocol 2 printer keyed "V2-DEV" and a protocol 1
// printer keyed "V1-DEV".
struct Harness {
    Harness() : store("/nonexistent-fuzz-store"), manager(io, dispatcher, store) {
        boost::log::core::get()->set_logging_enabled(false);
        dc::UserAuth auth;
        auth.login_token = "tok";
        manager.set_user_auth("u-1", {}, auth);
        const json printers = json::array(
            {{{"key", "V2-DEV"}, {"machine_type", "FDM"}, {"model_id", 5}, {"id", 12}, {"protocol_version", 2}},
             {{"key", "V1-DEV"}, {"machine_type", "FDM"}, {"model_id", 6}, {"id", 13}, {"protocol_version", 1}}});
        manager.apply_user_read_result("u-1", {{"printers", printers}}, dc::UserReadKind::PrinterList,
                                       json::object(), "");
    }
    // The members are declared in this order so that io, dispatcher and store are constructed
    // before the manager that takes them.
    boost::asio::io_context io;
    EventDispatcher dispatcher;
    DataCenterStore store;
    DataCenterManager manager;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the login and every reply applied so far carry over from one input to the next.
    static Harness h;
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Bit 3 picks the printer here; in the user branch the same bit picks the kind instead.
    const std::string device = (data[0] & 0x8) ? "V1-DEV" : "V2-DEV";
    try {
        // Low bits 6 and 7 select user replies: 0x06 gives Messages, 0x0E MessageInfo, 0x07
        // Storage and 0x0F MessageRead. Values 0 to 5 fall through to the printer replies.
        if ((data[0] & 0x7) >= 6) {
            const bool messages = (data[0] & 0x7) == 6;
            const auto kind = messages ? (data[0] & 0x8 ? dc::UserReadKind::MessageInfo : dc::UserReadKind::Messages)
                                       : (data[0] & 0x8 ? dc::UserReadKind::MessageRead : dc::UserReadKind::Storage);
            // Copied before the cap check, so that a refused reply can be compared against it.
            const dc::UserShadow before = *h.manager.find_user("u-1");
            if (!dc::user_read_within_cap(text, kind)) {
                // The check alone, with nothing applied, must leave the user record as it was.
                if (!(*h.manager.find_user("u-1") == before)) std::abort();
                return 0;
            }
            const json envelope = json::parse(text, nullptr, false);
            if (!envelope.is_object()) return 0;
            // A missing "data" member applies as an empty object.
            const json reply = envelope.contains("data") ? envelope["data"] : json::object();
            // MessageInfo is given a message id and MessageRead "all" as its read ids; the other
            // kinds get no context.
            const json context = kind == dc::UserReadKind::MessageInfo   ? json{{"message_id", "m-1"}}
                                 : kind == dc::UserReadKind::MessageRead ? json{{"read_ids", "all"}}
                                                                         : json::object();
            h.manager.apply_user_read_result("u-1", reply, kind, context, "");
            const dc::UserShadow& user = *h.manager.find_user("u-1");
            (void)json(user.messages).dump(-1, ' ', false, json::error_handler_t::strict);
            (void)json(user.storage).dump(-1, ' ', false, json::error_handler_t::strict);
            return 0;
        }
        json input = json::parse(text, nullptr, false);
        // Text that is not JSON goes in as a JSON string, so the appliers also see bodies that are
        // not JSON.
        if (input.is_discarded()) input = text;
        switch (data[0] & 0x7) {
            case 0: h.manager.apply_printer_home_reply("u-1", device, input); break;
            case 1: h.manager.apply_firmware_versions_reply("u-1", device, input); break;
            case 2: h.manager.apply_running_project_reply("u-1", device, input); break;
            case 3: h.manager.apply_v2_read_result("u-1", device, dc::BizSource::Cloud, input,
                                                   dc::V2ReadKind::ShadowState, ""); break;
            case 4: h.manager.apply_v2_read_result("u-1", device, dc::BizSource::Cloud, input,
                                                   dc::V2ReadKind::ModuleMap, ""); break;
            // Only value 5 reaches this case, because 6 and 7 returned earlier.
            default: h.manager.apply_v2_read_result("u-1", device, dc::BizSource::Cloud, input,
                                                    dc::V2ReadKind::OneModule, "hardwareProfile"); break;
        }
        // Each cloud printer's snapshot, taken at a fixed time, must also dump strictly.
        for (const auto& [id, shadow] : h.manager.find_user("u-1")->cloud_devices) {
            json j;
            dc::write_snapshot(j, shadow, 1765800000);
            (void)j.dump(-1, ' ', false, json::error_handler_t::strict);
        }
    } catch (...) {
        // Any escaping exception aborts, so the fuzzer reports it as a crash.
        std::abort();
    }
    return 0;
}
