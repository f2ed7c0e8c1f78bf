// Printers of protocol v2 on the local network: a command becomes one
// downlink on the printer's MQTT link, and the printer's reply, matched by
// its "msgId", answers the slicer.

#include <boost/log/trivial.hpp>

#include "device/command_helpers.hpp"
#include "device/device_service.hpp"
#include "device/lan_v2_downlink.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

// Sends one slicer command to a v2 LAN printer. The action is mapped to a downlink and published
// with the request's msg_id as reply key. The slicer gets an error at once, or its answer later
// from on_v2_reply. apply_sent_bookkeeping runs only after the LAN manager accepts the downlink.
void DeviceService::dispatch_v2_lan(const dc::LocatedDevice& device, const DeviceRequest& request,
                                    const std::shared_ptr<ClientSession>& session, IPCMessage&& message) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    // When this check fails, the method returns without sending anything itself.
    if (!lan_command_ready(device, request, session, message, "v2_lan")) return;
    // The current wall-clock milliseconds become the body's "timestamp", and msg_id becomes its
    // "msgId".
    const auto downlink = make_lan_v2_downlink(action, request.params, request.msg_id, wall_clock_ms());
    // An action not mapped by make_lan_v2_downlink is answered with UNKNOWN_ACTION, and nothing is
    // published.
    if (!downlink) {
        BOOST_LOG_TRIVIAL(error) << "device_service: v2_lan dropped, device=" << log_text(device_id) << " op=" << action
                                 << ": no LAN downlink mapping";
        send_to_session(session, make_error_response(message, ErrorCode::UNKNOWN_ACTION,
                                                     "no LAN downlink mapping for action " + action));
        return;
    }
    // True only for a service_call with module "axis" and identifier "getExtrudeInfo". It decides
    // whether a successful reply also feeds the data center.
    const bool extrude_read = action == "service_call" && json_get_string(request.params, "module", "") == "axis" &&
                              json_get_string(request.params, "identifier", "") == "getExtrudeInfo";
    LanManagerDaemon::DownlinkRequest down;
    down.device_id = device_id;
    down.topic = expand_lan_v2_topic(downlink->spec->down_topic, device.model_id, device_id);
    down.payload = dump_wire(downlink->body);
    // The reply key equals the body's "msgId", which is what the printer echoes and the manager
    // matches on.
    down.reply_key = request.msg_id;
    // The count is taken in reply_timeout's own unit and narrowed to 32 bits.
    down.timeout_ms = static_cast<std::int32_t>(timings.reply_timeout.count());
    BOOST_LOG_TRIVIAL(info) << "device_service: v2_lan " << action << " device=" << log_text(device_id)
                            << " topic=" << log_text(down.topic) << " msgId=" << request.msg_id;
    BOOST_LOG_TRIVIAL(info) << "v2_lan req payload=" << dump_for_log(downlink->body);
    // Measured on the steady clock, so wall-clock changes cannot skew the elapsed time shown in
    // the reply logs.
    const auto started = std::chrono::steady_clock::now();
    // The callback keeps only a weak_ptr, so a pending reply does not keep a closed session alive.
    // message and request are copied into it because this call returns long before the reply.
    const ErrorCode rc = lan->send_downlink(
        std::move(down), [this, weak = std::weak_ptr<ClientSession>(session), message, request, started,
                          extrude_read](LanManagerDaemon::DownlinkReply&& reply) {
            on_v2_reply(weak, message, request, started, extrude_read, std::move(reply));
        });
    // A rejected send carries the manager's own error code to the slicer, and the sent bookkeeping
    // is skipped.
    if (rc != ErrorCode::OK) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v2_lan " << action << " rejected, device=" << log_text(device_id)
                                   << " msgId=" << request.msg_id << " code=" << Brenvik::IPC::to_string(rc);
        send_to_session(session, make_error_response(message, rc, "lan downlink rejected for device " + device_id));
        return;
    }
    apply_sent_bookkeeping(device, request, session);
}

// Runs when the manager delivers either a matched reply or a failure such as a timeout for a
// downlink from dispatch_v2_lan.
void DeviceService::on_v2_reply(const std::weak_ptr<ClientSession>& weak, const IPCMessage& message,
                                const DeviceRequest& request, std::chrono::steady_clock::time_point started,
                                bool extrude_read, LanManagerDaemon::DownlinkReply&& reply) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const std::string& action = request.action;
    const std::string id = log_text(request.device_id);
    // With the session gone, the reply is only logged; even the data-center update below is
    // skipped.
    const auto session = weak.lock();
    if (!session) {
        BOOST_LOG_TRIVIAL(info) << "device_service: v2_lan " << action << " reply dropped, device=" << id
                                << " msgId=" << request.msg_id << " elapsed=" << elapsed << "ms: session closed";
        return;
    }
    // Transport failures are forwarded as an error response with the manager's code and message.
    if (!reply.ok) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v2_lan " << action << " failed, device=" << id
                                   << " msgId=" << request.msg_id << " code=" << Brenvik::IPC::to_string(reply.code)
                                   << " elapsed=" << elapsed << "ms error=" << log_text(reply.message);
        send_to_session(session, make_error_response(message, reply.code, reply.message));
        return;
    }
    const json& body = reply.payload;
    // Past the transport check, the response always carries transport_ok true. The printer's
    // "code", "msg" and "params" are copied when present, even on a business failure.
    json payload{{"transport_ok", true}, {"msg_id", request.msg_id}};
    if (body.is_object()) {
        for (const char* key : {"code", "msg", "params"}) {
            if (const auto it = body.find(key); it != body.end()) payload[key] = *it;
        }
    }
    // Code stays 0 when it is absent or not an integer. For example, "code":"200" sent as a string
    // counts as a failure.
    std::int64_t code = 0;
    if (body.is_object()) {
        const auto it = body.find("code");
        if (it != body.end() && (it->is_number_integer() || it->is_number_unsigned()))
            code = detail::json_number_to<std::int64_t>(*it);
    }
    // Only 200 counts as success. Any other code is logged, but it still goes to the slicer as a
    // normal response, not an error response.
    const bool business_ok = code == 200;
    if (!business_ok) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v2_lan " << action
                                   << " replied with business failure, device=" << id << " msgId=" << request.msg_id
                                   << " code=" << code << " msg=" << log_text(json_get_string(body, "msg", ""));
    }
    BOOST_LOG_TRIVIAL(info) << "device_service: v2_lan " << action << " replied, device=" << id
                            << " msgId=" << request.msg_id << " code=" << code << " elapsed=" << elapsed << "ms";
    // The data center is updated only when its callback is set; the reply's params are wrapped as
    // {"params":…} for the "axis" module.
    if (business_ok && extrude_read && data_center.apply_v2_read_result) {
        // Before the answer: the shadow event for the device precedes the response.
        data_center.apply_v2_read_result("", request.device_id, dc::BizSource::Lan,
                                         json{{"params", json_get_object(body, "params")}}, dc::V2ReadKind::OneModule,
                                         "axis");
    }
    send_to_session(session, make_response(message, std::move(payload)));
}

}  // namespace BrenvikDaemon
