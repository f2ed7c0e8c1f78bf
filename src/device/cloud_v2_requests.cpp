/*
 * Turns a slicer action into one cloud REST call: a table picks a builder, which returns a
 * CloudV2Request holding a pointer to a namespace-scope spec, the final path and the JSON body.
 * The three module actions put the slicer's module into the path and build a fixed body. Every
 * other action forwards the slicer's params, minus IPC transport fields, with the printer id
 * added. Each spec also carries the shaping function that the reply handler applies to the cloud's
 * answer, and requests keep the spec's address, so specs must outlive them.
 */
#include "device/cloud_v2_requests.hpp"

#include "device/command_helpers.hpp"
#include "ipc/json_util.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

// Only these three templates hold "{module}"; all share the service-call shaper, which may read
// code, msg and params from inside "data".
const CloudV2Spec kCloudV2ServiceCall{"service/call", "POST", "/v5/devices/{module}/call",
                                      &shape_cloud_v2_service_call_response};
const CloudV2Spec kCloudV2PropertySet{"service/set", "POST", "/v5/devices/{module}/set",
                                      &shape_cloud_v2_service_call_response};
const CloudV2Spec kCloudV2PropertyRead{"service/read", "POST", "/v5/devices/{module}/read",
                                       &shape_cloud_v2_service_call_response};
// Dedicated specs use their path exactly as written and the shaper that copies top-level code, msg
// and data.
const CloudV2Spec kCloudV2PrintLocalStart{"print/localStart", "POST", "/v5/devices/print/localStart",
                                          &shape_cloud_v2_dedicated_response};
const CloudV2Spec kCloudV2PrintSliceStart{"print/sliceStart", "POST", "/v5/devices/print/sliceStart",
                                          &shape_cloud_v2_dedicated_response};
const CloudV2Spec kCloudV2PrintStart{"print/start", "POST", "/v5/devices/print/start",
                                     &shape_cloud_v2_dedicated_response};
const CloudV2Spec kCloudV2PrintStop{"print/stop", "POST", "/v5/devices/print/stop",
                                    &shape_cloud_v2_dedicated_response};
const CloudV2Spec kCloudV2ShengwangFileTransferStart{"fileTransfer/start", "POST", "/v5/devices/fileTransfer/start",
                                                     &shape_cloud_v2_dedicated_response};
const CloudV2Spec kCloudV2ShengwangVideoStartCapture{"video/startCapture", "POST", "/v5/devices/video/startCapture",
                                                     &shape_cloud_v2_dedicated_response};
// The one path outside "/v5/devices/": the capture report lives under "/v5/video/".
const CloudV2Spec kCloudV2ShengwangVideoReportCaptureStatus{"video/reportCaptureStatus", "POST",
                                                            "/v5/video/reportCaptureStatus",
                                                            &shape_cloud_v2_dedicated_response};
const CloudV2Spec kCloudV2ShengwangFileTransferReportStatus{"fileTransfer/reportTransferStatus", "POST",
                                                            "/v5/devices/fileTransfer/reportTransferStatus",
                                                            &shape_cloud_v2_dedicated_response};

