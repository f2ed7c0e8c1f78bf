#include "device/device_service.hpp"

#include <charconv>

#include <boost/log/trivial.hpp>

#include "daemon/ipc_server.hpp"
#include "device/command_helpers.hpp"
#include "device/lan_v2_downlink.hpp"
#include "device/v1_requests.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "lan/device_lease.hpp"
#include "net/signing.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

const char* const kDeviceCommandActions[14] = {"service_call",
                                               "property_set",
                                               "property_read",
                                               "print_local_start",
                                               "print_slice_start",
                                               "print_start",
                                               "print_stop",
                                               "shengwang_file_transfer_start",
                                               "shengwang_video_start_capture",
                                               "shengwang_video_report_capture_status",
                                               "shengwang_file_transfer_report_status",
                                               "lan_video_start_capture",
                                               "lan_video_stop_capture",
                                               "lan_upload_file"};

namespace {

std::string dump_wire(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

dc::BizSource source_of(const dc::LocatedDevice& device) {
    return device.source == "cloud" ? dc::BizSource::Cloud : dc::BizSource::Lan;
}

// A task named by a number, or by a non-empty string other than "-1".
bool names_task(const json& target) {
    for (const char* key : {"task_id", "taskid"}) {
        const auto it = target.find(key);
        if (it == target.end()) continue;
        if (it->is_number()) return true;
        if (it->is_string() && !it->get<std::string>().empty() && it->get<std::string>() != "-1") return true;
    }
    return false;
}

// The printer's "code": absent is 0, a number counts (a fraction cut off),
// and so does a text holding a decimal integer. Anything else (a word, a
// boolean, null) is no verdict at all, and must not read as success.
bool read_v1_reply_code(const json& body, std::int64_t& code) {
    code = 0;
    if (!body.is_object()) return true;
    const auto it = body.find("code");
    if (it == body.end()) return true;
    if (it->is_number()) {
        code = detail::json_number_to<std::int64_t>(*it);
        return true;
    }
    if (!it->is_string()) return false;
    const std::string& text = it->get_ref<const std::string&>();
    const char* const end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, code);
    if (ec == std::errc() && stop == end && !text.empty()) return true;
    code = 0;
    return false;
}

}  // namespace

void send_to_session(const std::shared_ptr<ClientSession>& session, const IPCMessage& message) {
    if (session && session->transport) session->transport->async_send(message);
}

DeviceService::DeviceService(boost::asio::io_context& io, DeviceDataCenter data_center, DeviceArbitrator& arbiter,
                             LanManagerDaemon* lan, EventDispatcher& dispatcher, DeviceTimings timings,
                             HttpClientSettings http_settings)
    : io(io), data_center(std::move(data_center)), arbiter(arbiter), http(io, std::move(http_settings)), lan(lan),
      dispatcher(dispatcher), timings(timings) {
    (void)this->arbiter;
}

void DeviceService::register_actions(IPCServer& server) {
    for (const char* action : kDeviceCommandActions) {
        server.register_action(action, [this, name = std::string(action)](
                                           const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
            handle_device_command(session, std::move(request), name);
        });
    }
}

bool DeviceService::require_string_field(const std::shared_ptr<ClientSession>& session, const IPCMessage& request,
                                         const char* field, std::string& out) {
    out = json_get_string(request.payload, field, "");
    if (!out.empty()) return true;
    BOOST_LOG_TRIVIAL(error) << field << " required";
    send_to_session(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, std::string(field) + " required"));
    return false;
}

bool DeviceService::require_located_device(const std::string& device_id, const std::shared_ptr<ClientSession>& session,
                                           const IPCMessage& request, dc::LocatedDevice& out) {
    out = data_center.locate_device ? data_center.locate_device(device_id) : dc::LocatedDevice{};
    if (!out.found) {
        send_to_session(session, make_error_response(request, ErrorCode::DEVICE_UNAVAILABLE, "device not in shadow"));
        return false;
    }
    if (out.protocol.empty()) {
        BOOST_LOG_TRIVIAL(error) << "protocol unknown, device=" << log_text(device_id);
        send_to_session(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, "protocol unknown"));
        return false;
    }
    return true;
}

