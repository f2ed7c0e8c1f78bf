/*
 * Runs the three LAN IPC actions and the printer handshake that comes before each link. A
 * "lan_connect" checks the ip, then does one of three things: it reuses the link that ip_to_device
 * maps the ip to, joins a fetch already in pending_connects for that ip, or opens a new
 * PendingConnect with a deadline and starts the param fetch. The fetch result is checked, becomes
 * a DeviceConnection in connections, answers every waiter, runs param_result_handler and then
 * attempt_connect. Restores of stored printers share pending_connects, marked restore, and their
 * timer fetches again instead of timing out. Every timer handler first checks alive_token(), so
 * nothing runs once the daemon is gone.
 */
#include "lan/lan_manager_daemon.hpp"

#include <exception>
#include <utility>

#include <boost/log/trivial.hpp>

#include "daemon/ipc_server.hpp"
#include "datacenter/rules/topics.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "lan/lan_ctrl_url.hpp"
#include "net/mqtt_client.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

namespace {

// Used both for a missing or empty 'ip' and for one that is not an IPv4 address, so the client
// sees one message for either.
constexpr const char* kIpRequired = "lan_connect requires a non-empty string field 'ip' of a discovered device";
constexpr const char* kFetchTimedOut = "lan_connect timed out while fetching device connection parameters";
// Used when a fetch reports success but names no device id.
constexpr const char* kNoDeviceId = "param fetch returned no deviceId; lan_connect cannot complete";

}  // namespace

// Timings come by value; a caller that passes none gets LanTimings' defaults.
LanManagerDaemon::LanManagerDaemon(boost::asio::io_context& io, EventDispatcher& dispatcher, LanTimings timings)
    : io(io), dispatcher(dispatcher), timings(std::move(timings)) {}

// stop() returns at once if it already ran, so an explicit stop before destruction does no harm.
LanManagerDaemon::~LanManagerDaemon() { stop(); }

// Returns true at once after a success. A thrown exception counts as a failure, and initialized
// stays false, so a later call tries again. error is cleared first, so it is empty whenever true
// is returned.
bool LanManagerDaemon::init(const std::string& pem_dir, std::string& error) {
    error.clear();
    if (initialized) return true;
    bool ok = false;
    try {
        ok = mqtt_init_client("", pem_dir.c_str());
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "lan: mqtt_init_client: " << e.what();
    }
    if (!ok) {
        error = "mqtt_init_client failed (tmp dir '" + pem_dir + "')";
        return false;
    }
    initialized = true;
    return true;
}

// Each handler captures this, so the daemon must outlive the server's use of these actions.
void LanManagerDaemon::register_actions(IPCServer& server) {
    server.register_action("lan_connect", [this](const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
        handle_connect(session, std::move(request));
    });
    server.register_action("lan_disconnect",
                           [this](const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
                               handle_disconnect(session, std::move(request));
                           });
    server.register_action("lan_state_get",
                           [this](const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
                               handle_state_get(session, std::move(request));
                           });
}

// A null session means the client is gone; the reply is dropped.
void LanManagerDaemon::reply(const std::shared_ptr<ClientSession>& session, const IPCMessage& message) {
    if (session) session->transport->async_send(message);
}

// Every value but kFree and kBusy, kOffline included, reads "offline".
const char* LanManagerDaemon::status_to_string(DeviceStatus status) {
    switch (status) {
        case kFree: return "free";
        case kBusy: return "busy";
        default: return "offline";
    }
}

const char* LanManagerDaemon::link_state_to_string(LinkState state) {
    switch (state) {
        case kConnected: return "connected";
        case kConnecting: return "connecting";
        default: return "disconnected";
    }
}

// A link that exists but is not yet up reads "connecting". A freshly created link is in this state
// until its client reports the link up.
LanManagerDaemon::LinkState LanManagerDaemon::link_state_of(const std::string& device_id) const {
    const auto it = connections.find(device_id);
    if (it == connections.end()) return kDisconnected;
    return it->second->link_up ? kConnected : kConnecting;
}

// The pointer is owned by connections and dangles once remove_device or stop erases the entry.
LanManagerDaemon::DeviceConnection* LanManagerDaemon::find_connection(const std::string& device_id) {
    const auto it = connections.find(device_id);
    return it == connections.end() ? nullptr : it->second.get();
}

