// Printers of protocol v1 on the local network: a command becomes one v1
// envelope on the printer's MQTT link under a fresh nonce, and the reply
// that repeats the nonce answers the slicer. A skip-object query whose reply
// lacks the list is parked until the printer reports it.

#include <charconv>

#include <boost/log/trivial.hpp>

#include "device/command_helpers.hpp"
#include "device/device_service.hpp"
#include "device/v1_requests.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "net/signing.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

namespace {

// The printer's "code": absent is 0, a number counts (a fraction cut off),
// and so does a text holding a decimal integer. Anything else (a word, a
// boolean, null) is no verdict at all, and must not read as success.
bool read_v1_reply_code(const json& body, std::int64_t& code) {
    // The output starts at 0, so a body with no code unifies to 200 in on_v1_reply.
    code = 0;
    // A body that is not an object carries no code and counts as a reply of 0.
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
    // "404" gives 404. "404x" stops before the end, and "" or "+404" are rejected, so they fail; a
    // value too large for int64 is also rejected.
    const auto [stop, ec] = std::from_chars(text.data(), end, code);
    if (ec == std::errc() && stop == end && !text.empty()) return true;
    // The output is reset so that it stays 0 whenever the code is refused.
    code = 0;
    return false;
}

}  // namespace

void DeviceService::dispatch_v1_lan(const dc::LocatedDevice& device, const DeviceRequest& request,
                                    const std::shared_ptr<ClientSession>& session, IPCMessage&& message) {
    const std::string& action = request.action;
    const std::string& device_id = request.device_id;
    // On a refusal, lan_command_ready has already answered the session.
    if (!lan_command_ready(device, request, session, message, "v1_lan")) return;
    std::optional<LanV1Downlink> downlink;
    try {
        // A json::exception means a parameter has the wrong kind. An empty result means the action
        // has no v1 mapping; the two cases give different error codes.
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
    // The envelope's "type" fills the module slot of the topic template.
    const std::string module = json_get_string(downlink->body, "type", "");
    const std::string nonce = sign::gen_nonce();
    // The fresh nonce replaces any msgid in the body. Replies are matched on the nonce, while the
    // slicer's msg_id only goes back in the answer.
    downlink->body["msgid"] = nonce;

    LanManagerDaemon::DownlinkRequest down;
    down.device_id = device_id;
    down.topic = expand_lan_v1_topic(downlink->spec->down_topic, device.model_id, device_id, module);
    down.payload = dump_wire(downlink->body);
    down.reply_key = nonce;
    // With the default timings, the printer has 4000 ms to reply.
    down.timeout_ms = static_cast<std::int32_t>(timings.reply_timeout.count());

    const json& p = request.params;
    const std::string call_module = json_get_string(p, "module", "");
    const std::string identifier = json_get_string(p, "identifier", "");
    // Only the three file-list calls get page_num and page_size copied onto the downlink. Any
    // other call leaves those fields as they were.
    if (action == "service_call" && p.is_object() && call_module == "file" &&
        (identifier == "listLocal" || identifier == "listUdisk" || identifier == "listVideo")) {
        const auto inner = p.find("params");
        if (inner != p.end() && inner->is_object()) {
            // A missing member reads as 0, true and false as 1 and 0, and a number is converted; a
            // string such as "2" reads as 0.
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
    // Only service_call with module "print" and identifier "getSkipObjects" can be parked when the
    // reply arrives.
    const bool skip_query = action == "service_call" && p.is_object() && call_module == "print" &&
                            identifier == "getSkipObjects";
    const ErrorCode rc = lan->send_downlink(
        std::move(down), [this, weak = std::weak_ptr<ClientSession>(session), message, request, nonce,
                          skip_query](LanManagerDaemon::DownlinkReply&& reply) {
            on_v1_reply(weak, message, request, nonce, skip_query, std::move(reply));
        });
    // A rejected send is answered here with the LAN manager's own code, and the shadow is left
    // untouched.
    if (rc != ErrorCode::OK) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: v1_lan " << action << " rejected, device=" << log_text(device_id)
                                   << " msgId=" << request.msg_id << " code=" << Brenvik::IPC::to_string(rc);
        send_to_session(session, make_error_response(message, rc, "lan V1 downlink rejected for device " + device_id));
        return;
    }
    // The optimistic shadow update happens only after the LAN manager has accepted the send.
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
    // A transport failure, such as a timeout, passes on the code and text that the LAN manager put
    // in the reply.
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
        // read_v1_reply_code fails only when "code" exists and is neither a number nor an integer
        // string, so at() finds it here.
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
    // A v1 code of 0, or none at all, becomes 200; any other value passes through unchanged, so
    // "1003" becomes 1003.
    const std::int64_t unified = v1_code == 0 ? 200 : v1_code;
    json payload{{"transport_ok", true}, {"msg_id", request.msg_id}, {"code", unified}};
    const json* data = nullptr;
    if (body.is_object()) {
        if (const auto it = body.find("msg"); it != body.end()) payload["msg"] = *it;
        if (const auto it = body.find("data"); it != body.end()) {
            // The printer's "data" goes to the slicer as "params", and the pointer kept here
            // serves the checks below.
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
    // A skip query whose data lacks "objects_skip_parts" is parked under the nonce whatever its
    // code, and is answered later by the report or on expiry, never here.
    if (skip_query && !(data && data->is_object() && data->contains("objects_skip_parts"))) {
        register_skip_query_pending(request.device_id, session, message, request.msg_id, reply_key);
        return;
    }
    send_to_session(session, make_response(message, std::move(payload)));
}

}  // namespace BrenvikDaemon