void DeviceService::handle_device_command(const std::shared_ptr<ClientSession>& session, IPCMessage&& request,
                                          const std::string& action) {
    BOOST_LOG_TRIVIAL(info) << "handle device command: " << dump_for_log(request.payload);
    std::string device_id;
    if (!require_string_field(session, request, "device_id", device_id)) return;
    std::string ignored;
    if (action == "service_call") {
        if (!require_string_field(session, request, "module", ignored)) return;
        if (!require_string_field(session, request, "identifier", ignored)) return;
    } else if (action == "property_set" || action == "property_read") {
        if (!require_string_field(session, request, "module", ignored)) return;
    } else if (action == "lan_upload_file") {
        if (!require_string_field(session, request, "file_path", ignored)) return;
    }
    dc::LocatedDevice device;
    if (!require_located_device(device_id, session, request, device)) return;

    DeviceRequest command{device_id, "daemon-" + std::to_string(++request_counter), action, request.payload};
    BOOST_LOG_TRIVIAL(info) << "device_service: " << action << " device=" << log_text(device_id)
                            << " msgId=" << command.msg_id << " protocol=" << log_text(device.protocol)
                            << " source=" << log_text(device.source) << " params=" << dump_for_log(command.params);
    fill_task_id(device, command);
    dispatch(device, command, session, std::move(request));
}

// A stop, pause or resume that names no task takes the shadow's current one.
void DeviceService::fill_task_id(const dc::LocatedDevice& device, DeviceRequest& request) {
    const std::string module = json_get_string(request.params, "module", "");
    const std::string identifier = json_get_string(request.params, "identifier", "");
    const bool stop = request.action == "print_stop";
    const bool call = request.action == "service_call" && module == "print" &&
                      (identifier == "stopPrint" || identifier == "pausePrint" || identifier == "resumePrint");
    if (!stop && !call) return;
    if (!device.shadow) return;
    const std::string& task_id = device.shadow->print.task_id;
    if (task_id.empty() || task_id == "-1") return;
    json* target = &request.params;
    if (call) {
        auto it = request.params.find("params");
        if (it == request.params.end()) {
            request.params["params"] = json::object();
            it = request.params.find("params");
        }
        if (!it->is_object()) return;
        target = &*it;
    }
    if (!names_task(*target)) (*target)["task_id"] = task_id;
}

void DeviceService::apply_sent_bookkeeping(const dc::LocatedDevice& device, const DeviceRequest& request,
                                           const std::shared_ptr<ClientSession>& session) {
    const dc::BizSource source = source_of(device);
    const std::string module = json_get_string(request.params, "module", "");
    const std::string identifier = json_get_string(request.params, "identifier", "");
    if (is_print_start(request.action)) {
        if (device.source == "cloud" && device.printer_id > 0 && data_center.fetch_printer_home)
            data_center.fetch_printer_home(device.user_id, request.device_id, session ? session->language : "");
        std::string task_id = json_get_string(request.params, "task_id", "");
        if (task_id.empty()) task_id = json_get_string(request.params, "taskid", "");
        if (data_center.reset_print_on_start_command)
            data_center.reset_print_on_start_command(device.user_id, request.device_id, source, task_id);
    } else if (request.action == "print_stop" ||
               (request.action == "service_call" && module == "print" && identifier == "stopPrint")) {
        if (data_center.mark_print_stopped_on_command)
            data_center.mark_print_stopped_on_command(device.user_id, request.device_id, source);
    } else if (request.action == "service_call" && module == "axis" &&
               (identifier == "move" || identifier == "moveToCoordinates")) {
        if (data_center.mark_axis_moving_on_command)
            data_center.mark_axis_moving_on_command(device.user_id, request.device_id, source);
    }
}

