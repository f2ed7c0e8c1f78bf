// What the daemon sends to a printer: the subscriptions and initial state
// queries of a link that came up, and downlink calls with reply correlation.

#include <boost/log/trivial.hpp>

#include "datacenter/rules/topics.hpp"
#include "ipc/peer_text.hpp"
#include "lan/lan_manager_daemon.hpp"
#include "net/mqtt_client.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;

namespace {

// Builds a v1 query topic from the model id, device id and message type; for example model "M",
// device "D" and type "info" give "brenvik/brenvikCloud/v1/pcf/printer/M/D/info".
std::string make_query_topic(const std::string& model_id, const std::string& device_id, const std::string& type) {
    return "brenvik/brenvikCloud/v1/pcf/printer/" + model_id + "/" + device_id + "/" + type;
}

// A single v2 property read naming every listed group, with the fixed msgId "daemon-init" and
// timestamp 0; the key spellings are sent exactly as written here.
constexpr const char* kV2ReadPayload =
    R"({"msgId":"daemon-init","timestamp":0,"params":{"info":[],"status":[],"tempature":[],"fan":[],"light":[],)"
    R"("peripherie":[],"features":[],"multiColorBox":[],"extfilbox":[],"hardwareProfile":[],"deviceSettings":[],)"
    R"("aiSettings":[]}})";
// A v2 service call for the "statistic-query" identifier of the "info" module, with the same fixed
// msgId as the property read.
constexpr const char* kV2StatisticsPayload =
    R"({"msgId":"daemon-init","timestamp":0,"module":"info","identifier":"statistic-query","params":{}})";

// Twelve v1 type and action pairs. Each becomes one query, in the order listed.
constexpr std::pair<const char*, const char*> kV1InitQueries[] = {
    {"info", "query"},        {"info", "statistics"},  {"status", "query"},       {"properties", "read"},
    {"hardwareProfile", "query"}, {"multiColorBox", "getInfo"}, {"extfilbox", "getInfo"}, {"light", "query"},
    {"peripherie", "query"},  {"tempature", "query"},  {"aiSettings", "query"},   {"extrudeControl", "getInfo"},
};

}  // namespace

// Returns the two v2 messages first and then one v1 message per kV1InitQueries entry, fourteen in
// all. For example, the pair {"info","query"} becomes
// {"type":"info","action":"query","msgid":"daemon-init","timestamp":0,"data":null} on the "info"
// query topic.
std::vector<std::pair<std::string, std::string>> lan_initial_queries(const std::string& model_id,
                                                                     const std::string& device_id) {
    std::vector<std::pair<std::string, std::string>> queries;
    // Both v2 topics share the prefix "v2/down/<model>/<device>/".
    const std::string v2 = "v2/down/" + model_id + "/" + device_id + "/";
    queries.emplace_back(v2 + "property/read", kV2ReadPayload);
    queries.emplace_back(v2 + "service/call", kV2StatisticsPayload);
    for (const auto& [type, action] : kV1InitQueries) {
        queries.emplace_back(make_query_topic(model_id, device_id, type),
                             std::string(R"({"type":")") + type + R"(","action":")" + action +
                                 R"(","msgid":"daemon-init","timestamp":0,"data":null})");
    }
    return queries;
}

// Does nothing unless the link is up, has a client and knows its model id. handle_mqtt_event
// answers a granted SUBCRIBE event by calling send_initial_queries, so this is where the initial
// queries are set off.
void LanManagerDaemon::resubscribe_all(DeviceConnection& link) {
    if (!link.link_up || !link.client || link.model_id.empty()) return;
    mqtt_subscribe(link.client, dc::make_v2_up_topic(link.model_id, link.device_id).c_str());
    mqtt_subscribe(link.client, dc::make_v1_up_topic(link.model_id, link.device_id).c_str());
}

// Publishes the queries in list order. Only a return code of -1 stops the loop, and
// on_publish_refused then checks on a later loop turn whether the link is gone. Any other nonzero
// code is ignored and the next query is still sent.
void LanManagerDaemon::send_initial_queries(DeviceConnection& link) {
    if (!link.link_up || !link.client || link.model_id.empty()) return;
    BOOST_LOG_TRIVIAL(info) << "lan: send_initial_queries device=" << link.device_id << " model=" << link.model_id;
    for (const auto& [topic, payload] : lan_initial_queries(link.model_id, link.device_id)) {
        BOOST_LOG_TRIVIAL(info) << "lan: send_initial_queries publish topic=" << topic << " payload=" << payload;
        const std::int32_t rc = mqtt_publish(link.client, topic.c_str(), payload.data(),
                                             static_cast<std::uint32_t>(payload.size()));
        if (rc == -1) {
            on_publish_refused(link, rc);
            return;
        }
    }
}

