// Skip-object queries of v1 printers: a query whose reply came without the
// list waits, one per device, until a "skip" report brings the list, a newer
// query replaces it or its expiry answers it empty.

#include <boost/log/trivial.hpp>

#include "device/command_helpers.hpp"
#include "device/device_service.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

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
