// Cloud printers of protocol v1: every command becomes one send-order call,
// signed with the credentials of the account the requesting session is bound
// to. The cloud's acceptance answers the slicer; the printer's own answer
// arrives later as a v1 report on the account's cloud MQTT session.

#include <charconv>
#include <optional>

#include <boost/log/trivial.hpp>

#include "device/command_helpers.hpp"
#include "device/device_service.hpp"
#include "device/v1_requests.hpp"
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

constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

// The fields of a video channel that the start-capture reply hands on.
constexpr const char* kShengwangReplyFields[] = {"rtc_token",     "appid",          "channel",
                                                 "uid",           "event_id",       "encryption_key",
                                                 "encryption_kdf_salt", "encryption_mode"};

// A paging member of a file-list call: a number cut to an integer, a boolean
// as 1 or 0, anything else 0.
int paging_member(const json& params, const char* key) {
    const auto inner = params.find("params");
    if (inner == params.end() || !inner->is_object()) return 0;
    const auto it = inner->find(key);
    if (it == inner->end()) return 0;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return it->is_number() ? detail::json_number_to<int>(*it) : 0;
}

// The envelope's "code" when it is an integer or a text holding one.
std::optional<std::int64_t> envelope_code(const json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find("code");
    if (it == body.end()) return std::nullopt;
    if (it->is_number_integer() || it->is_number_unsigned()) return detail::json_number_to<std::int64_t>(*it);
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
    }
    return std::nullopt;
}

}  // namespace

void DeviceService::dispatch_v1_cloud(const dc::LocatedDevice& device, const DeviceRequest& request,
                                      const std::shared_ptr<ClientSession>& session, IPCMessage&& message) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    const std::string id = log_text(device_id);
    const std::string user_id = session ? session->user_id : std::string();

    const auto found = cloud_command_auth(device, request, session, message, "v1_cloud");
    if (!found) return;
    const dc::UserAuth& auth = *found;

    const json& p = request.params;
    const std::string call_module = json_get_string(p, "module", "");
    const std::string identifier = json_get_string(p, "identifier", "");
    if (action == "service_call" && call_module == "file" &&
        (identifier == "listLocal" || identifier == "listUdisk" || identifier == "listVideo")) {
        // The printer's list arrives on the cloud session, which cuts it to this page.
        const int page_num = paging_member(p, "page_num");
        const int page_size = paging_member(p, "page_size");
        if (data_center.record_v1_file_list_request)
            data_center.record_v1_file_list_request(device_id, page_num, page_size);
        BOOST_LOG_TRIVIAL(info) << "device_service: [filelist-5291] v1_cloud tagged paging device=" << id
                                << " identifier=" << identifier << " page_num=" << page_num
                                << " page_size=" << page_size << " params=" << dump_for_log(p);
    }

    std::optional<CloudV1Request> order;
    try {
        order = make_cloud_v1_request(action, p, device.printer_id, request.msg_id, wall_clock_ms());
    } catch (const json::exception& e) {
        // A member the v1 layout needs as a number or a text came as another kind.
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_cloud " << action << " dropped, device=" << id
                                   << ": invalid parameter type: " << e.what();
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     std::string("invalid parameter type: ") + e.what()));
        return;
    }
    if (!order) {
        BOOST_LOG_TRIVIAL(error) << "device_service: v1_cloud dropped, device=" << id << " op=" << action
                                 << ": no cloud V1 request mapping";
        send_to_session(session, make_error_response(message, ErrorCode::UNKNOWN_ACTION,
                                                     "no cloud V1 request mapping for action " + action));
        return;
    }

    // Print start and the peripheral query are the two orders the cloud takes as a form.
    const bool form = order->order_id == 1 || order->order_id == 1231;
    HttpRequest http_request;
    http_request.method = order->spec->method;
    http_request.url = join_url(auth.base_url, order->spec->path);
    http_request.headers = to_http_headers(sign::build_signed_headers(auth, session ? session->language : ""));
    http_request.headers.erase("Content-Type");
    http_request.headers["Content-Type"] = form ? kFormContentType : order->spec->content_type;
    http_request.body = form ? form_encode(order->body) : dump_wire(order->body);
    http_request.max_retries = 0;

    BOOST_LOG_TRIVIAL(info) << "device_service: v1_cloud " << action << " device=" << id
                            << " user=" << log_text(user_id) << " path=" << order->spec->path
                            << " order_id=" << order->order_id << " printer_id=" << device.printer_id
                            << " form=" << http_request.body.size() << "B";
    BOOST_LOG_TRIVIAL(info) << "v1_cloud request body=" << dump_for_log(order->body);
    BOOST_LOG_TRIVIAL(info) << "v1_cloud request url=" << log_text(redact_url_for_log(http_request.url));

    const bool skip_query = action == "service_call" && call_module == "print" && identifier == "getSkipObjects";
    http.async_request(std::move(http_request),
                       [this, weak = std::weak_ptr<ClientSession>(session), message = std::move(message), request,
                        order_id = order->order_id, skip_query](HttpResponse response) {
                           on_v1_cloud_reply(weak, message, request, order_id, skip_query, std::move(response));
                       });
    apply_sent_bookkeeping(device, request, session);
}