std::optional<dc::UserAuth> DeviceService::cloud_command_auth(const dc::LocatedDevice& device,
                                                            const DeviceRequest& request,
                                                            const std::shared_ptr<ClientSession>& session,
                                                            const IPCMessage& message, const char* road) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    const std::string id = log_text(device_id);
    const std::string user_id = session ? session->user_id : std::string();
    if (device.printer_id < 1) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: " << road << " " << action << " dropped, device=" << id
                                   << ": shadow has no cloud printer_id";
        send_to_session(session, make_error_response(message, ErrorCode::DEVICE_UNAVAILABLE,
                                                     "device " + device_id + " has no cloud printer_id"));
        return std::nullopt;
    }
    // The session's own account, never the owner's: a session that has not
    // logged in cannot command cloud printers.
    const dc::UserAuth* found = data_center.user_auth ? data_center.user_auth(user_id) : nullptr;
    if (!found || found->base_url.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: " << road << " " << action << " dropped, device=" << id
                                   << " user=" << log_text(user_id) << ": user auth not available";
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "user auth not available for device " + device_id));
        return std::nullopt;
    }
    if (!device.user_id.empty() && device.user_id != user_id) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: " << road << " " << action << " dropped, device=" << id
                                   << " user=" << log_text(user_id) << " owner=" << log_text(device.user_id)
                                   << ": device does not belong to current session";
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "device " + device_id + " does not belong to current session"));
        return std::nullopt;
    }
    // Copied at once: the data center owns the record.
    return *found;
}

void DeviceService::dispatch(const dc::LocatedDevice& device, const DeviceRequest& request,
                             const std::shared_ptr<ClientSession>& session, IPCMessage&& message) {
    const bool cloud = device.source == "cloud";
    if (request.action == "lan_video_start_capture" || request.action == "lan_video_stop_capture") {
        if (cloud) {
            send_to_session(session, make_error_response(message, ErrorCode::DEVICE_UNAVAILABLE,
                                                         "lan video actions are only available for LAN devices"));
            return;
        }
        dispatch_lan_video(device, request, session, std::move(message));
        return;
    }
    if (request.action == "lan_upload_file") {
        if (cloud) {
            send_to_session(session, make_error_response(message, ErrorCode::DEVICE_UNAVAILABLE,
                                                         "lan_upload_file is only available for LAN devices"));
            return;
        }
        dispatch_lan_upload_file(device, request, session, std::move(message));
        return;
    }
    if (cloud) {
        if (device.protocol == "v2") {
            dispatch_v2_cloud(device, request, session, std::move(message));
        } else if (request.action == "shengwang_video_report_capture_status" ||
                   request.action == "shengwang_file_transfer_report_status") {
            dispatch_v1_cloud_shengwang_report(device, request, session, std::move(message));
        } else {
            dispatch_v1_cloud(device, request, session, std::move(message));
        }
        return;
    }
    if (device.protocol == "v2") {
        dispatch_v2_lan(device, request, session, std::move(message));
    } else {
        dispatch_v1_lan(device, request, session, std::move(message));
    }
}

void DeviceService::dispatch_v2_lan(const dc::LocatedDevice& device, const DeviceRequest& request,
                                    const std::shared_ptr<ClientSession>& session, IPCMessage&& message) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    if (!lan) {
        BOOST_LOG_TRIVIAL(error) << "device_service: v2_lan " << action << " dropped, device=" << log_text(device_id)
                                 << ": lan transport unavailable";
        send_to_session(session,
                        make_error_response(message, ErrorCode::DEVICE_UNAVAILABLE, "lan transport unavailable"));
        return;
    }
    if (device.model_id.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v2_lan " << action << " dropped, device=" << log_text(device_id)
                                   << ": shadow has no model_id, cannot build the V2 downstream topic";
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "device " + device_id +
                                                         " has no model_id; cannot build the V2 downstream topic"));
        return;
    }
    const auto downlink = make_lan_v2_downlink(action, request.params, request.msg_id, wall_clock_ms());
    if (!downlink) {
        BOOST_LOG_TRIVIAL(error) << "device_service: v2_lan dropped, device=" << log_text(device_id) << " op=" << action
                                 << ": no LAN downlink mapping";
        send_to_session(session, make_error_response(message, ErrorCode::UNKNOWN_ACTION,
                                                     "no LAN downlink mapping for action " + action));
        return;
    }
    const bool extrude_read = action == "service_call" && json_get_string(request.params, "module", "") == "axis" &&
                              json_get_string(request.params, "identifier", "") == "getExtrudeInfo";
    LanManagerDaemon::DownlinkRequest down;
    down.device_id = device_id;
    down.topic = expand_lan_v2_topic(downlink->spec->down_topic, device.model_id, device_id);
    down.payload = dump_wire(downlink->body);
    down.reply_key = request.msg_id;
    down.timeout_ms = static_cast<std::int32_t>(timings.reply_timeout.count());
    BOOST_LOG_TRIVIAL(info) << "device_service: v2_lan " << action << " device=" << log_text(device_id)
                            << " topic=" << log_text(down.topic) << " msgId=" << request.msg_id;
    BOOST_LOG_TRIVIAL(info) << "v2_lan req payload=" << dump_for_log(downlink->body);
    const auto started = std::chrono::steady_clock::now();
    const ErrorCode rc = lan->send_downlink(
        std::move(down), [this, weak = std::weak_ptr<ClientSession>(session), message, request, started,
                          extrude_read](LanManagerDaemon::DownlinkReply&& reply) {
            on_v2_reply(weak, message, request, started, extrude_read, std::move(reply));
        });
    if (rc != ErrorCode::OK) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v2_lan " << action << " rejected, device=" << log_text(device_id)
                                   << " msgId=" << request.msg_id << " code=" << Brenvik::IPC::to_string(rc);
        send_to_session(session, make_error_response(message, rc, "lan downlink rejected for device " + device_id));
        return;
    }
    apply_sent_bookkeeping(device, request, session);
}

