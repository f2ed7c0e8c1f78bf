// Device commands for v2 printers reached through the cloud: one signed REST
// call per command, sent with the credentials of the account the requesting
// session is bound to, never the device owner's. The printer's resulting
// status arrives on the account's cloud MQTT session, not here; only the
// extruder-info read writes its reply into the shadow directly.

#include <boost/log/trivial.hpp>

#include "device/cloud_v2_requests.hpp"
#include "device/command_helpers.hpp"
#include "device/device_service.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "net/signing.hpp"
#include "net/url_helpers.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

namespace {

// A reply body as a log line may repeat it: JSON with its credential-like
// members masked, anything else as the peer's text.
std::string reply_for_log(const std::string& body) {
    const json parsed = parse_peer_json(body);
    return parsed.is_discarded() ? log_text(body) : dump_for_log(parsed);
}

// Text as it is, a number as its compact JSON text; empty for anything else.
std::string msg_id_text(const json& object) {
    if (!object.is_object()) return {};
    const auto it = object.find("msg_id");
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

// The cloud's message id: the reply data's, else the body's own.
std::string cloud_msg_id(const json& body, const json& data) {
    std::string id = msg_id_text(data);
    if (id.empty()) id = msg_id_text(body);
    return id;
}

}  // namespace

void DeviceService::dispatch_v2_cloud(const dc::LocatedDevice& device, const DeviceRequest& request,
                                      const std::shared_ptr<ClientSession>& session, IPCMessage&& message) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    const std::string id = log_text(device_id);
    const std::string user_id = session ? session->user_id : std::string();
    const auto found = cloud_command_auth(device, request, session, message, "v2_cloud");
    if (!found) return;
    const dc::UserAuth& auth = *found;
    const bool extrude_read = action == "service_call" && json_get_string(request.params, "module", "") == "axis" &&
                              json_get_string(request.params, "identifier", "") == "getExtrudeInfo";
    auto cloud = make_cloud_v2_request(action, request.params, device.printer_id);
    if (!cloud) {
        BOOST_LOG_TRIVIAL(error) << "device_service: v2_cloud dropped, device=" << id << " op=" << action
                                 << ": no cloud request mapping";
        send_to_session(session, make_error_response(message, ErrorCode::UNKNOWN_ACTION,
                                                     "no cloud request mapping for action " + action));
        return;
    }

    HttpRequest http_request;
    http_request.method = cloud->spec->method;
    http_request.url = join_url(auth.base_url, cloud->path);
    http_request.headers = to_http_headers(sign::build_signed_headers(auth, session ? session->language : ""));
    // One header whatever the case of a name already there.
    http_request.headers["Content-Type"] = "application/json";
    http_request.body = dump_wire(cloud->body);

    BOOST_LOG_TRIVIAL(info) << "device_service: v2_cloud " << action << " device=" << id
                            << " user=" << log_text(user_id) << " path=" << log_text(cloud->path)
                            << " printer_id=" << device.printer_id;
    BOOST_LOG_TRIVIAL(info) << "v2_cloud request body=" << dump_for_log(cloud->body);
    BOOST_LOG_TRIVIAL(info) << "v2_cloud request url=" << log_text(redact_url_for_log(http_request.url));

    CloudV2Reply context{session, std::move(message), device_id, action, cloud->path, cloud->spec->shape, extrude_read,
                         user_id};
    http.async_request(std::move(http_request), [this, context = std::move(context)](HttpResponse response) {
        on_v2_cloud_reply(context, response);
    });
    apply_sent_bookkeeping(device, request, session);
}

void DeviceService::on_v2_cloud_reply(const CloudV2Reply& context, const HttpResponse& response) {
    const std::string& action = context.action;
    const std::string id = log_text(context.device_id);
    const std::string path = log_text(context.path);
    const auto session = context.session.lock();
    if (!session) {
        BOOST_LOG_TRIVIAL(info) << "device_service: v2_cloud " << action << " reply dropped, device=" << id
                                << " path=" << path << ": session closed";
        return;
    }
    if (!response.error.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v2_cloud " << action << " transport failed, device=" << id
                                   << " path=" << path << " error=" << log_text(response.error)
                                   << " body=" << reply_for_log(response.body);
        send_to_session(session, make_error_response(context.message, ErrorCode::INTERNAL_ERROR,
                                                     "cloud transport failed: " + response.error));
        return;
    }
    if (response.status < 200 || response.status > 299) {
        // A 401 too: this road reports no authentication failure to the account.
        BOOST_LOG_TRIVIAL(warning) << "device_service: v2_cloud " << action << " http status=" << response.status
                                   << " device=" << id << " path=" << path
                                   << " body=" << reply_for_log(response.body);
        send_to_session(session, make_error_response(context.message, ErrorCode::INTERNAL_ERROR,
                                                     "cloud http " + std::to_string(response.status)));
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "device_service: v2_cloud " << action << " http status=" << response.status
                            << " device=" << id << " path=" << path << " body=" << reply_for_log(response.body);

    json body = parse_peer_json(response.body);
    if (body.is_discarded()) body = nullptr;
    json data = json::object();
    if (body.is_object()) {
        if (const auto it = body.find("data"); it != body.end() && it->is_object()) data = *it;
    }
    const std::string msg_id = cloud_msg_id(body, data);
    json result{{"transport_ok", true}, {"msg_id", msg_id}};
    if (context.shape) {
        const json shaped = context.shape(body);
        if (shaped.is_object()) {
            for (const auto& [key, value] : shaped.items()) result[key] = value;
        }
    }
    std::int32_t outer_code = 0;
    if (body.is_object()) {
        const auto it = body.find("code");
        if (it != body.end() && (it->is_number_integer() || it->is_number_unsigned()))
            outer_code = detail::json_number_to<std::int32_t>(*it);
    }
    if (outer_code != 1) {
        // Only logged: the slicer reads the cloud's code from the answer.
        BOOST_LOG_TRIVIAL(warning) << "device_service: v2_cloud " << action << " business failure, device=" << id
                                   << " path=" << path << " outer_code=" << outer_code
                                   << " msg=" << log_text(json_get_string(body, "msg", ""));
    }
    BOOST_LOG_TRIVIAL(info) << "device_service: v2_cloud " << action << " replied, device=" << id
                            << " path=" << path << " outer_code=" << outer_code << " msg_id=" << log_text(msg_id);
    if (context.extrude_read && data_center.apply_v2_read_result) {
        const auto params = data.find("params");
        // Before the answer: the shadow event for the device precedes the response.
        if (params != data.end() && params->is_object())
            data_center.apply_v2_read_result(context.user_id, context.device_id, dc::BizSource::Cloud,
                                             json{{"params", *params}}, dc::V2ReadKind::OneModule, "axis");
    }
    send_to_session(session, make_response(context.message, std::move(result)));
}

}  // namespace BrenvikDaemon