void DeviceService::on_v1_cloud_reply(const std::weak_ptr<ClientSession>& weak, const IPCMessage& message,
                                      const DeviceRequest& request, std::int32_t order_id, bool skip_query,
                                      HttpResponse&& response) {
    const std::string& action = request.action;
    const std::string id = log_text(request.device_id);
    const char* path = kCloudV1SendOrder.path;
    const auto session = weak.lock();
    if (!session) {
        BOOST_LOG_TRIVIAL(info) << "device_service: v1_cloud " << action << " reply dropped, device=" << id
                                << " order_id=" << order_id << " path=" << path << ": session closed";
        return;
    }
    if (!response.error.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_cloud " << action << " transport failed, device=" << id
                                   << " order_id=" << order_id << " error=" << log_text(response.error);
        send_to_session(session, make_error_response(message, ErrorCode::INTERNAL_ERROR,
                                                     "cloud V1 transport failed: " + response.error));
        return;
    }
    if (response.status < 200 || response.status > 299) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_cloud " << action << " http status=" << response.status
                                   << " device=" << id << " order_id=" << order_id;
        send_to_session(session, make_error_response(message, ErrorCode::INTERNAL_ERROR,
                                                     "cloud V1 http " + std::to_string(response.status)));
        return;
    }

    json result{{"transport_ok", true}, {"msg_id", request.msg_id}};
    const json body = parse_peer_json(response.body);
    const json data = json_get_object(body, "data");
    if (action == "shengwang_video_start_capture") {
        // The reply carries the credentials of the video channel.
        const json sw = json_get_object(data, "shengwang");
        json out;
        if (const auto it = data.find("msgid"); it != data.end()) out["msg_id"] = *it;
        for (const char* key : kShengwangReplyFields) {
            if (const auto it = sw.find(key); it != sw.end()) out[key] = *it;
        }
        if (const auto it = sw.find("client_uid"); it != sw.end()) out["app_uid"] = *it;
        result["data"] = std::move(out);
    }
    // The cloud's verdict on the order goes to the slicer with every answer:
    // a refusal must not read as success.
    if (body.is_object()) {
        for (const char* key : {"code", "msg"}) {
            if (const auto it = body.find(key); it != body.end()) result[key] = *it;
        }
    }
    const auto code = envelope_code(body);
    const bool refused = code && *code != 1;
    if (refused) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_cloud " << action << " refused, device=" << id
                                   << " order_id=" << order_id << " code=" << *code
                                   << " msg=" << log_text(json_get_string(body, "msg", ""));
    }
    BOOST_LOG_TRIVIAL(info) << "device_service: v1_cloud " << action << " replied, device=" << id
                            << " order_id=" << order_id << " path=" << path << " status=" << response.status;
    // A refused query never reaches the printer: nothing will report, so it
    // is answered now instead of waiting out the expiry.
    if (skip_query && !refused) {
        register_skip_query_pending(request.device_id, session, message, request.msg_id);
        return;
    }
    send_to_session(session, make_response(message, std::move(result)));
}

}  // namespace BrenvikDaemon
