/*
 * Turns a slicer command, named by an action string and a params object, into either a LAN
 * downlink (topic spec plus v1 envelope) or a cloud send-order request (HTTP spec, order id and
 * body). Both builders pick a v1 (type, action) through the remap functions, reshape the params
 * with the transforms, then wrap the result; the cloud side also needs an order id from the table
 * and yields nothing without one. Results point at the namespace-scope spec constants, which live
 * for the whole program.
 */
#include "device/v1_requests.hpp"

#include "device/command_helpers.hpp"
#include "device/v1_envelopes.hpp"
#include "ipc/json_util.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

// Op, HTTP method, path and content type; every cloud request built here points at this one spec.
const CloudV1Spec kCloudV1SendOrder{"service/call", "POST", "/work/operation/sendOrder", "application/json"};

// The three LAN specs differ only in op; all share the same downlink and report templates, whose
// placeholders expand_lan_v1_topic fills in.
const LanV1Spec kLanV1ServiceCall{"service/call", "brenvik/brenvikCloud/v1/pcf/printer/{model}/{device}/{module}",
                                  "brenvik/brenvikCloud/v1/printer/pcf/{model}/{device}/{module}/report"};
const LanV1Spec kLanV1PropertySet{"property/set", "brenvik/brenvikCloud/v1/pcf/printer/{model}/{device}/{module}",
                                  "brenvik/brenvikCloud/v1/printer/pcf/{model}/{device}/{module}/report"};
const LanV1Spec kLanV1PropertyRead{"property/read",
                                   "brenvik/brenvikCloud/v1/pcf/printer/{model}/{device}/{module}",
                                   "brenvik/brenvikCloud/v1/printer/pcf/{model}/{device}/{module}/report"};

std::optional<LanV1Downlink> make_lan_v1_downlink(const std::string& action, const json& params,
                                                  const std::string& msgid, std::int64_t timestamp) {
    // Params that are not an object are treated as {}, so module reads as "" and no remap matches,
    // giving nothing for the three generic actions.
    const json p = params.is_object() ? params : json::object();
    const std::string module = json_get_string(p, "module", "");
    if (action == "service_call") {
        const auto id = remap_v1_service_call(module, json_get_string(p, "identifier", ""));
        if (!id) return std::nullopt;
        const json data = transform_v1_service_data(*id, member_or(p, "params", json::object()));
        // The raw envelope keeps whatever the transform returns, so the array built for an ota
        // update stays an array in "data".
        return LanV1Downlink{&kLanV1ServiceCall, make_v1_envelope_raw_data(id->type, id->action, data, msgid, timestamp)};
    }
    if (action == "property_set") {
        const auto id = remap_v1_property_set(module);
        if (!id) return std::nullopt;
        const json data = transform_v1_property_set_data(*id, module, member_or(p, "params", json::object()));
        // Here a non-object result, such as the unchanged data the fan transform can hand back, is
        // replaced by {}.
        return LanV1Downlink{&kLanV1PropertySet, make_v1_envelope(id->type, id->action, data, msgid, timestamp)};
    }
    if (action == "property_read") {
        const auto id = remap_v1_property_read(module);
        if (!id) return std::nullopt;
        // Raw again, so the null returned for modules read without a field list stays null instead
        // of becoming {}.
        return LanV1Downlink{&kLanV1PropertyRead, make_v1_envelope_raw_data(id->type, id->action,
                                                                            v1_property_read_data(module, p),
                                                                            msgid, timestamp)};
    }
    if (is_print_start(action)) {
        json data = strip_ipc_transport_fields(p);
        normalize_v1_print_start(data);
        return LanV1Downlink{&kLanV1ServiceCall, make_v1_envelope("print", "start", data, msgid, timestamp)};
    }
    if (action == "print_stop") {
        // Reuses the stop transform, so "task_id" is renamed "taskid" and a missing one becomes
        // "-1".
        const json data = transform_v1_service_data({"print", "stop"}, strip_ipc_transport_fields(p));
        return LanV1Downlink{&kLanV1ServiceCall, make_v1_envelope("print", "stop", data, msgid, timestamp)};
    }
    return std::nullopt;
}