namespace {

// Null, arrays or scalars are treated as an empty object so the finds below simply miss; the empty
// value is static so the returned reference stays valid.
const json& as_object(const json& params) {
    static const json empty = json::object();
    return params.is_object() ? params : empty;
}

// The member when it is of the kind the cloud expects, else that kind's empty value.
json object_member(const json& p, const char* key) {
    const auto it = p.find(key);
    return it != p.end() && it->is_object() ? *it : json::object();
}

// For a property read, "fields" must be an array; a missing member, a string or an object becomes
// [].
json array_member(const json& p, const char* key) {
    const auto it = p.find(key);
    return it != p.end() && it->is_array() ? *it : json::array();
}

// The slicer's module goes into the request line: bytes a request target
// cannot carry (controls, space, DEL, non-ASCII) would end the line early
// and let the text add headers of its own, and "?" or "#" would end the
// path. Those are percent-encoded; every other character stays as sent.
std::string module_for_path(const std::string& module) {
    // A space becomes "%20" and "a b?" becomes "a%20b%3F"; a multi-byte UTF-8 character is encoded
    // byte by byte.
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(module.size());
    for (const char c : module) {
        // The cast to unsigned makes bytes of 0x80 and up compare above 0x7F instead of as
        // negative chars.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '#') {
            out += '%';
            // High nibble first, then low: '#' (0x23) becomes "%23".
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// The spec's address is stored, and the module is encoded before it is substituted, so the raw
// slicer text never reaches the path.
CloudV2Request module_request(const CloudV2Spec& spec, const json& p, json body) {
    return CloudV2Request{
        &spec, expand_cloud_v2_path(spec.path_template, module_for_path(json_get_string(p, "module", ""))),
        std::move(body)};
}

// printer_id is set after stripping, so it overwrites any printer_id the slicer sent; the located
// device's id always wins.
CloudV2Request dedicated_request(const CloudV2Spec& spec, const json& params, std::int64_t printer_id) {
    json body = strip_ipc_transport_fields(params);
    body["printer_id"] = printer_id;
    return CloudV2Request{&spec, spec.path_template, std::move(body)};
}

// Keys missing from the source are left out of the target, not written as null.
void copy_members(const json& from, json& to, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (const auto it = from.find(key); it != from.end()) to[key] = *it;
    }
}

}  // namespace

// The body always has printer_id, identifier ("" when absent) and a params object ({} when the
// slicer's is not an object).
CloudV2Request make_cloud_v2_request_service_call(const json& params, std::int64_t printer_id) {
    const json& p = as_object(params);
    return module_request(kCloudV2ServiceCall, p,
                          json{{"printer_id", printer_id},
                               {"identifier", json_get_string(p, "identifier", "")},
                               {"params", object_member(p, "params")}});
}

// The slicer's "params" object is sent under "data".
CloudV2Request make_cloud_v2_request_property_set(const json& params, std::int64_t printer_id) {
    const json& p = as_object(params);
    return module_request(kCloudV2PropertySet, p, json{{"printer_id", printer_id}, {"data", object_member(p, "params")}});
}

// The slicer's "fields" array is sent under "data".
CloudV2Request make_cloud_v2_request_property_read(const json& params, std::int64_t printer_id) {
    const json& p = as_object(params);
    return module_request(kCloudV2PropertyRead, p, json{{"printer_id", printer_id}, {"data", array_member(p, "fields")}});
}

CloudV2Request make_cloud_v2_request_print_local_start(const json& params, std::int64_t printer_id) {
    return dedicated_request(kCloudV2PrintLocalStart, params, printer_id);
}

CloudV2Request make_cloud_v2_request_print_slice_start(const json& params, std::int64_t printer_id) {
    return dedicated_request(kCloudV2PrintSliceStart, params, printer_id);
}

CloudV2Request make_cloud_v2_request_print_start(const json& params, std::int64_t printer_id) {
    return dedicated_request(kCloudV2PrintStart, params, printer_id);
}

CloudV2Request make_cloud_v2_request_print_stop(const json& params, std::int64_t printer_id) {
    return dedicated_request(kCloudV2PrintStop, params, printer_id);
}

CloudV2Request make_cloud_v2_request_shengwang_file_transfer_start(const json& params, std::int64_t printer_id) {
    return dedicated_request(kCloudV2ShengwangFileTransferStart, params, printer_id);
}

CloudV2Request make_cloud_v2_request_shengwang_video_start_capture(const json& params, std::int64_t printer_id) {
    return dedicated_request(kCloudV2ShengwangVideoStartCapture, params, printer_id);
}

CloudV2Request make_cloud_v2_request_shengwang_video_report_capture_status(const json& params,
                                                                          std::int64_t printer_id) {
    return dedicated_request(kCloudV2ShengwangVideoReportCaptureStatus, params, printer_id);
}

CloudV2Request make_cloud_v2_request_shengwang_file_transfer_report_status(const json& params,
                                                                          std::int64_t printer_id) {
    return dedicated_request(kCloudV2ShengwangFileTransferReportStatus, params, printer_id);
}

// Matches the action exactly and in table order. An unknown action gives nullopt, which the
// dispatcher answers with UNKNOWN_ACTION. Params are not checked here: module builders normalise
// them, dedicated ones pass them on.
std::optional<CloudV2Request> make_cloud_v2_request(const std::string& action, const json& params,
                                                    std::int64_t printer_id) {
    using Builder = CloudV2Request (*)(const json&, std::int64_t);
    static const struct {
        const char* action;
        Builder build;
    } kBuilders[] = {
        {"service_call", &make_cloud_v2_request_service_call},
        {"property_set", &make_cloud_v2_request_property_set},
        {"property_read", &make_cloud_v2_request_property_read},
        {"print_local_start", &make_cloud_v2_request_print_local_start},
        {"print_slice_start", &make_cloud_v2_request_print_slice_start},
        {"print_start", &make_cloud_v2_request_print_start},
        {"print_stop", &make_cloud_v2_request_print_stop},
        {"shengwang_file_transfer_start", &make_cloud_v2_request_shengwang_file_transfer_start},
        {"shengwang_video_start_capture", &make_cloud_v2_request_shengwang_video_start_capture},
        {"shengwang_video_report_capture_status", &make_cloud_v2_request_shengwang_video_report_capture_status},
        {"shengwang_file_transfer_report_status", &make_cloud_v2_request_shengwang_file_transfer_report_status},
    };
    for (const auto& row : kBuilders) {
        if (action == row.action) return row.build(params, printer_id);
    }
    return std::nullopt;
}

// A null template gives an empty path; replace_all substitutes every "{module}" occurrence.
std::string expand_cloud_v2_path(const char* path_template, const std::string& module) {
    if (path_template == nullptr) return {};
    std::string path = path_template;
    detail::replace_all(path, "{module}", module);
    return path;
}

// When "data" is an object holding any of code, msg or params, all three are taken from it alone.
// {"code":1,"data":{"params":{}}} shapes to {"params":{}}, with the outer code not copied.
json shape_cloud_v2_service_call_response(const json& body) {
    json out = json::object();
    if (!body.is_object()) return out;
    const json* source = &body;
    if (const auto data = body.find("data"); data != body.end() && data->is_object() &&
                                             (data->contains("code") || data->contains("msg") ||
                                              data->contains("params")))
        source = &*data;
    copy_members(*source, out, {"code", "msg", "params"});
    return out;
}

// Top-level code, msg and data are kept exactly as the cloud sent them, so the reply's data
// reaches the slicer whole.
json shape_cloud_v2_dedicated_response(const json& body) {
    json out = json::object();
    if (body.is_object()) copy_members(body, out, {"code", "msg", "data"});
    return out;
}

}  // namespace BrenvikDaemon