// Checks run in this order: ip, MQTT init, lookup hook, reuse of a known link, joining a pending
// fetch, fetcher hook, and only then a new fetch.
void LanManagerDaemon::handle_connect(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    std::string ip;
    // A payload that is not an object, or an 'ip' that is not a string, leaves ip empty and is
    // rejected below.
    if (request.payload.is_object()) {
        const auto it = request.payload.find("ip");
        if (it != request.payload.end() && it->is_string()) ip = it->get<std::string>();
    }
    if (ip.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "lan: lan_connect rejected from client " << (session ? session->sink_id() : 0)
                                   << ": missing/empty 'ip' field";
        return reply(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, kIpRequired));
    }
    // Only a dotted IPv4 address: anything else would reach the handshake's
    // URL and the address map as a host name, a port or a path.
    if (!is_lan_ipv4_address(ip)) {
        BOOST_LOG_TRIVIAL(warning) << "lan: lan_connect rejected from client " << (session ? session->sink_id() : 0)
                                   << ": 'ip' is not an IPv4 address: " << log_text(ip);
        return reply(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, kIpRequired));
    }
    if (!initialized) {
        BOOST_LOG_TRIVIAL(error) << "lan: lan_connect ip=" << ip << " rejected: daemon mqtt stack is not initialized";
        return reply(session, make_error_response(request, ErrorCode::INTERNAL_ERROR, "daemon mqtt stack unavailable"));
    }
    // Only its presence is required; it is not called here.
    if (!device_lookup) {
        BOOST_LOG_TRIVIAL(error) << "lan: lan_connect ip=" << ip
                                 << " rejected: device lookup not wired up in daemon_main";
        return reply(session, make_error_response(request, ErrorCode::INTERNAL_ERROR, "lan device lookup unavailable"));
    }
    // A mapping whose link is gone is stale: it is erased and the request falls through to a new
    // fetch rather than reporting a device that has no link.
    if (const auto mapped = ip_to_device.find(ip); mapped != ip_to_device.end()) {
        if (connections.count(mapped->second)) {
            const LinkState state = link_state_of(mapped->second);
            return reply(session, make_response(request, json{{"device_id", mapped->second},
                                                                {"broker", link_state_to_string(state)},
                                                                {"connected", state == kConnected},
                                                                {"reused", true}}));
        }
        BOOST_LOG_TRIVIAL(warning) << "lan: stale ip->device mapping for " << ip << " (entry missing); refetching";
        ip_to_device.erase(mapped);
    }
    // A second request for the same ip, restore entries included, waits on the fetch already
    // running instead of starting another.
    if (const auto pending = pending_connects.find(ip); pending != pending_connects.end()) {
        BOOST_LOG_TRIVIAL(info) << "lan: lan_connect ip=" << ip << " joins in-flight param fetch";
        add_waiter(*pending->second, session, std::move(request));
        return;
    }
    if (!param_fetcher) {
        BOOST_LOG_TRIVIAL(error) << "lan: lan_connect ip=" << ip
                                 << " rejected: param fetcher not wired up in daemon_main";
        return reply(session,
                     make_error_response(request, ErrorCode::INTERNAL_ERROR, "lan device param fetcher unavailable"));
    }
    // The entry's timer bounds the whole fetch: at connect_timeout, abort_pending_connect answers
    // all its waiters with TIMEOUT.
    auto entry = std::make_unique<PendingConnect>();
    entry->ip = ip;
    entry->timer = std::make_unique<boost::asio::steady_timer>(io, timings.connect_timeout);
    entry->timer->async_wait([this, alive = alive_token(), ip](const boost::system::error_code& ec) {
        // ec is set when the timer was cancelled because the fetch finished first. An expired
        // token means the daemon is gone.
        if (ec || alive.expired()) return;  // cancelled: the entry was consumed
        abort_pending_connect(ip, ErrorCode::TIMEOUT, kFetchTimedOut);
    });
    // The entry goes into the map before start_fetch, so a fetcher that calls back at once still
    // finds it in on_param_fetch_result.
    add_waiter(*entry, session, std::move(request));
    BOOST_LOG_TRIVIAL(info) << "lan: lan_connect ip=" << ip << " starting param fetch";
    pending_connects.emplace(ip, std::move(entry));
    start_fetch(ip);
}

