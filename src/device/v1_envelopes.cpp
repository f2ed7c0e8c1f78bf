/*
 * Builds the JSON bodies sent for v1 commands: a lookup from a (module, action) pair to the
 * cloud's numeric order id, the cloud send-order body that lifts a few members of the data to the
 * top level, and the v1 envelope in two variants that differ only in how they treat data that is
 * not an object. The order-id table is built once and only read afterwards, and none of the
 * functions keeps any other state.
 */
#include "device/v1_envelopes.hpp"

#include <map>
#include <utility>

namespace BrenvikDaemon {

using nlohmann::json;

namespace {

// The table is a function-local static, so it is built on first use, with thread-safe
// initialisation guaranteed by the language, and is never modified afterwards.
const std::map<std::pair<std::string, std::string>, std::int32_t>& order_ids() {
    static const std::map<std::pair<std::string, std::string>, std::int32_t> kTable{
        {{"print", "start"}, 1},
        {{"print", "pause"}, 2},
        {{"print", "resume"}, 3},
        {{"print", "stop"}, 4},
        {{"print", "query"}, 5},
        {{"print", "update"}, 6},
        {{"print", "getTaskSettings"}, 1234},
        {{"file", "listUdisk"}, 101},
        {{"file", "deleteUdisk"}, 102},
        {{"file", "listLocal"}, 103},
        {{"file", "deleteLocal"}, 104},
        {{"file", "fileDetails"}, 1239},
        {{"file", "deleteBatch"}, 1240},
        {{"file", "listVideo"}, 1248},
        {{"file", "deleteVideo"}, 1249},
        {{"file", "renameFile"}, 1263},
        {{"axis", "move"}, 201},
        {{"axis", "moveToCoordinates"}, 202},
        {{"axis", "turnOff"}, 1213},
        {{"axis", "query"}, 1214},
        {{"video", "startCapture"}, 1001},
        {{"wifi", "getSignalStrength"}, 1101},
        {{"multiColorBox", "getInfo"}, 1206},
        {{"multiColorBox", "setDry"}, 1207},
        {{"multiColorBox", "feedFilament"}, 1208},
        {{"multiColorBox", "refresh"}, 1210},
        {{"multiColorBox", "setInfo"}, 1211},
        {{"multiColorBox", "setAutoFeed"}, 1212},
        {{"filament", "replace"}, 1215},
        {{"tempature", "set"}, 1216},
        {{"tempature", "query"}, 1222},
        {{"fan", "setSpeed"}, 1221},
        {{"fan", "query"}, 1241},
        {{"extfilbox", "setInfo"}, 1229},
        {{"extfilbox", "getInfo"}, 1230},
        {{"peripherie", "query"}, 1231},
        {{"light", "query"}, 1232},
        {{"light", "control"}, 1233},
        {{"hardwareProfile", "query"}, 1235},
        {{"skip", "query_obj"}, 1236},
        {{"skip", "start"}, 1238},
        {{"aiSettings", "query"}, 1242},
        {{"aiSettings", "set"}, 1243},
        {{"fileTransfer", "startTransfer"}, 1246},
        {{"fileTransfer", "stopTransfer"}, 1251},
        {{"properties", "read"}, 1252},
        {{"properties", "write"}, 1253},
        {{"factoryReset", "set"}, 1257},
        {{"ota", "oneClickUpdate"}, 1258},
        {{"calibration", "start"}, 1259},
        {{"calibration", "getInfo"}, 1260},
        {{"extrudeControl", "set"}, 1261},
        {{"extrudeControl", "getInfo"}, 1262},
        {{"extrudeControl", "switchChannel"}, 1264},
    };
    return kTable;
}

}  // namespace

std::optional<std::int32_t> resolve_v1_order_id(const std::string& module, const std::string& action) {
    const auto& table = order_ids();
    // Lookup is by the exact pair; a pair the remap functions can produce but the table lacks,
    // such as ("print", "getSliceParam"), yields nothing.
    const auto it = table.find({module, action});
    if (it == table.end()) return std::nullopt;
    return it->second;
}

json make_cloud_v1_send_order_body(std::int32_t order_id, std::int64_t printer_id, const json& data) {
    json body{{"order_id", order_id}, {"printer_id", printer_id}};
    if (data.is_null()) return body;
    if (!data.is_object()) {
        body["data"] = data;
        return body;
    }
    // The copy lets lifted members be erased without touching the caller's data.
    json rest = data;
    // Each pair maps a data key to its top-level name, and later pairs win on a shared target:
    // with both "task_id": "a" and "taskid": "b", "project_id" ends up "b" and neither key remains
    // in "data".
    const std::pair<const char*, const char*> lifted[] = {{"shengwang_rtc_support", "shengwang_rtc_support"},
                                                          {"task_id", "project_id"},
                                                          {"taskid", "project_id"},
                                                          {"ams_settings", "ams_info"}};
    for (const auto& [from, to] : lifted) {
        const auto it = rest.find(from);
        if (it == rest.end()) continue;
        body[to] = *it;
        rest.erase(it);
    }
    // An object that held only lifted members, or was empty, leaves no "data" key at all; for
    // example {"task_id": 7} gives {order_id, printer_id, project_id: 7}.
    if (!rest.empty()) body["data"] = std::move(rest);
    return body;
}

json make_v1_envelope(const std::string& type, const std::string& action, const json& data,
                      const std::string& msgid, std::int64_t timestamp) {
    // Null, arrays and scalars all become {} here; callers that must keep a null or an array use
    // the raw variant.
    return make_v1_envelope_raw_data(type, action, data.is_object() ? data : json::object(), msgid, timestamp);
}

json make_v1_envelope_raw_data(const std::string& type, const std::string& action, const json& data,
                               const std::string& msgid, std::int64_t timestamp) {
    return json{{"type", type}, {"action", action}, {"timestamp", timestamp}, {"msgid", msgid}, {"data", data}};
}

}  // namespace BrenvikDaemon