// Entry by device id for code that holds no DeviceConnection. An unknown id is only logged.
void LanManagerDaemon::start_initial_queries(const std::string& device_id) {
    DeviceConnection* link = find_connection(device_id);
    if (!link) {
        BOOST_LOG_TRIVIAL(error) << "lan: start_initial_queries failed, not found connection for device "
                                 << log_text(device_id);
        return;
    }
    send_initial_queries(*link);
}

// Replies are matched on "msgId" first and then "msgid", the spellings the v2 and v1 payloads
// above use. A non-string value, a missing key or a payload that is not an object gives an empty
// key, so {"msgid":7} matches no pending call.
std::string LanManagerDaemon::extract_reply_key(const nlohmann::json& payload) {
    if (!payload.is_object()) return {};
    for (const char* key : {"msgId", "msgid"}) {
        const auto it = payload.find(key);
        if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// Checks the request in order (ids present, link known, link up), records file-list paging,
// registers the pending call and only then publishes. Returns OK only when the publish code is 0.
ErrorCode LanManagerDaemon::send_downlink(DownlinkRequest request, DownlinkCallback callback) {
    if (request.device_id.empty() || request.topic.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "lan: downlink rejected: device_id/topic missing (device_id="
                                   << log_text(request.device_id) << " topic=" << log_text(request.topic) << ")";
        return ErrorCode::INVALID_MESSAGE;
    }
    BOOST_LOG_TRIVIAL(info) << "lan: downlink device=" << log_text(request.device_id)
                            << " topic=" << log_text(request.topic) << " payload=" << request.payload.size()
                            << "B reply_key=" << (request.reply_key.empty() ? "-" : log_text(request.reply_key))
                            << " timeout_ms=" << request.timeout_ms;
    DeviceConnection* link = find_connection(request.device_id);
    if (!link) {
        BOOST_LOG_TRIVIAL(warning) << "lan: downlink to device " << log_text(request.device_id)
                                   << " rejected: no broker connection entry (device vanished?)";
        return ErrorCode::INVALID_MESSAGE;
    }
    if (!link->link_up || !link->client) {
        BOOST_LOG_TRIVIAL(warning) << "lan: downlink to device " << request.device_id
                                   << " rejected: link not up (connecting / reconnect backoff)";
        return ErrorCode::NOT_CONNECTED;
    }
    // The recorded page stays on the link until a later request with a positive page size replaces
    // it. handle_mqtt_message reads it to page file-list replies that come back too long.
    if (request.page_size > 0) {
        link->file_list_page_num = request.page_num;
        link->file_list_page_size = request.page_size;
        BOOST_LOG_TRIVIAL(info) << "lan: [filelist-5291] request page recorded dev=" << request.device_id
                                << " page_num=" << request.page_num << " page_size=" << request.page_size
                                << " reply_key=" << log_text(request.reply_key);
    }
    const bool awaits_reply = !request.reply_key.empty();
    if (awaits_reply) {
        if (!callback) {
            BOOST_LOG_TRIVIAL(warning) << "lan: downlink to device " << request.device_id
                                       << " rejected: reply_key set but no callback supplied";
            return ErrorCode::INTERNAL_ERROR;
        }
        // A timeout below 1 ms, zero or negative, falls back to timings.reply_timeout. For
        // example, 0 uses the default and 2500 waits 2.5 s.
        const auto timeout = request.timeout_ms < 1 ? timings.reply_timeout
                                                    : std::chrono::milliseconds(request.timeout_ms);
        auto& calls = pending_calls[request.device_id];
        // Only one call per key and device can wait. The older call's callback runs synchronously
        // here with INTERNAL_ERROR before the new call is stored.
        if (calls.count(request.reply_key)) {
            BOOST_LOG_TRIVIAL(warning) << "lan: downlink reply_key " << log_text(request.reply_key) << " on device "
                                       << request.device_id << " reused; failing the older pending call";
            complete_pending_call(request.device_id, request.reply_key,
                                  DownlinkReply{false, ErrorCode::INTERNAL_ERROR, "reply key reused by a newer request",
                                                nullptr});
        }
        auto call = std::make_unique<PendingCall>();
        call->callback = std::move(callback);
        call->timer = std::make_unique<boost::asio::steady_timer>(io, timeout);
        // On expiry the call completes with TIMEOUT. If the reply already completed it,
        // complete_pending_call finds no entry and does nothing. A cancelled timer arrives with ec
        // set, and the alive token keeps a destroyed manager from being touched.
        call->timer->async_wait([this, alive = alive_token(), device_id = request.device_id,
                                 key = request.reply_key](const boost::system::error_code& ec) {
            if (ec || alive.expired()) return;
            complete_pending_call(device_id, key,
                                  DownlinkReply{false, ErrorCode::TIMEOUT,
                                                "device did not answer within the downlink timeout", nullptr});
        });
        // Looked up again: completing the older call may have run code that
        // touched the map.
        pending_calls[request.device_id][request.reply_key] = std::move(call);
    }
    // The pending call is stored before publishing, so a reply handled on the loop afterwards can
    // always find it.
    const std::int32_t rc = mqtt_publish(link->client, request.topic.c_str(), request.payload.data(),
                                         static_cast<std::uint32_t>(request.payload.size()));
    if (rc == 0) return ErrorCode::OK;
    BOOST_LOG_TRIVIAL(warning) << "lan: publish to device " << request.device_id << " on " << log_text(request.topic)
                               << " failed with code " << rc;
    // On a failed publish the pending call is dropped without running its callback. The caller
    // learns of the failure only from the INTERNAL_ERROR return. The timer is cancelled so its
    // handler returns on ec.
    if (awaits_reply) {
        auto device = pending_calls.find(request.device_id);
        if (device != pending_calls.end()) {
            if (auto it = device->second.find(request.reply_key); it != device->second.end()) {
                it->second->timer->cancel();
                device->second.erase(it);
            }
        }
    }
    // The link may have been removed by a callback run above; look it up again.
    if (DeviceConnection* current = find_connection(request.device_id)) on_publish_refused(*current, rc);
    // Any nonzero publish code yields INTERNAL_ERROR, but on_publish_refused acts only on -1.
    return ErrorCode::INTERNAL_ERROR;
}

// The call is moved out and erased before its timer is cancelled and its callback run. A callback
// may therefore add, complete or fail calls on this map without invalidating anything used here.
// Returns false when no such call waits. An emptied per-device map is left for
// cleanup_pending_calls_for_device.
bool LanManagerDaemon::complete_pending_call(const std::string& device_id, const std::string& reply_key,
                                             DownlinkReply&& reply) {
    const auto device = pending_calls.find(device_id);
    if (device == pending_calls.end()) return false;
    const auto it = device->second.find(reply_key);
    if (it == device->second.end()) return false;
    std::unique_ptr<PendingCall> call = std::move(it->second);
    device->second.erase(it);
    call->timer->cancel();
    if (call->callback) call->callback(std::move(reply));
    return true;
}

// Looks the device up afresh on each pass and completes its first remaining key, because callbacks
// may change the map. A call that a callback registers for this device during the loop is failed
// as well. The emptied per-device entry is erased at the end.
void LanManagerDaemon::fail_pending_calls(const std::string& device_id, ErrorCode code, const std::string& message) {
    for (;;) {
        const auto device = pending_calls.find(device_id);
        if (device == pending_calls.end() || device->second.empty()) break;
        const std::string key = device->second.begin()->first;
        complete_pending_call(device_id, key, DownlinkReply{false, code, message, nullptr});
    }
    cleanup_pending_calls_for_device(device_id);
}

// Erases the device's entry only when no call is left in it.
void LanManagerDaemon::cleanup_pending_calls_for_device(const std::string& device_id) {
    const auto device = pending_calls.find(device_id);
    if (device != pending_calls.end() && device->second.empty()) pending_calls.erase(device);
}

// Unknown devices count as 0.
std::size_t LanManagerDaemon::pending_call_count(const std::string& device_id) const {
    const auto device = pending_calls.find(device_id);
    return device == pending_calls.end() ? 0 : device->second.size();
}

}  // namespace BrenvikDaemon