// Waiter ids rise from 1 and are never reused. The deadline finds its waiter by id, because
// erasing earlier waiters shifts vector positions.
void LanManagerDaemon::add_waiter(PendingConnect& entry, const std::shared_ptr<ClientSession>& session,
                                  IPCMessage&& request) {
    PendingWaiter waiter;
    waiter.session = session;
    waiter.request = std::move(request);
    waiter.id = next_waiter_id++;
    waiter.timer = std::make_unique<boost::asio::steady_timer>(io, timings.connect_timeout);
    // ip and id are captured by value: the entry may already be erased or moved when the timer
    // fires.
    waiter.timer->async_wait([this, alive = alive_token(), ip = entry.ip, id = waiter.id](
                                 const boost::system::error_code& ec) {
        if (ec || alive.expired()) return;
        on_waiter_deadline(ip, id);
    });
    entry.waiters.push_back(std::move(waiter));
}

// Answers and drops only this waiter; the fetch and the other waiters go on. For a restore entry
// this is the only deadline. Example: a request that joins a restore at 10 s, with a 30 s timeout,
// gets TIMEOUT at 40 s while the restore keeps retrying.
void LanManagerDaemon::on_waiter_deadline(const std::string& ip, std::uint64_t waiter_id) {
    const auto it = pending_connects.find(ip);
    if (it == pending_connects.end()) return;
    auto& waiters = it->second->waiters;
    for (auto w = waiters.begin(); w != waiters.end(); ++w) {
        if (w->id != waiter_id) continue;
        // Moved out before erase, which would invalidate w.
        PendingWaiter waiter = std::move(*w);
        waiters.erase(w);
        BOOST_LOG_TRIVIAL(warning) << "lan: lan_connect ip=" << ip << " timed out waiting for the param fetch";
        reply(waiter.session.lock(), make_error_response(waiter.request, ErrorCode::TIMEOUT, kFetchTimedOut));
        return;
    }
}

// Cancelling each waiter's timer makes its pending handler see an error and return. Waiters whose
// session has expired are skipped, and the vector is emptied either way.
void LanManagerDaemon::answer_waiters(std::vector<PendingWaiter>& waiters,
                                      const std::function<IPCMessage(const IPCMessage&)>& make) {
    for (auto& waiter : waiters) {
        if (waiter.timer) waiter.timer->cancel();
        if (auto session = waiter.session.lock()) reply(session, make(waiter.request));
    }
    waiters.clear();
}

// The callback can arrive after the entry was aborted or timed out; on_param_fetch_result ignores
// it then.
void LanManagerDaemon::start_fetch(const std::string& ip) {
    param_fetcher(ip, [this, ip](LanFetchResult&& result) { on_param_fetch_result(ip, std::move(result)); });
}

// The entry is taken out of the map before its waiters are answered, so nothing done while
// answering finds it for this ip.
void LanManagerDaemon::abort_pending_connect(const std::string& ip, ErrorCode code, const std::string& message) {
    const auto it = pending_connects.find(ip);
    if (it == pending_connects.end()) return;
    auto entry = std::move(it->second);
    pending_connects.erase(it);
    entry->timer->cancel();
    BOOST_LOG_TRIVIAL(warning) << "lan: aborting param fetch ip=" << ip << ": " << message;
    answer_waiters(entry->waiters,
                   [&](const IPCMessage& request) { return make_error_response(request, code, message); });
}