void DeviceService::on_v2_reply(const std::weak_ptr<ClientSession>& weak, const IPCMessage& message,
                                const DeviceRequest& request, std::chrono::steady_clock::time_point started,
                                bool extrude_read, LanManagerDaemon::DownlinkReply&& reply) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const std::string& action = request.action;
    const std::string id = log_text(request.device_id);
    const auto session = weak.lock();
    if (!session) {
        BOOST_LOG_TRIVIAL(info) << "device_service: v2_lan " << action << " reply dropped, device=" << id
                                << " msgId=" << request.msg_id << " elapsed=" << elapsed << "ms: session closed";
        return;
    }
    if (!reply.ok) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v2_lan " << action << " failed, device=" << id
                                   << " msgId=" << request.msg_id << " code=" << Brenvik::IPC::to_string(reply.code)
                                   << " elapsed=" << elapsed << "ms error=" << log_text(reply.message);
        send_to_session(session, make_error_response(message, reply.code, reply.message));
        return;
    }
    const json& body = reply.payload;
    json payload{{"transport_ok", true}, {"msg_id", request.msg_id}};
    if (body.is_object()) {
        for (const char* key : {"code", "msg", "params"}) {
            if (const auto it = body.find(key); it != body.end()) payload[key] = *it;
        }
    }
    std::int64_t code = 0;
    if (body.is_object()) {
        const auto it = body.find("code");
        if (it != body.end() && (it->is_number_integer() || it->is_number_unsigned()))
            code = detail::json_number_to<std::int64_t>(*it);
    }
    const bool business_ok = code == 200;
    if (!business_ok) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v2_lan " << action
                                   << " replied with business failure, device=" << id << " msgId=" << request.msg_id
                                   << " code=" << code << " msg=" << log_text(json_get_string(body, "msg", ""));
    }
    BOOST_LOG_TRIVIAL(info) << "device_service: v2_lan " << action << " replied, device=" << id
                            << " msgId=" << request.msg_id << " code=" << code << " elapsed=" << elapsed << "ms";
    if (business_ok && extrude_read && data_center.apply_v2_read_result) {
        // Before the answer: the shadow event for the device precedes the response.
        data_center.apply_v2_read_result("", request.device_id, dc::BizSource::Lan,
                                         json{{"params", json_get_object(body, "params")}}, dc::V2ReadKind::OneModule,
                                         "axis");
    }
    send_to_session(session, make_response(message, std::move(payload)));
}

