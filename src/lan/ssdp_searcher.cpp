#include "lan/ssdp_searcher.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include "daemon/ipc_server.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_response;
using nlohmann::json;

namespace {

std::string record_key(const json& record) {
    std::string key = json_get_string(record, "cn", "");
    return key.empty() ? json_get_string(record, "url", "") : key;
}

// Reads an unsigned number (a fraction cut, a negative one counted as huge)
// and holds it at `limit`, saying so in the log.
std::uint32_t read_clamped(const json& payload, const char* key, std::uint32_t fallback, std::uint32_t limit) {
    const auto value = detail::json_get_number<std::uint64_t>(payload, key, fallback);
    if (value <= limit) return static_cast<std::uint32_t>(value);
    BOOST_LOG_TRIVIAL(warning) << "ssdp: ssdp_search " << key << " " << value << " clamped to " << limit;
    return limit;
}

}  // namespace

void ssdp_searcher_callback(void* context, const char* identifier, const char* model, const char* location,
                            unsigned char finished) {
    auto* searcher = static_cast<SsdpSearcher*>(context);
    if (finished) {
        searcher->post_finished();
        return;
    }
    searcher->add_finding(json{{"cn", identifier ? identifier : ""},
                               {"model", model ? model : ""},
                               {"url", location ? location : ""}});
}

SsdpSearcher::SsdpSearcher(boost::asio::io_context& io, EventDispatcher& dispatcher, SsdpTimings timings)
    : io(io), dispatcher(dispatcher), timings(std::move(timings)), refresh_timer(io) {}

SsdpSearcher::~SsdpSearcher() { stop(); }

void SsdpSearcher::register_actions(IPCServer& server) {
    server.register_action("ssdp_search", [this](const std::shared_ptr<ClientSession>& session,
                                                 IPCMessage&& request) {
        handle_search_request(session, std::move(request));
    });
}

void SsdpSearcher::start_periodic_refresh() {
    refresh_timer.expires_after(timings.refresh_every);
    // A wait that had already expired when the searcher went is still run,
    // with no error: it finds the searcher gone.
    refresh_timer.async_wait([this, alive = std::weak_ptr<const bool>(life)](const boost::system::error_code& ec) {
        if (ec || alive.expired()) return;
        on_refresh_timer();
    });
}

void SsdpSearcher::on_refresh_timer() {
    if (stopped) return;
    if (!searching && dispatcher.subscription_count() > 0) {
        start_search(target, timings.periodic_count, static_cast<std::uint32_t>(timings.periodic_cycle.count()), true);
    }
    start_periodic_refresh();
}

void SsdpSearcher::stop() {
    if (stopped) return;
    stopped = true;
    refresh_timer.cancel();
    engine.wait_search_devices();
}

void SsdpSearcher::handle_search_request(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const std::string st = json_get_string(request.payload, "st", target);
    const std::uint32_t count = read_clamped(request.payload, "count", 4, kMaxCount);
    const std::uint32_t timeout_ms = read_clamped(request.payload, "timeout_ms", 2000, kMaxTimeoutMs);
    pending.push_back(PendingRequest{session, std::move(request)});
    if (searching) return;
    const int ret = start_search(st, count, timeout_ms, false);
    if (ret != 0) {
        BOOST_LOG_TRIVIAL(warning) << "ssdp: search_devices(st=" << log_text(st) << ") failed to start, ret "
                                   << ret;
        respond_pending(ret, cached_devices());
    }
}

int SsdpSearcher::start_search(const std::string& st, std::uint32_t count, std::uint32_t timeout_ms,
                               bool periodic_search) {
    {
        std::lock_guard lock(findings_mutex);
        findings.clear();
    }
    target = st;
    periodic = periodic_search;
    searching = true;
    const int ret = engine.search_devices(st.c_str(), count, timeout_ms, this, &ssdp_searcher_callback);
    if (ret != 0) {
        searching = false;
        return ret;
    }
    BOOST_LOG_TRIVIAL(info) << "ssdp: search started (st=" << log_text(st) << ", count=" << count
                            << ", timeout=" << timeout_ms << " ms, periodic=" << (periodic_search ? 1 : 0) << ")";
    return 0;
}

void SsdpSearcher::add_finding(json record) {
    std::lock_guard lock(findings_mutex);
    findings.push_back(std::move(record));
}

void SsdpSearcher::post_finished() {
    // Destroying the searcher waits for the running search, whose finished
    // report is then still queued on the loop: it must find nothing to run.
    boost::asio::post(io, [this, alive = std::weak_ptr<const bool>(life)] {
        if (alive.lock()) on_search_finished();
    });
}

void SsdpSearcher::on_search_finished() {
    std::vector<json> found;
    {
        std::lock_guard lock(findings_mutex);
        found.swap(findings);
    }
    searching = false;
    if (!periodic) cache.clear();
    const auto now = timings.now();
    std::size_t changes = 0;
    for (auto& record : found) {
        const std::string key = record_key(record);
        if (key.empty()) continue;
        const auto it = cache.find(key);
        if (it == cache.end() || it->second.record != record) ++changes;
        cache[key] = CachedDevice{record, now};
    }
    for (auto it = cache.begin(); it != cache.end();) {
        if (now - it->second.last_found > timings.age_out) {
            it = cache.erase(it);
            ++changes;
        } else {
            ++it;
        }
    }
    json devices = cached_devices();
    BOOST_LOG_TRIVIAL(info) << "ssdp: search finished, " << found.size() << " reports, " << cache.size()
                            << " cached devices, " << changes << " changed";
    const bool had_pending = !pending.empty();
    respond_pending(0, devices);
    if (had_pending || !periodic || changes > 0) {
        dispatcher.publish("ssdp", "device_discovered", json{{"devices", std::move(devices)}});
    }
}

void SsdpSearcher::respond_pending(int ret, const json& devices) {
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& entry : waiting) {
        const auto session = entry.session.lock();
        if (!session) continue;
        session->transport->async_send(
            make_response(entry.request, json{{"ret", ret}, {"st", target}, {"devices", devices}}));
    }
}

json SsdpSearcher::cached_devices() const {
    json devices = json::array();
    for (const auto& [key, entry] : cache) devices.push_back(entry.record);
    return devices;
}

std::map<std::string, std::string> split_lookup_query(std::string_view query) {
    std::map<std::string, std::string> pieces;
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            pieces[std::string(piece)] = "";
        else if (eq != 0)
            pieces[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pieces;
}

std::optional<json> SsdpSearcher::find_lan_device_by_ip(const std::string& ip) const {
    if (ip.empty()) return std::nullopt;
    for (const auto& [key, entry] : cache) {
        const std::string url = json_get_string(entry.record, "url", "");
        const auto mark = url.find('?');
        if (mark == std::string::npos) continue;
        const auto pieces = split_lookup_query(std::string_view(url).substr(mark + 1));
        const auto found_ip = pieces.find("ip");
        const auto ctrl = pieces.find("ctrlType");
        if (found_ip != pieces.end() && found_ip->second == ip && ctrl != pieces.end() && ctrl->second == "lan")
            return entry.record;
    }
    return std::nullopt;
}

}  // namespace BrenvikDaemon
