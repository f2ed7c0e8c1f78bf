/*
 * Each of the fourteen action names goes to one handler. It checks the payload's required strings,
 * locates the device through the data center hook and builds a DeviceRequest with a daemon-made
 * message id. Before routing, a stop, pause or resume that names no task gets the shadow's task
 * id, so the chosen road sees the filled params. Routing uses the device's source and protocol,
 * and LAN-only actions are refused for cloud devices. Each failed check answers the session with
 * an error response and returns false or nothing, so the caller only has to stop.
 */
#include "device/device_service.hpp"

// Command intake and routing: the checks every command passes, the choice of
// road by where the printer is reached and its protocol, the LAN video
// downlink and the shadow's bookkeeping once a command is sent. Each road has
// a file of its own (lan_v2_dispatch, lan_v1_dispatch, cloud_v2_dispatch,
// cloud_v1_dispatch), and so have uploads and skip-object queries.

#include <boost/log/trivial.hpp>

#include "daemon/ipc_server.hpp"
#include "device/command_helpers.hpp"
#include "device/v1_requests.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "lan/device_lease.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

// The handler-side names registered with the IPC server. An action absent from this table never
// reaches handle_device_command.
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

// Only the exact text "cloud" counts as cloud; an empty or unknown source is treated as LAN.
dc::BizSource source_of(const dc::LocatedDevice& device) {
    return device.source == "cloud" ? dc::BizSource::Cloud : dc::BizSource::Lan;
}

// A task named by a number, or by a non-empty string other than "-1".
bool names_task(const json& target) {
    // Both spellings are tried, and the first that names a task wins. A "-1", empty or non-string
    // value under one key still lets the other key count: {"task_id":"-1","taskid":7} names a
    // task.
    for (const char* key : {"task_id", "taskid"}) {
        const auto it = target.find(key);
        if (it == target.end()) continue;
        if (it->is_number()) return true;
        if (it->is_string() && !it->get<std::string>().empty() && it->get<std::string>() != "-1") return true;
    }
    return false;
}

}  // namespace

// With no session or no transport the reply is dropped without a log line.
void send_to_session(const std::shared_ptr<ClientSession>& session, const IPCMessage& message) {
    if (session && session->transport) session->transport->async_send(message);
}

// upload_workers is sized from the timings parameter, not the member, so member initialisation
// order does not matter for it.
DeviceService::DeviceService(boost::asio::io_context& io, DeviceDataCenter data_center, DeviceArbitrator& arbiter,
                             LanManagerDaemon* lan, EventDispatcher& dispatcher, DeviceTimings timings,
                             HttpClientSettings http_settings)
    : io(io), data_center(std::move(data_center)), arbiter(arbiter), http(io, std::move(http_settings)), lan(lan),
      dispatcher(dispatcher), timings(timings), upload_workers(timings.upload_threads) {
    (void)this->arbiter;
}

void DeviceService::register_actions(IPCServer& server) {
    // The name is copied into the lambda as a std::string, and each handler captures this, so the
    // service must outlive the server's use of these handlers.
    for (const char* action : kDeviceCommandActions) {
        server.register_action(action, [this, name = std::string(action)](
                                           const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
            handle_device_command(session, std::move(request), name);
        });
    }
}

// An empty value counts the same as a missing one. On failure out is left empty and the reply
// reads "<field> required" with INVALID_MESSAGE.
bool DeviceService::require_string_field(const std::shared_ptr<ClientSession>& session, const IPCMessage& request,
                                         const char* field, std::string& out) {
    out = json_get_string(request.payload, field, "");
    if (!out.empty()) return true;
    BOOST_LOG_TRIVIAL(error) << field << " required";
    send_to_session(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, std::string(field) + " required"));
    return false;
}

// Without a locate_device hook every device reads as not found. A device missing from the shadow
// gives DEVICE_UNAVAILABLE; a found one with no protocol gives INVALID_MESSAGE, because no road
// can be chosen for it.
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
    // The payload is logged masked, before any check, so rejected commands also leave a trace.
    BOOST_LOG_TRIVIAL(info) << "handle device command: " << dump_for_log(request.payload);
    std::string device_id;
    if (!require_string_field(session, request, "device_id", device_id)) return;
    std::string ignored;
    // These fields are only tested for presence here. Their values are read again from the payload
    // by later steps, so ignored is overwritten freely.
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

    // The pre-increment makes the first id "daemon-1", then "daemon-2", counted per service.
    // params is a copy of the payload, because the request itself is moved into dispatch.
    DeviceRequest command{device_id, "daemon-" + std::to_string(++request_counter), action, request.payload};
    BOOST_LOG_TRIVIAL(info) << "device_service: " << action << " device=" << log_text(device_id)
                            << " msgId=" << command.msg_id << " protocol=" << log_text(device.protocol)
                            << " source=" << log_text(device.source) << " params=" << dump_for_log(command.params);
    // This must run before dispatch, since every road builds its body from command.params.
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
    // Only print_stop and the print module's stopPrint, pausePrint and resumePrint calls get a
    // task id; every other action passes unchanged.
    if (!stop && !call) return;
    if (!device.shadow) return;
    const std::string& task_id = device.shadow->print.task_id;
    // "-1" means no task here, matching names_task, so a shadow with no running print adds
    // nothing.
    if (task_id.empty() || task_id == "-1") return;
    json* target = &request.params;
    // A service call carries its arguments in the nested "params" object, which is created when
    // absent. For example {"module":"print","identifier":"pausePrint"} with shadow task "42" gains
    // {"params":{"task_id":"42"}}. A "params" that exists but is not an object is left alone and
    // nothing is added.
    if (call) {
        auto it = request.params.find("params");
        if (it == request.params.end()) {
            request.params["params"] = json::object();
            it = request.params.find("params");
        }
        if (!it->is_object()) return;
        target = &*it;
    }
    // A task the slicer named wins. A task_id of "" or "-1" with no usable taskid is overwritten
    // by the shadow's id.
    if (!names_task(*target)) (*target)["task_id"] = task_id;
}