void DeviceService::dispatch_v1_lan(const dc::LocatedDevice& device, const DeviceRequest& request,
                                    const std::shared_ptr<ClientSession>& session, IPCMessage&& message) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    if (!lan) {
        BOOST_LOG_TRIVIAL(error) << "device_service: v1_lan " << action << " dropped, device=" << log_text(device_id)
                                 << ": lan transport unavailable";
        send_to_session(session,
                        make_error_response(message, ErrorCode::DEVICE_UNAVAILABLE, "lan transport unavailable"));
        return;
    }
    if (device.model_id.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_lan " << action << " dropped, device=" << log_text(device_id)
                                   << ": shadow has no model_id, cannot build the V1 downstream topic";
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "device " + device_id +
                                                         " has no model_id; cannot build the V1 downstream topic"));
        return;
    }
    std::optional<LanV1Downlink> downlink;
    try {
        downlink = make_lan_v1_downlink(action, request.params, request.msg_id, wall_clock_ms());
    } catch (const json::exception& e) {
        // A member the v1 layout needs as a number or a text came as another kind.
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_lan " << action << " dropped, device=" << log_text(device_id)
                                   << ": invalid parameter type: " << e.what();
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     std::string("invalid parameter type: ") + e.what()));
        return;
    }
    if (!downlink) {
        BOOST_LOG_TRIVIAL(error) << "device_service: v1_lan dropped, device=" << log_text(device_id) << " op=" << action
                                 << ": no LAN V1 downlink mapping";
        send_to_session(session, make_error_response(message, ErrorCode::UNKNOWN_ACTION,
                                                     "no LAN V1 downlink mapping for action " + action));
        return;
    }
    const std::string module = json_get_string(downlink->body, "type", "");
    const std::string nonce = sign::gen_nonce();
    downlink->body["msgid"] = nonce;

    LanManagerDaemon::DownlinkRequest down;
    down.device_id = device_id;
    down.topic = expand_lan_v1_topic(downlink->spec->down_topic, device.model_id, device_id, module);
    down.payload = dump_wire(downlink->body);
    down.reply_key = nonce;
    down.timeout_ms = static_cast<std::int32_t>(timings.reply_timeout.count());

    const json& p = request.params;
    const std::string call_module = json_get_string(p, "module", "");
    const std::string identifier = json_get_string(p, "identifier", "");
    if (action == "service_call" && p.is_object() && call_module == "file" &&
        (identifier == "listLocal" || identifier == "listUdisk" || identifier == "listVideo")) {
        const auto inner = p.find("params");
        if (inner != p.end() && inner->is_object()) {
            const auto read = [&](const char* key) -> std::int32_t {
                const auto it = inner->find(key);
                if (it == inner->end()) return 0;
                if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
                return it->is_number() ? detail::json_number_to<std::int32_t>(*it) : 0;
            };
            down.page_num = read("page_num");
            down.page_size = read("page_size");
        }
        BOOST_LOG_TRIVIAL(info) << "device_service: [filelist-5291] v1_lan tagged paging device=" << log_text(device_id)
                                << " identifier=" << identifier << " page_num=" << down.page_num
                                << " page_size=" << down.page_size << " reply_key=" << nonce
                                << " params=" << dump_for_log(p);
    }
    BOOST_LOG_TRIVIAL(info) << "device_service: v1_lan " << action << " device=" << log_text(device_id)
                            << " topic=" << log_text(down.topic) << " msgId=" << request.msg_id
                            << " payload=" << down.payload.size() << "B";
    BOOST_LOG_TRIVIAL(info) << "v1_lan request payload: " << dump_for_log(downlink->body);
    const bool skip_query = action == "service_call" && p.is_object() && call_module == "print" &&
                            identifier == "getSkipObjects";
    const ErrorCode rc = lan->send_downlink(
        std::move(down), [this, weak = std::weak_ptr<ClientSession>(session), message, request, nonce,
                          skip_query](LanManagerDaemon::DownlinkReply&& reply) {
            on_v1_reply(weak, message, request, nonce, skip_query, std::move(reply));
        });
    if (rc != ErrorCode::OK) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_lan " << action << " rejected, device=" << log_text(device_id)
                                   << " msgId=" << request.msg_id << " code=" << Brenvik::IPC::to_string(rc);
        send_to_session(session, make_error_response(message, rc, "lan V1 downlink rejected for device " + device_id));
        return;
    }
    apply_sent_bookkeeping(device, request, session);
}