// A result for an ip with no pending entry came after an abort, a timeout or stop, and is dropped.
void LanManagerDaemon::on_param_fetch_result(const std::string& ip, LanFetchResult&& result) {
    const auto it = pending_connects.find(ip);
    if (it == pending_connects.end()) {
        BOOST_LOG_TRIVIAL(warning) << "lan: param fetch result for ip=" << ip << " arrived after it was aborted; ignored";
        return;
    }
    // Ids become topic levels of the link's subscriptions: "+" or "#" would
    // widen them to other printers, anything not UTF-8 gets the client
    // dropped by the broker. Such a printer is treated like one that did
    // not answer.
    if (result.ok && !result.device_id.empty()) {
        // A model id is checked only when non-empty; an empty one passes.
        if (!dc::is_valid_topic_id(result.device_id)) {
            result.ok = false;
            result.error = "printer reported a device id that cannot be used in MQTT topics";
        } else if (!result.identity.model_id.empty() && !dc::is_valid_topic_id(result.identity.model_id)) {
            result.ok = false;
            result.error = "printer reported a model id that cannot be used in MQTT topics";
        }
        if (!result.ok) {
            BOOST_LOG_TRIVIAL(warning) << "lan: param fetch ip=" << ip << ": device id "
                                       << log_text(result.device_id) << " model id "
                                       << log_text(result.identity.model_id) << " refused";
        }
    }
    // Failure: a user entry is removed and every waiter gets DEVICE_UNAVAILABLE with an excerpt of
    // the error. A restore entry stays, and its waiters rely on their own deadlines.
    if (!result.ok) {
        BOOST_LOG_TRIVIAL(warning) << "lan: param fetch for ip=" << ip << " failed: " << log_text(result.error);
        if (it->second->restore) return;  // its timer fetches again
        auto entry = std::move(it->second);
        pending_connects.erase(it);
        entry->timer->cancel();
        const std::string message = "fetching device connection parameters failed: " + quote_excerpt(result.error);
        answer_waiters(entry->waiters, [&](const IPCMessage& request) {
            return make_error_response(request, ErrorCode::DEVICE_UNAVAILABLE, message);
        });
        return;
    }
    // Success ends the entry, restore or not; cancelling its timer stops a restore's retries.
    auto entry = std::move(it->second);
    pending_connects.erase(it);
    entry->timer->cancel();

    if (result.device_id.empty()) {
        BOOST_LOG_TRIVIAL(error) << "lan: " << kNoDeviceId;
        answer_waiters(entry->waiters, [&](const IPCMessage& request) {
            return make_error_response(request, ErrorCode::DEVICE_UNAVAILABLE, kNoDeviceId);
        });
        return;
    }
    const std::string device_id = result.device_id;
    // A device already linked through another ip is refused. ip_to_device is left unchanged, so no
    // second ip maps to it.
    if (connections.count(device_id)) {
        const std::string message =
            "device " + device_id + " is already connected from another ip; retry after it is released";
        BOOST_LOG_TRIVIAL(warning) << "lan: " << message;
        answer_waiters(entry->waiters, [&](const IPCMessage& request) {
            return make_error_response(request, ErrorCode::DEVICE_UNAVAILABLE, message);
        });
        return;
    }

    auto link = std::make_unique<DeviceConnection>();
    link->device_id = device_id;
    link->ip = ip;
    link->model_id = result.identity.model_id;
    link->broker_url = result.broker_url;
    link->username = result.username;
    link->password = result.password;
    link->client_id = result.client_id;
    link->ca = result.ca_pem;
    link->cert = result.cert_pem;
    link->key = result.key_pem;
    BOOST_LOG_TRIVIAL(info) << "lan: param fetch ok, ip=" << ip << " device_id=" << device_id
                            << " model_id=" << link->model_id << " broker=" << log_text(link->broker_url);
    // Recording the ip lets a later "lan_connect" for it take the reuse path.
    ip_to_device[ip] = device_id;
    // The reference stays valid after the move because the object lives behind its unique_ptr, not
    // in the map node.
    DeviceConnection& ref = *link;
    connections.emplace(device_id, std::move(link));

    // link_up is still false here, so every waiter is told "connecting", with connected false.
    const char* state = link_state_to_string(link_state_of(device_id));
    answer_waiters(entry->waiters, [&](const IPCMessage& request) {
        return make_response(request, json{{"device_id", device_id}, {"broker", state}, {"connected", false},
                                           {"reused", false}});
    });
    // A throwing handler is only logged, so attempt_connect below still runs.
    if (param_result_handler) {
        try {
            param_result_handler(device_id, ip, result);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(warning) << "lan: param result handler threw for device " << device_id << ": "
                                       << e.what();
        }
    }
    attempt_connect(ref);
}

// Skipped when not initialized, when either argument is empty, when the ip is not IPv4, when no
// fetcher is installed, or after stop. The last check stops retries from re-arming once stop has
// run.
void LanManagerDaemon::restore_connection(const std::string& device_id, const std::string& ip, bool first_try) {
    BOOST_LOG_TRIVIAL(info) << "restore_connection: device_id = " << log_text(device_id) << ", ip = " << log_text(ip)
                            << ", first_try = " << (first_try ? 1 : 0);
    if (!initialized || device_id.empty() || ip.empty()) {
        BOOST_LOG_TRIVIAL(info) << "lan: restore skipped device=" << log_text(device_id)
                                << " (initialized=" << (initialized ? 1 : 0) << ")";
        return;
    }
    if (!is_lan_ipv4_address(ip)) {
        BOOST_LOG_TRIVIAL(warning) << "lan: restore skipped device=" << log_text(device_id)
                                   << " (stored address is not an IPv4 address: " << log_text(ip) << ")";
        return;
    }
    if (!param_fetcher) {
        BOOST_LOG_TRIVIAL(warning) << "lan: restore skipped device=" << device_id << " (param fetcher not wired)";
        return;
    }
    if (stopped) return;
    // Each arming schedules one call with first_try false after restore_retry.
    auto arm = [this, device_id, ip](boost::asio::steady_timer& timer) {
        timer.expires_after(timings.restore_retry);
        timer.async_wait([this, alive = alive_token(), device_id, ip](const boost::system::error_code& ec) {
            if (ec || alive.expired()) return;
            restore_connection(device_id, ip, false);
        });
    };
    // A restore entry is made only when no entry for the ip exists; an existing one is kept as it
    // is.
    if (first_try) {
        if (!pending_connects.count(ip)) {
            auto entry = std::make_unique<PendingConnect>();
            entry->ip = ip;
            entry->restore = true;
            entry->restore_device_id = device_id;
            entry->timer = std::make_unique<boost::asio::steady_timer>(io);
            arm(*entry->timer);
            pending_connects.emplace(ip, std::move(entry));
        }
        start_fetch(ip);
        return;
    }
    // With no entry left, because the fetch succeeded or the device was removed, the retry chain
    // ends. Re-arming before fetching keeps retries going whatever the result; a success cancels
    // the timer.
    const auto it = pending_connects.find(ip);
    if (it == pending_connects.end()) return;
    arm(*it->second->timer);
    start_fetch(ip);
}