// The three branches are exclusive and each hook is skipped when unset. A service-call stopPrint
// counts like print_stop, but pause and resume leave the shadow alone.
void DeviceService::apply_sent_bookkeeping(const dc::LocatedDevice& device, const DeviceRequest& request,
                                           const std::shared_ptr<ClientSession>& session) {
    const dc::BizSource source = source_of(device);
    const std::string module = json_get_string(request.params, "module", "");
    const std::string identifier = json_get_string(request.params, "identifier", "");
    if (is_print_start(request.action)) {
        // The printer home is fetched only for cloud devices with a real printer_id, in the
        // session's language or "" without a session.
        if (device.source == "cloud" && device.printer_id > 0 && data_center.fetch_printer_home)
            data_center.fetch_printer_home(device.user_id, request.device_id, session ? session->language : "");
        std::string task_id = json_get_string(request.params, "task_id", "");
        // task_id is preferred over taskid. An empty result is still passed on to the reset.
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

// Checks run in order: cloud printer id, then the session's login, then ownership. Only the first
// failure is logged with the road's name and answered.
std::optional<dc::UserAuth> DeviceService::cloud_command_auth(const dc::LocatedDevice& device,
                                                            const DeviceRequest& request,
                                                            const std::shared_ptr<ClientSession>& session,
                                                            const IPCMessage& message, const char* road) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    const std::string id = log_text(device_id);
    const std::string user_id = session ? session->user_id : std::string();
    // Zero and negative ids both mean the shadow never learned the cloud printer.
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
    // A record without a base URL cannot form a cloud request path, so it counts as not logged in.
    if (!found || found->base_url.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: " << road << " " << action << " dropped, device=" << id
                                   << " user=" << log_text(user_id) << ": user auth not available";
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "user auth not available for device " + device_id));
        return std::nullopt;
    }
    // A shadow with no owner recorded passes this check for any logged-in session.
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
    // The LAN-only actions are settled first, so a cloud device gets their refusal whatever its
    // protocol. Only the exact protocol "v2" takes the v2 roads; any other non-empty protocol goes
    // to a v1 road.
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

// Returns false after replying when the LAN transport is missing or the shadow lacks the model id
// that downstream topics need.
bool DeviceService::lan_command_ready(const dc::LocatedDevice& device, const DeviceRequest& request,
                                      const std::shared_ptr<ClientSession>& session, const IPCMessage& message,
                                      const char* road) {
    if (!lan) {
        BOOST_LOG_TRIVIAL(error) << "device_service: " << road << " " << request.action
                                 << " dropped, device=" << log_text(request.device_id) << ": lan transport unavailable";
        send_to_session(session,
                        make_error_response(message, ErrorCode::DEVICE_UNAVAILABLE, "lan transport unavailable"));
        return false;
    }
    if (device.model_id.empty()) {
        // "v1_lan" builds a V1 topic, "v2_lan" a V2 one.
        const std::string generation = road[1] == '1' ? "V1" : "V2";
        BOOST_LOG_TRIVIAL(warning) << "device_service: " << road << " " << request.action
                                   << " dropped, device=" << log_text(request.device_id)
                                   << ": shadow has no model_id, cannot build the " << generation << " downstream topic";
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "device " + request.device_id + " has no model_id; cannot build the " +
                                                         generation + " downstream topic"));
        return false;
    }
    return true;
}

void DeviceService::dispatch_lan_video(const dc::LocatedDevice& device, const DeviceRequest& request,
                                       const std::shared_ptr<ClientSession>& session, IPCMessage&& message) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    // The same two checks as lan_command_ready, worded for the video downlink topic instead of a
    // generation.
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
    // Any action other than the start one maps to "stopCapture"; dispatch sends only the two
    // lan_video actions here.
    const char* word = action == "lan_video_start_capture" ? "startCapture" : "stopCapture";
    // The daemon's msg_id goes into the body, so the log line below and the reply can be matched
    // to the downlink.
    const json body{{"type", "video"}, {"action", word}, {"timestamp", wall_clock_ms()}, {"msgid", request.msg_id},
                    {"data", nullptr}};
    LanManagerDaemon::DownlinkRequest down;
    down.device_id = device_id;
    // The v1 service-call downlink template is expanded with the model, the device and "video" as
    // its module.
    down.topic = expand_lan_v1_topic(kLanV1ServiceCall.down_topic, device.model_id, device_id, "video");
    down.payload = dump_wire(body);
    BOOST_LOG_TRIVIAL(info) << "device_service: lan_video " << action << " device=" << log_text(device_id)
                            << " topic=" << log_text(down.topic) << " msgId=" << request.msg_id;
    // rc reflects only whether the LAN manager accepted the downlink.
    const ErrorCode rc = lan->send_downlink(std::move(down), {});
    if (rc != ErrorCode::OK) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: lan_video " << action << " rejected, device="
                                   << log_text(device_id) << " msgId=" << request.msg_id
                                   << " code=" << Brenvik::IPC::to_string(rc);
        // The LAN manager's own error code is passed to the slicer unchanged.
        send_to_session(session,
                        make_error_response(message, rc, "lan video downlink rejected for device " + device_id));
        return;
    }
    // The success reply confirms the hand-off to the transport and returns the msg_id. Any answer
    // from the printer does not come from this method.
    send_to_session(session, make_response(message, json{{"transport_ok", true}, {"msg_id", request.msg_id}}));
}

}  // namespace BrenvikDaemon