void DeviceService::on_v1_reply(const std::weak_ptr<ClientSession>& weak, const IPCMessage& message,
                                const DeviceRequest& request, const std::string& reply_key, bool skip_query,
                                LanManagerDaemon::DownlinkReply&& reply) {
    const std::string& action = request.action;
    const std::string id = log_text(request.device_id);
    const auto session = weak.lock();
    if (!session) {
        BOOST_LOG_TRIVIAL(info) << "device_service: v1_lan " << action << " reply dropped, device=" << id
                                << " msgId=" << request.msg_id << ": session closed";
        return;
    }
    if (!reply.ok) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_lan " << action << " failed, device=" << id
                                   << " msgId=" << request.msg_id << " code=" << Brenvik::IPC::to_string(reply.code)
                                   << " error=" << log_text(reply.message);
        send_to_session(session, make_error_response(message, reply.code, reply.message));
        return;
    }
    const json& body = reply.payload;
    std::int64_t v1_code = 0;
    if (!read_v1_reply_code(body, v1_code)) {
        const json& odd = body.at("code");
        const std::string error = "device " + request.device_id + " replied with a code that is not a number: " +
                                  quote_excerpt(dump_wire(odd), 64);
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_lan " << action << " failed, device=" << id
                                   << " msgId=" << request.msg_id
                                   << " code=" << Brenvik::IPC::to_string(ErrorCode::INTERNAL_ERROR)
                                   << " error=" << log_text(error);
        send_to_session(session, make_error_response(message, ErrorCode::INTERNAL_ERROR, error));
        return;
    }
    const std::int64_t unified = v1_code == 0 ? 200 : v1_code;
    json payload{{"transport_ok", true}, {"msg_id", request.msg_id}, {"code", unified}};
    const json* data = nullptr;
    if (body.is_object()) {
        if (const auto it = body.find("msg"); it != body.end()) payload["msg"] = *it;
        if (const auto it = body.find("data"); it != body.end()) {
            payload["params"] = *it;
            data = &*it;
        }
    }
    if (data && data->is_object()) {
        const auto records = data->find("records");
        if (records != data->end() && records->is_array()) {
            const auto name = [](const json& record) {
                const std::string text = json_get_string(record, "filename", "?");
                return log_text(text);
            };
            const auto member = [&](const char* key) {
                const auto it = data->find(key);
                return it == data->end() ? std::string("?") : dump_for_log(*it);
            };
            BOOST_LOG_TRIVIAL(info) << "device_service: [filelist-5291] v1_lan -> APP reply device=" << id
                                    << " msgId=" << request.msg_id << " records=" << records->size()
                                    << " first=" << (records->empty() ? "-" : name(records->front()))
                                    << " last=" << (records->empty() ? "-" : name(records->back()))
                                    << " current=" << member("current") << " pages=" << member("pages")
                                    << " total=" << member("total");
        }
    }
    BOOST_LOG_TRIVIAL(info) << "device_service: v1_lan " << action << " replied, device=" << id
                            << " msgId=" << request.msg_id << " v1_code=" << v1_code << " unified_code=" << unified;
    if (skip_query && !(data && data->is_object() && data->contains("objects_skip_parts"))) {
        register_skip_query_pending(request.device_id, session, message, request.msg_id, reply_key);
        return;
    }
    send_to_session(session, make_response(message, std::move(payload)));
}

void DeviceService::dispatch_lan_video(const dc::LocatedDevice& device, const DeviceRequest& request,
                                       const std::shared_ptr<ClientSession>& session, IPCMessage&& message) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    if (!lan) {
        BOOST_LOG_TRIVIAL(error) << "device_service: lan_video " << action << " dropped, device="
                                 << log_text(device_id) << ": lan transport unavailable";
        send_to_session(session,
                        make_error_response(message, ErrorCode::DEVICE_UNAVAILABLE, "lan transport unavailable"));
        return;
    }
    if (device.model_id.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: lan_video " << action << " dropped, device="
                                   << log_text(device_id)
                                   << ": shadow has no model_id, cannot build the video downlink topic";
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "device " + device_id +
                                                         " has no model_id; cannot build the video downlink topic"));
        return;
    }
    const char* word = action == "lan_video_start_capture" ? "startCapture" : "stopCapture";
    const json body{{"type", "video"}, {"action", word}, {"timestamp", wall_clock_ms()}, {"msgid", request.msg_id},
                    {"data", nullptr}};
    LanManagerDaemon::DownlinkRequest down;
    down.device_id = device_id;
    down.topic = expand_lan_v1_topic(kLanV1ServiceCall.down_topic, device.model_id, device_id, "video");
    down.payload = dump_wire(body);
    BOOST_LOG_TRIVIAL(info) << "device_service: lan_video " << action << " device=" << log_text(device_id)
                            << " topic=" << log_text(down.topic) << " msgId=" << request.msg_id;
    const ErrorCode rc = lan->send_downlink(std::move(down), {});
    if (rc != ErrorCode::OK) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: lan_video " << action << " rejected, device="
                                   << log_text(device_id) << " msgId=" << request.msg_id
                                   << " code=" << Brenvik::IPC::to_string(rc);
        send_to_session(session,
                        make_error_response(message, rc, "lan video downlink rejected for device " + device_id));
        return;
    }
    send_to_session(session, make_response(message, json{{"transport_ok", true}, {"msg_id", request.msg_id}}));
}