// A missing device_id becomes the empty string. The reply is always a success echoing the id,
// known or not.
void LanManagerDaemon::handle_disconnect(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const std::string device_id = json_get_string(request.payload, "device_id", "");
    remove_device(device_id, "removed");
    reply(session, make_response(request, json{{"device_id", device_id}}));
}

// An unknown or missing id reports "disconnected".
void LanManagerDaemon::handle_state_get(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const std::string device_id = json_get_string(request.payload, "device_id", "");
    reply(session, make_response(request, json{{"device_id", device_id},
                                               {"broker", link_state_to_string(link_state_of(device_id))}}));
}

// A null reason only drops pending calls and the link. A non-null one also publishes that state,
// ends the device's restores and runs device_forgotten_handler.
void LanManagerDaemon::remove_device(const std::string& device_id, const char* reason) {
    if (reason) publish_state(device_id, reason);
    fail_pending_calls(device_id, ErrorCode::DEVICE_UNAVAILABLE, "device " + device_id + " was removed");
    if (const auto it = connections.find(device_id); it != connections.end()) {
        // Every ip mapped to this device is erased, so a later "lan_connect" from it fetches
        // again.
        for (auto m = ip_to_device.begin(); m != ip_to_device.end();) {
            m = m->second == device_id ? ip_to_device.erase(m) : std::next(m);
        }
        // The client is destroyed while the link is still owned by the map.
        destroy_client(*it->second);
        connections.erase(it);
        // Only here: any session may name any device id, and a device
        // without a link (a cloud printer, one not linked yet) keeps its
        // holder's lease.
        if (link_removed_handler) link_removed_handler(device_id);
    }
    // A forgotten printer's restore ends too, or it would come back when the
    // printer answers again.
    if (reason && !device_id.empty()) {
        // erase returns the next iterator, so removal is safe during the walk.
        for (auto it = pending_connects.begin(); it != pending_connects.end();) {
            if (!it->second->restore || it->second->restore_device_id != device_id) {
                ++it;
                continue;
            }
            auto entry = std::move(it->second);
            it = pending_connects.erase(it);
            entry->timer->cancel();
            BOOST_LOG_TRIVIAL(info) << "lan: restore of device " << device_id << " ip=" << entry->ip << " ended";
            // Waiters that joined the ended restore are told the device was removed, not left to
            // time out.
            answer_waiters(entry->waiters, [&](const IPCMessage& request) {
                return make_error_response(request, ErrorCode::DEVICE_UNAVAILABLE,
                                           "device " + device_id + " was removed");
            });
        }
    }
    if (reason && device_forgotten_handler) device_forgotten_handler(device_id);
}

// Runs only once. Timers are cancelled before their owners are cleared, so queued handlers see an
// error. Pending "lan_connect" requests are dropped without a reply.
void LanManagerDaemon::stop() {
    if (stopped) return;
    stopped = true;
    for (auto& [ip, entry] : pending_connects) {
        entry->timer->cancel();
        for (auto& waiter : entry->waiters) waiter.timer->cancel();
    }
    pending_connects.clear();
    ip_to_device.clear();
    for (auto& [device, calls] : pending_calls) {
        for (auto& [key, call] : calls) call->timer->cancel();
    }
    pending_calls.clear();
    for (auto& [device, link] : connections) destroy_client(*link);
    connections.clear();
}

}  // namespace BrenvikDaemon
