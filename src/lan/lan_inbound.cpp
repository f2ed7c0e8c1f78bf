// What a printer sends on its link: onto the loop, then in a fixed order the
// reply correlation, file-list paging, the free/busy word, the business event
// and the v1 hook, the v2 hook, and last the raw message.

#include <exception>

#include <boost/log/trivial.hpp>

#include "daemon/logging.hpp"
#include "datacenter/rules/normalizers.hpp"
#include "datacenter/rules/topics.hpp"
#include "datacenter/security.hpp"
#include "ipc/biz_envelope.hpp"
#include "ipc/ipc_message.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "ipc/routes.hpp"
#include "lan/lan_manager_daemon.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using nlohmann::json;

namespace {

// Printers may send bytes that are not UTF-8; the IPC encoder refuses them,
// so such texts reach sessions with U+FFFD in place of each bad sequence.
bool is_valid_utf8(const std::string& text) {
    // Walks the bytes once. Bytes below 0x80 advance by one, and a lead byte fixes the sequence
    // length (2 to 4) and its payload bits.
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // A stray continuation byte (10xxxxxx) or a byte of 0xF8 or above in lead position fails
        // here.
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        // A sequence cut off by the end of the text is invalid.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms, code points above U+10FFFF and surrogates. For example, C0 80
        // decodes to 0 with length 2 and fails as overlong, and ED A0 80 decodes to 0xD800, a
        // surrogate.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Valid text is returned unchanged. Otherwise it is dumped as a JSON string with the replace
// handler, which writes U+FFFD for each bad sequence, and parsed back.
std::string utf8_or_replaced(const std::string& text) {
    if (is_valid_utf8(text)) return text;
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// A JSON value whose strings are all valid UTF-8.
json utf8_clean(const json& value) {
    // The same dump-and-parse round trip as utf8_or_replaced, applied to every string in the value
    // at once.
    return json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Publishes, replacing bad UTF-8 in the payload when the strict encoder refuses it.
void publish_clean(EventDispatcher& dispatcher, const std::string& route, const char* event, json payload) {
    try {
        // In nlohmann::json, type_error 316 is the invalid UTF-8 error raised while serialising.
        // Only that error triggers one retry with a cleaned copy; any other error propagates to
        // the caller.
        dispatcher.publish(route, event, payload);
    } catch (const json::type_error& e) {
        if (e.id != 316) throw;
        dispatcher.publish(route, event, utf8_clean(payload));
    }
}

// Evaluated inside the log stream, so only for a record that is let through.
std::string payload_for_log(const json& payload) {
    // Secrets are masked first, and the replace handler keeps the dump from throwing on bad bytes.
    return log_text(dc::security::redact_for_log(payload).dump(-1, ' ', false, json::error_handler_t::replace));
}

// Returns "?" when the record is not an object or has no string "filename".
std::string filename_of(const json& record) {
    if (!record.is_object()) return "?";
    const auto it = record.find("filename");
    return it != record.end() && it->is_string() ? it->get<std::string>() : "?";
}

std::string records_summary(const json& payload) {
    if (payload.is_object()) {
        const auto data = payload.find("data");
        if (data != payload.end() && data->is_object()) {
            const auto records = data->find("records");
            if (records != data->end() && records->is_array()) {
                std::string out = "n=" + std::to_string(records->size());
                if (!records->empty()) {
                    out += " first=" + log_text(filename_of(records->front())) +
                           " last=" + log_text(filename_of(records->back()));
                }
                return out;
            }
        }
    }
    return "records=<none>";
}

std::size_t record_count(const json& payload) {
    const auto data = payload.find("data");
    if (data == payload.end() || !data->is_object()) return 0;
    const auto records = data->find("records");
    return records != data->end() && records->is_array() ? records->size() : 0;
}

// Tells an empty records array apart from a missing one; record_count gives 0 for both.
bool has_records_array(const json& payload) {
    const auto data = payload.find("data");
    if (data == payload.end() || !data->is_object()) return false;
    const auto records = data->find("records");
    return records != data->end() && records->is_array();
}

}  // namespace

void LanManagerDaemon::report_inbound_drops(const std::string& device_id, std::uint64_t dropped,
                                            const Brenvik::MQTT::BacklogLimits& caps) {
    // The MiB figure uses integer division, so a cap of 8388608 bytes prints 8 and a cap under 1
    // MiB prints 0.
    BOOST_LOG_TRIVIAL(warning) << "lan: dropped " << dropped << " messages of device " << device_id << ": more than "
                               << caps.max_messages << " messages or " << caps.max_bytes / (1024 * 1024)
                               << " MiB were waiting";
}

void LanManagerDaemon::handle_mqtt_message(const std::string& device_id, const std::string& topic,
                                           const std::string& payload) {
    // Messages for a device with no connection entry are dropped before any parsing, the raw route
    // included.
    DeviceConnection* link = find_connection(device_id);
    if (!link) return;
    BRENVIK_LOG(debug) << "lan: inbound topic=" << log_text(topic) << " dev=" << device_id
                       << " payload=" << payload.size() << "B";

    // A payload that is no JSON object, too deep ones included, still goes
    // out raw below.
    json parsed = parse_peer_json(payload);
    // A callback below may remove the link: the raw message still goes out.
    if (parsed.is_object()) [&] {
        // A "type" or "action" of another kind reads as empty, so a reply
        // with a broken header still completes its call.
        const std::string type = json_get_string(parsed, "type", "");
        const std::string action = json_get_string(parsed, "action", "");
        // Taken before any handler runs, because file-list paging below rewrites parsed and the
        // pending call should receive the rewritten reply.
        const std::string reply_key = extract_reply_key(parsed);
        // A printer reports several times a second: one line per message is
        // for debugging only, and the payload (secrets masked) for tracing.
        BRENVIK_LOG(debug) << "lan: inbound topic=" << log_text(topic) << " type=" << log_text(type)
                           << " action=" << log_text(action) << " msgid=" << log_text(reply_key);
        if (type == "print" || type == "extfilbox" || type == "peripherie" || type == "multiColorBox" ||
            type == "status") {
            BRENVIK_LOG(trace) << "lan: inbound payload[" << log_text(type) << "/" << log_text(action)
                               << "] dev=" << device_id << " " << payload_for_log(parsed);
        }

        // Pages only when a request recorded a page size and the printer sent more records than
        // that. For example, with page size 20, fifty records are cut down with the recorded page
        // number, while twenty pass through unchanged.
        if (type == "file" && (action == "listLocal" || action == "listUdisk" || action == "listVideo")) {
            const std::string before = records_summary(parsed);
            if (has_records_array(parsed) && link->file_list_page_size >= 1 &&
                record_count(parsed) > static_cast<std::size_t>(link->file_list_page_size)) {
                dc::paginate_v1_file_list(parsed, link->file_list_page_num, link->file_list_page_size);
                BOOST_LOG_TRIVIAL(info) << "lan: [filelist-5291] paginate " << type << "/" << action
                                        << " dev=" << device_id << " topic=" << log_text(topic)
                                        << " msgid=" << log_text(reply_key)
                                        << " page_num=" << link->file_list_page_num
                                        << " page_size=" << link->file_list_page_size << " before[" << before
                                        << "] after[" << records_summary(parsed) << "]";
            } else if (link->file_list_page_size < 1) {
                BOOST_LOG_TRIVIAL(info) << "lan: [filelist-5291] NOT paginated(no recorded request page) " << type
                                        << "/" << action << " dev=" << device_id << " msgid=" << log_text(reply_key)
                                        << " [" << before << "]";
            } else {
                BOOST_LOG_TRIVIAL(info) << "lan: [filelist-5291] passthrough(records<=page_size, device already paged) "
                                        << type << "/" << action << " dev=" << device_id
                                        << " msgid=" << log_text(reply_key)
                                        << " page_size=" << link->file_list_page_size << " [" << before << "]";
            }
        }

        // A reply with no pending call under this key passes through untouched. A matching one
        // completes with OK and the parsed JSON, which may already be paged.
        if (!reply_key.empty() && pending_calls.count(device_id)) {
            complete_pending_call(device_id, reply_key, DownlinkReply{true, ErrorCode::OK, "", parsed});
            // The callback may have removed the link.
            link = find_connection(device_id);
            if (!link) return;
        }

        const json* data = nullptr;
        if (const auto d = parsed.find("data"); d != parsed.end()) data = &*d;
        // For "info" messages the word is data.state; for all others it is the top-level "state".
        // Only "free" and "busy" count, and any other word maps to kOffline and is ignored. A
        // state is published only when it differs from the stored status.
        const std::string word = type == "info" ? (data ? json_get_string(*data, "state", "") : std::string())
                                                : json_get_string(parsed, "state", "");
        const DeviceStatus status = word == "free" ? kFree : word == "busy" ? kBusy : kOffline;
        if (status != kOffline && status != link->device_status) {
            link->device_status = status;
            publish_state(device_id, status_to_string(status));
        }

        Brenvik::IPC::BizEnvelope envelope;
        if (Brenvik::IPC::parse_biz_envelope(parsed, envelope)) {
            // Sequence numbers restart at 0 on each connect, so the first frame after a connect
            // gets 1. The v1 hook receives the same number as the frame.
            const std::uint64_t n = ++link->seq;
            try {
                json frame = Brenvik::IPC::make_biz_frame(envelope, parsed);
                frame["seq"] = n;
                frame["origin"] = "push";
                // Only fileDetails, listLocal and listUdisk are normalised. listVideo, though
                // paged above, goes out as it came.
                if (envelope.type == "file") {
                    if (envelope.action == "fileDetails") dc::normalize_v1_file_details(frame);
                    else if (envelope.action == "listLocal" || envelope.action == "listUdisk")
                        dc::normalize_v1_file_list(frame);
                }
                frame["device_id"] = device_id;
                publish_clean(dispatcher, Brenvik::IPC::routes::lan_biz_route(device_id), "device_business_event",
                              std::move(frame));
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(warning) << "lan: dropping business frame " << log_text(envelope.type) << "/"
                                           << log_text(envelope.action) << ": " << e.what();
            }
            if (v1_message_handler) {
                try {
                    v1_message_handler(device_id, topic, parsed, n);
                } catch (const std::exception& e) {
                    BOOST_LOG_TRIVIAL(warning) << "lan: v1 message handler threw for topic " << log_text(topic)
                                               << ": " << e.what();
                }
            }
            link = find_connection(device_id);
            if (!link) return;
        }

        // The v2 hook takes its own sequence number. A message that is both a business message and
        // on a v2 topic uses two: after seq 4, the frame gets 5 and the v2 hook 6.
        if (dc::is_v2_topic(topic) && v2_message_handler) {
            const std::uint64_t n = ++link->seq;
            try {
                v2_message_handler(device_id, topic, parsed, n);
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(warning) << "lan: v2 message handler threw for topic " << log_text(topic) << ": "
                                           << e.what();
            }
        }
    }();

    // The raw text copies the whole payload: only for a session that asked.
    const std::string route = Brenvik::IPC::routes::lan_msg_route(device_id);
    // Skips the payload copy and the UTF-8 repair when no session is subscribed.
    if (!dispatcher.has_subscribers(route)) return;
    try {
        // Topic and payload are repaired because the IPC encoder refuses invalid UTF-8. Any
        // remaining error only drops this message.
        dispatcher.publish(route, "lan_message",
                           json{{"device_id", device_id},
                                {"topic", utf8_or_replaced(topic)},
                                {"payload", utf8_or_replaced(payload)}});
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "lan: dropping message on " << log_text(topic) << ": " << e.what();
    }
}

}  // namespace BrenvikDaemon