void DeviceService::register_skip_query_pending(const std::string& device_id,
                                                const std::shared_ptr<ClientSession>& session,
                                                const IPCMessage& request, const std::string& msg_id,
                                                const std::string& reply_key) {
    resolve_skip_query(device_id, json::object());
    PendingSkipQuery entry;
    entry.session = session;
    entry.request = request;
    entry.msg_id = msg_id;
    entry.reply_key = reply_key;
    entry.generation = ++skip_generation;
    entry.timer = std::make_shared<boost::asio::steady_timer>(io, timings.skip_expiry);
    entry.timer->async_wait([this, device_id, generation = entry.generation](const boost::system::error_code& ec) {
        if (ec) return;
        on_skip_expired(device_id, generation);
    });
    pending_skip_queries[device_id] = std::move(entry);
}

void DeviceService::on_skip_expired(const std::string& device_id, std::uint64_t generation) {
    const auto it = pending_skip_queries.find(device_id);
    // The entry this expiry was set for may have been answered and replaced
    // while the expiry sat in the queue.
    if (it == pending_skip_queries.end() || it->second.generation != generation) return;
    BOOST_LOG_TRIVIAL(info) << "device_service: getSkipObjects pending timed out, device=" << log_text(device_id);
    resolve_skip_query(device_id, json::object());
}

void DeviceService::resolve_skip_query(const std::string& device_id, const json& params) {
    const auto it = pending_skip_queries.find(device_id);
    if (it == pending_skip_queries.end()) return;
    PendingSkipQuery entry = std::move(it->second);
    pending_skip_queries.erase(it);
    if (entry.timer) entry.timer->cancel();
    const auto session = entry.session.lock();
    if (!session) return;
    json payload{{"transport_ok", true}, {"msg_id", entry.msg_id}};
    if (params.is_object() && !params.empty()) {
        payload["code"] = 200;
        payload["params"] = params;
    }
    send_to_session(session, make_response(entry.request, std::move(payload)));
}

void DeviceService::on_v1_skip_report(const std::string& device_id, const json& frame) {
    if (!frame.is_object()) return;
    if (json_get_string(frame, "type", "") != "skip" || json_get_string(frame, "action", "") != "query_obj") return;
    const auto pending = pending_skip_queries.find(device_id);
    if (pending == pending_skip_queries.end()) return;
    json params = json::object();
    const auto data = frame.find("data");
    if (data != frame.end() && data->is_object()) {
        if (const auto parts = data->find("objects_skip_parts"); parts != data->end())
            params["objects_skip_parts"] = *parts;
    }
    // The printer's own reply to the query, without the list, is what parked
    // it; it reaches the hooks right after. On the LAN it repeats the query's
    // nonce. The cloud road parks without one, so there every frame without
    // the list may be that reply and only the list (or the expiry) answers.
    // A frame that carries the list always answers, nonce or not.
    if (params.empty()) {
        const std::string& nonce = pending->second.reply_key;
        if (nonce.empty() || LanManagerDaemon::extract_reply_key(frame) == nonce) return;
    }
    BOOST_LOG_TRIVIAL(info) << "device_service: getSkipObjects synchronized from skip/report, device="
                            << log_text(device_id) << " params=" << dump_for_log(params);
    resolve_skip_query(device_id, params);
}

}  // namespace BrenvikDaemon
