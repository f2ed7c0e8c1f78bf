// What an account's connection receives, queued off the MQTT library's
// thread (capped per account) and then handled on the event loop: the connection
// events with their "cloud_state" announcements and hook calls, and the
// printer messages, routed by topic to the slicer and the hooks. Also the
// one outbound step, publishing on a live connection.

#include <exception>

#include <boost/log/trivial.hpp>

#include "cloud/cloud_session_manager.hpp"
#include "datacenter/rules/normalizers.hpp"
#include "datacenter/rules/topics.hpp"
#include "ipc/biz_envelope.hpp"
#include "ipc/ipc_message.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "net/mqtt_client.hpp"

namespace BrenvikDaemon {

using Brenvik::MQTT::Event;
using nlohmann::json;

namespace {

// Any value outside the seven listed events logs as "UNKNOWN", so handle_mqtt_event can always
// name what it drops or reports.
const char* event_name(int event) {
    switch (event) {
        case Brenvik::MQTT::CONNECTED: return "CONNECTED";
        case Brenvik::MQTT::DISCONNECTED: return "DISCONNECTED";
        case Brenvik::MQTT::RECONNECTED: return "RECONNECTED";
        case Brenvik::MQTT::CONNECTION_LOST: return "CONNECTION_LOST";
        case Brenvik::MQTT::SUBCRIBE: return "SUBSCRIBE";
        case Brenvik::MQTT::UNSUBCRIBE: return "UNSUBSCRIBE";
        case Brenvik::MQTT::PUBLISH: return "PUBLISH";
        default: return "UNKNOWN";
    }
}

// These three actions get the page handling below, but only "listLocal" and "listUdisk" are
// normalised later, so a "listVideo" reply can be paginated yet is never normalised.
bool is_file_list_action(const std::string& action) {
    return action == "listLocal" || action == "listUdisk" || action == "listVideo";
}

// The "data"."records" array of a payload, or null.
const json* records_of(const json& payload) {
    // A missing "data", a "data" that is not an object, and a missing or non-array "records" all
    // give null. The result points into the payload itself, so its size is read before the payload
    // is paginated.
    const auto data = payload.find("data");
    if (data == payload.end() || !data->is_object()) return nullptr;
    const auto records = data->find("records");
    return records != data->end() && records->is_array() ? &*records : nullptr;
}

// The payload as a text the slicer can be sent: bytes that are not UTF-8
// become U+FFFD, so that one bad byte does not cost the slicer the message.
std::string payload_text(const std::string& payload) {
    // Wrapping the bytes as a JSON string and dumping with the replace handler writes each invalid
    // sequence as U+FFFD. ensure_ascii is false, so valid non-ASCII stays as it is. Parsing that
    // dump back yields the repaired text without quotes or escapes. For example, "ab" followed by
    // a lone 0xFF byte and "cd" comes back as "ab", then U+FFFD, then "cd".
    return json::parse(json(payload).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

}  // namespace

void CloudSessionManager::report_inbound_drops(const std::string& user_id, std::uint64_t dropped,
                                               const Brenvik::MQTT::BacklogLimits& caps) {
    BOOST_LOG_TRIVIAL(warning) << "cloud: dropped " << dropped << " messages (user=" << log_text(user_id)
                               << "): more than " << caps.max_messages << " messages or "
                               << caps.max_bytes / (1024 * 1024) << " MiB were waiting";
}

// A failing publish is logged and swallowed, so the connect or drop handling that called it
// carries on. The states sent here are "connected", "disconnected" and, through teardown,
// "removed".
void CloudSessionManager::publish_state(const std::string& user_id, const char* state) {
    try {
        dispatcher.publish("cloud", "cloud_state", json{{"state", state}, {"user_id", user_id}});
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "cloud: dropping cloud_state " << state << ": " << e.what();
    }
}

// All three of a connection entry, the live flag and a client are needed. If any is missing, the
// call returns NOT_CONNECTED without calling the MQTT layer. A nonzero library code becomes
// INTERNAL_ERROR.
int CloudSessionManager::publish(const std::string& user_id, const std::string& topic, const std::string& payload) {
    const Connection* conn = find_conn(user_id);
    if (conn != nullptr && conn->live && conn->client) {
        const std::int32_t rc = mqtt_publish(conn->client, topic.c_str(), payload.data(),
                                             static_cast<std::uint32_t>(payload.size()));
        if (rc == 0) return static_cast<int>(Brenvik::IPC::ErrorCode::OK);
        BOOST_LOG_TRIVIAL(warning) << "cloud: mqtt_publish failed with code " << rc << " (user=" << log_text(user_id)
                                   << ", topic=" << log_text(topic) << ")";
        return static_cast<int>(Brenvik::IPC::ErrorCode::INTERNAL_ERROR);
    }
    BOOST_LOG_TRIVIAL(warning) << "cloud: publish rejected, connection not live (user=" << log_text(user_id)
                               << ", topic=" << log_text(topic) << ")";
    return static_cast<int>(Brenvik::IPC::ErrorCode::NOT_CONNECTED);
}

// Events can arrive after the account was torn down while they waited in the queue; those find no
// entry and are only logged.
void CloudSessionManager::handle_mqtt_event(const std::string& user_id, Event event, bool ok,
                                            const std::string& text) {
    const char* name = event_name(event);
    Connection* conn = find_conn(user_id);
    if (conn == nullptr) {
        BOOST_LOG_TRIVIAL(debug) << "cloud: dropping " << name << " event, no connection (user=" << log_text(user_id)
                                 << ")";
        return;
    }
    // Empty library text adds nothing to the log lines; otherwise it is appended sanitised after a
    // colon.
    const std::string detail = text.empty() ? "" : ": " + log_text(text);
    switch (event) {
        case Brenvik::MQTT::CONNECTED:
        case Brenvik::MQTT::RECONNECTED: {
            // A failed connect acknowledgement takes the same path as a refused connect: live
            // cleared, the attempt counted, and a back-off timer armed.
            if (!ok) {
                BOOST_LOG_TRIVIAL(warning) << "cloud: " << name << " reported failure (user=" << log_text(user_id)
                                           << ")" << detail;
                on_connect_failed(user_id);
                return;
            }
            // Only a change from not live to live resubscribes and announces, so a second success
            // report for the same connect is silent. Resetting attempts makes the next back-off
            // start again at backoff_unit.
            const bool was_live = conn->live;
            conn->live = true;
            conn->attempts = 0;
            if (!was_live) {
                BOOST_LOG_TRIVIAL(info) << "cloud: connected (user=" << log_text(user_id) << ")";
                resubscribe_all(*conn);
                publish_state(user_id, "connected");
            }
            // The hooks above may have closed the connection.
            conn = find_conn(user_id);
            // resync_pending is set only by a drop, so the reconnected hook fires once for each
            // connect that follows a loss and never for an account's first connect.
            if (conn != nullptr && conn->resync_pending) {
                conn->resync_pending = false;
                if (account_reconnected_handler) {
                    try {
                        account_reconnected_handler(user_id);
                    } catch (const std::exception& e) {
                        BOOST_LOG_TRIVIAL(warning) << "cloud: reconnected handler threw (user=" << log_text(user_id)
                                                   << "): " << e.what();
                    }
                }
            }
            return;
        }
        case Brenvik::MQTT::DISCONNECTED:
        case Brenvik::MQTT::CONNECTION_LOST: {
            // Only the first drop is logged and announced; further losses while already not live
            // stay quiet but still count toward the back-off.
            if (conn->live) {
                BOOST_LOG_TRIVIAL(warning) << "cloud: " << name << " (user=" << log_text(user_id) << ")" << detail;
                conn->live = false;
                publish_state(user_id, "disconnected");
            }
            // The client connects with a clean session, so grants recorded before the drop no
            // longer hold; they are rebuilt from the acknowledgements to resubscribe_all after the
            // next connect.
            conn->granted_v1.clear();
            conn->granted_v2.clear();
            // With default timings, a third loss in a row raises attempts from 2 to 3, giving a
            // wait of 1000 ms * 8 = 8 s.
            conn->attempts += 1;
            conn->resync_pending = true;
            if (account_disconnected_handler) {
                try {
                    account_disconnected_handler(user_id);
                } catch (const std::exception& e) {
                    BOOST_LOG_TRIVIAL(warning) << "cloud: disconnected handler threw (user=" << log_text(user_id)
                                               << "): " << e.what();
                }
            }
            // The hook above may have removed the account; schedule_reconnect looks it up again
            // and then arms no timer.
            schedule_reconnect(user_id);
            return;
        }
        case Brenvik::MQTT::SUBCRIBE:
        case Brenvik::MQTT::UNSUBCRIBE:
            if (ok) {
                BOOST_LOG_TRIVIAL(info) << "cloud: " << name << " granted (user=" << log_text(user_id) << ")"
                                        << detail;
            } else {
                BOOST_LOG_TRIVIAL(warning) << "cloud: " << name << " denied (user=" << log_text(user_id) << ")"
                                           << detail;
            }
            // Both granted and denied acknowledgements go to update_granted, which receives the ok
            // flag and the library text.
            update_granted(*conn, event, ok, text);
            return;
        // PUBLISH and unknown events carry nothing this manager acts on.
        default:
            return;
    }
}

void CloudSessionManager::handle_mqtt_message(const std::string& user_id, const std::string& topic,
                                              const std::string& payload) {
    if (find_conn(user_id) == nullptr) return;
    BOOST_LOG_TRIVIAL(debug) << "cloud: inbound topic=" << log_text(topic) << " user=" << log_text(user_id)
                             << " payload=" << payload.size() << "B";
    // A payload that fails to parse comes back discarded. It still reaches the slicer as raw text
    // below, but it stops before any hook, because only objects go further.
    json parsed = parse_peer_json(payload);
    // The raw text copies the whole payload: only when a session listens.
    if (dispatcher.has_subscribers("cloud")) {
        try {
            // A payload that parsed is valid UTF-8 already; only the others are
            // looked at byte by byte.
            dispatcher.publish("cloud", "cloud_message",
                               json{{"topic", topic},
                                    {"payload", parsed.is_discarded() ? payload_text(payload) : payload},
                                    {"user_id", user_id}});
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(warning) << "cloud: dropping message on " << log_text(topic) << ": " << e.what();
        }
    }
    // Arrays, scalars and unparsed payloads end here, after the raw event.
    if (!parsed.is_object()) return;

    // Notify topics are checked first, then v2, and everything else counts as v1. Notify messages
    // take no sequence number and produce no business frame.
    if (dc::is_notify_topic(topic)) {
        const auto notify = dc::parse_notify_topic(topic);
        if (notify.valid && !notify.device.empty() && protocol_changed_handler) {
            try {
                protocol_changed_handler(user_id, notify.device, parsed);
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(warning) << "cloud: protocol changed handler threw for topic " << log_text(topic)
                                           << ": " << e.what();
            }
        }
        return;
    }

    if (dc::is_v2_topic(topic)) {
        const auto v2 = dc::parse_v2_topic(topic);
        if (v2.valid && !v2.device.empty() && cloud_v2_message_handler) {
            Connection* conn = find_conn(user_id);
            if (conn == nullptr) return;
            // The counter is per account and shared with v1 business frames, so both hooks and the
            // slicer see one increasing order. A v2 message that has no handler or a bad topic
            // takes no number.
            const std::uint64_t seq = ++conn->seq;
            try {
                cloud_v2_message_handler(user_id, v2.device, topic, parsed, seq);
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(warning) << "cloud: v2 message handler threw for topic " << log_text(topic) << ": "
                                           << e.what();
            }
        }
        return;
    }

    // Anything else is a v1 topic. A header of another kind ends here.
    const auto type_it = parsed.find("type");
    const auto action_it = parsed.find("action");
    if ((type_it != parsed.end() && !type_it->is_string()) || (action_it != parsed.end() && !action_it->is_string())) {
        return;
    }
    // An absent field reads as empty, so a message without "type" skips the file-list block and
    // goes straight to envelope parsing.
    const std::string type = json_get_string(parsed, "type", "");
    const std::string action = json_get_string(parsed, "action", "");
    // Parsed once, and used both for the page lookup and for the v1 hook at the end.
    const auto v1 = dc::parse_v1_topic(topic);

    if (type == "file" && is_file_list_action(action)) {
        // A provider that is absent, returns false or throws leaves known false, and the listing
        // then passes through unchanged.
        int page = 0;
        int limit = 0;
        bool known = false;
        if (v1.valid && !v1.device.empty() && file_list_page_provider) {
            try {
                known = file_list_page_provider(v1.device, page, limit);
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(warning) << "cloud: file list page provider threw for device " << log_text(v1.device)
                                           << ": " << e.what();
                known = false;
            }
        }
        if (const json* records = records_of(parsed)) {
            const auto n = static_cast<long long>(records->size());
            // Pagination happens only when the page is known, the limit is positive and the
            // records outnumber it. For example, 120 records with page 2 and limit 50 are cut by
            // paginate_v1_file_list, while 30 records with limit 50 are only logged and left as
            // they are.
            if (known && limit > 0 && limit < n) {
                dc::paginate_v1_file_list(parsed, page, limit);
                BOOST_LOG_TRIVIAL(info) << "cloud: [filelist-5291] paginate " << log_text(type) << "/"
                                        << log_text(action) << " dev=" << log_text(v1.device)
                                        << " topic=" << log_text(topic) << " page_num=" << page
                                        << " page_size=" << limit << " records(before)=" << n;
            } else if (known && limit > 0) {
                BOOST_LOG_TRIVIAL(info) << "cloud: [filelist-5291] passthrough(records<=page_size) " << log_text(type)
                                        << "/" << log_text(action) << " dev=" << log_text(v1.device)
                                        << " page_size=" << limit << " records=" << n;
            }
        } else if (known && limit > 0) {
            BOOST_LOG_TRIVIAL(info) << "cloud: [filelist-5291] passthrough(records<=page_size) " << log_text(type)
                                    << "/" << log_text(action) << " dev=" << log_text(v1.device)
                                    << " page_size=" << limit << " records=0";
        }
    }

    Brenvik::IPC::BizEnvelope envelope;
    // Without a valid business envelope, nothing more happens: no frame is made and the v1 hook is
    // not called either.
    if (!Brenvik::IPC::parse_biz_envelope(parsed, envelope)) return;
    Connection* conn = find_conn(user_id);
    if (conn == nullptr) return;
    const std::uint64_t seq = ++conn->seq;
    try {
        // "seq", "origin" and "topic" are set after the frame is built, so they replace whatever
        // make_biz_frame put under those keys.
        json frame = Brenvik::IPC::make_biz_frame(envelope, parsed);
        frame["seq"] = seq;
        frame["origin"] = "push";
        frame["topic"] = topic;
        // Normalisation works on the frame only. The v1 hook still receives the payload as
        // paginated but not normalised.
        if (envelope.type == "file") {
            if (envelope.action == "fileDetails") {
                dc::normalize_v1_file_details(frame);
            } else if (envelope.action == "listLocal" || envelope.action == "listUdisk") {
                dc::normalize_v1_file_list(frame);
            }
        }
        // The frame goes to the "cloud:biz" channel; unlike the raw event, it is built without
        // first checking for subscribers.
        dispatcher.publish("cloud:biz", "cloud_business_event", std::move(frame));
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "cloud: dropping business frame " << log_text(envelope.type) << "/"
                                   << log_text(envelope.action) << ": " << e.what();
    }
    // The hook receives the same seq as the frame, even when building or publishing the frame
    // threw.
    if (cloud_v1_message_handler && v1.valid && !v1.device.empty()) {
        try {
            cloud_v1_message_handler(user_id, v1.device, topic, parsed, seq);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(warning) << "cloud: v1 message handler threw for topic " << log_text(topic) << ": "
                                       << e.what();
        }
    }
}

}  // namespace BrenvikDaemon