std::optional<CloudV1Request> build_cloud_v1_request(const V1Identifier& id, const json& data,
                                                     std::int64_t printer_id, const std::string&, std::int64_t) {
    const auto order = resolve_v1_order_id(id.type, id.action);
    if (!order) return std::nullopt;
    return CloudV1Request{&kCloudV1SendOrder, *order, make_cloud_v1_send_order_body(*order, printer_id, data)};
}

std::optional<CloudV1Request> make_cloud_v1_request(const std::string& action, const json& params,
                                                    std::int64_t printer_id, const std::string& msgid,
                                                    std::int64_t timestamp) {
    const json p = params.is_object() ? params : json::object();
    const std::string module = json_get_string(p, "module", "");
    if (action == "service_call") {
        const auto id = remap_v1_service_call(module, json_get_string(p, "identifier", ""));
        if (!id) return std::nullopt;
        json data = transform_v1_service_data(*id, member_or(p, "params", json::object()));
        // Non-object data becomes {}, except the array an ota update produces; that array reaches
        // the body unchanged as "data", since the send-order builder lifts members only from
        // objects.
        if (!data.is_object() && !(data.is_array() && id->type == "ota")) data = json::object();
        return build_cloud_v1_request(*id, data, printer_id, msgid, timestamp);
    }
    if (action == "property_set") {
        const auto id = remap_v1_property_set(module);
        if (!id) return std::nullopt;
        return build_cloud_v1_request(*id,
                                      transform_v1_property_set_data(*id, module, member_or(p, "params", json::object())),
                                      printer_id, msgid, timestamp);
    }
    if (action == "property_read") {
        const auto id = remap_v1_property_read(module);
        if (!id) return std::nullopt;
        // The cloud gets the whole v1 envelope as its data; none of its members is a lifted key,
        // so the body ends up {order_id, printer_id, data: {type, action, timestamp, msgid,
        // data}}.
        const json envelope =
            make_v1_envelope_raw_data(id->type, id->action, v1_property_read_data(module, p), msgid, timestamp);
        return build_cloud_v1_request(*id, envelope, printer_id, msgid, timestamp);
    }
    if (is_print_start(action)) {
        json data = strip_ipc_transport_fields(p);
        // Unlike the LAN path, only the dry mode inside an object "task_settings" is normalized;
        // file type, task id and feature defaults are left as sent.
        if (auto it = data.find("task_settings"); it != data.end() && it->is_object()) normalize_dry_mode_to_v1(*it);
        return build_cloud_v1_request({"print", "start"}, data, printer_id, msgid, timestamp);
    }
    if (action == "print_stop") {
        // Not the table's ("print", "stop") entry: that one serves the stopPrint service call.
        constexpr std::int32_t kPrintStopOrder = 44;
        // The body still lifts task ids into "project_id", but the stop transform is skipped, so
        // no "taskid" default is added.
        return CloudV1Request{&kCloudV1SendOrder, kPrintStopOrder,
                              make_cloud_v1_send_order_body(kPrintStopOrder, printer_id, strip_ipc_transport_fields(p))};
    }
    // These two actions go straight to a fixed table pair, with the params only stripped of
    // transport fields.
    if (action == "shengwang_file_transfer_start")
        return build_cloud_v1_request({"fileTransfer", "startTransfer"}, strip_ipc_transport_fields(p), printer_id,
                                      msgid, timestamp);
    if (action == "shengwang_video_start_capture")
        return build_cloud_v1_request({"video", "startCapture"}, strip_ipc_transport_fields(p), printer_id, msgid,
                                      timestamp);
    return std::nullopt;
}

std::string expand_lan_v1_topic(const char* topic_template, const std::string& model_id,
                                const std::string& device_id, const std::string& module) {
    if (!topic_template) return {};
    std::string topic = topic_template;
    detail::replace_all(topic, "{model}", model_id);
    detail::replace_all(topic, "{device}", device_id);
    detail::replace_all(topic, "{module}", module);
    return topic;
}

}  // namespace BrenvikDaemon
