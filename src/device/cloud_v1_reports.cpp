// The slicer's side of a shengwang video capture or file transfer, told to a
// cloud printer of protocol v1: not an order but a message published straight
// to the printer on the cloud MQTT connection of the session's account. No
// answer is awaited; the slicer learns only whether the message went out.

#include <boost/log/trivial.hpp>

#include "device/command_helpers.hpp"
#include "device/device_service.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

// Each check below answers the session with an error and returns before anything is published, in
// this order: printer id, ownership, model id.
void DeviceService::dispatch_v1_cloud_shengwang_report(const dc::LocatedDevice& device, const DeviceRequest& request,
                                                       const std::shared_ptr<ClientSession>& session,
                                                       IPCMessage&& message) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    const std::string user_id = session ? session->user_id : std::string();

    // A printer id of 0 or below counts as missing; the same id is later written into the payload.
    if (device.printer_id < 1) {
        send_to_session(session, make_error_response(message, ErrorCode::DEVICE_UNAVAILABLE,
                                                     "device " + device_id + " has no cloud printer_id"));
        return;
    }
    // Only the account's own printers; a session without login has no account.
    if (user_id.empty() || (!device.user_id.empty() && device.user_id != user_id)) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_cloud " << action << " dropped, device="
                                   << log_text(device_id) << " user=" << log_text(user_id)
                                   << " owner=" << log_text(device.user_id)
                                   << ": device does not belong to current session";
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "device " + device_id + " does not belong to current session"));
        return;
    }
    // The model id is a segment of the topic, so it must be present before the topic is built.
    if (device.model_id.empty()) {
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "device " + device_id +
                                                         " has no model_id; cannot build the V1 downstream topic"));
        return;
    }

    // Any action other than the capture-status report is treated as the file-transfer report, with
    // type "fileTransfer" and action "startTransfer".
    const bool capture = action == "shengwang_video_report_capture_status";
    const char* type = capture ? "video" : "fileTransfer";
    const json& p = request.params;
    // state, timestamp, code and msg come from the slicer's params, with null as the fallback
    // passed to member_or.
    const json payload{{"printer_id", device.printer_id},
                       {"type", type},
                       {"action", capture ? "startCapture" : "startTransfer"},
                       {"state", member_or(p, "state", nullptr)},
                       {"timestamp", member_or(p, "timestamp", nullptr)},
                       {"code", member_or(p, "code", nullptr)},
                       {"msg", member_or(p, "msg", nullptr)}};
    // The topic ends with the type, so capture and transfer reports for one device go to different
    // topics.
    const std::string topic =
        "brenvik/brenvikCloud/v1/slicer/printer/" + device.model_id + "/" + device_id + "/" + type;
    const std::string text = dump_wire(payload);
    BOOST_LOG_TRIVIAL(info) << "device_service: v1_cloud " << action << " device=" << log_text(device_id)
                            << " user=" << log_text(user_id) << " topic=" << log_text(topic)
                            << " payload=" << text.size() << "B";

    // With no publish callback set, the result is NOT_CONNECTED, the same answer as a connection
    // that is down.
    const int rc = cloud_publish ? cloud_publish(user_id, topic, text) : static_cast<int>(ErrorCode::NOT_CONNECTED);
    if (rc == static_cast<int>(ErrorCode::OK)) {
        send_to_session(session, make_response(message, json{{"transport_ok", true}, {"msg_id", request.msg_id}}));
        return;
    }
    // Any non-OK return is passed on as its ErrorCode; only NOT_CONNECTED gets its own message
    // text.
    const auto code = static_cast<ErrorCode>(rc);
    send_to_session(session, make_error_response(message, code,
                                                 code == ErrorCode::NOT_CONNECTED ? "cloud MQTT connection is not live"
                                                                                  : "cloud MQTT publish failed"));
}

}  // namespace BrenvikDaemon
