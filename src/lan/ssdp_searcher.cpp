/*
 * Runs SSDP searches on the event loop, both for "ssdp_search" requests and for a periodic
 * refresh, and keeps a cache of the devices found. The engine reports devices on its own threads
 * through ssdp_searcher_callback into add_finding, which files each record under a lock by its
 * key. The finished report is posted to the loop, where on_search_finished takes the findings and
 * ages out the cache. finish_step then works turn by turn: it merges the findings, answers each
 * parked request and may publish "device_discovered". A request that arrives while a search runs
 * is parked and answered at that search's end instead of starting another search. Timer waits and
 * posted work check the life pointer, so they do nothing once the searcher is gone.
 */
#include "lan/ssdp_searcher.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include "daemon/ipc_server.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

namespace {

// The key is "cn", or "url" when "cn" is empty; an empty key means the record is neither filed nor
// cached.
std::string record_key(const json& record) {
    std::string key = json_get_string(record, "cn", "");
    return key.empty() ? json_get_string(record, "url", "") : key;
}

// Reads an unsigned number (a fraction cut, a negative one counted as huge)
// and holds it at `limit`, saying so in the log.
std::uint32_t read_clamped(const json& payload, const char* key, std::uint32_t fallback, std::uint32_t limit) {
    const auto value = detail::json_get_number<std::uint64_t>(payload, key, fallback);
    // Example: a count of 50 against kMaxCount 10 logs a warning and returns 10.
    if (value <= limit) return static_cast<std::uint32_t>(value);
    BOOST_LOG_TRIVIAL(warning) << "ssdp: ssdp_search " << key << " " << value << " clamped to " << limit;
    return limit;
}

// Callers check their capped flag first. The merge's flag starts from the collection's, so a
// search logs this at most once per phase, and the merge skips it when collection already warned.
void warn_capped() {
    BOOST_LOG_TRIVIAL(warning) << "ssdp: more than " << SsdpSearcher::kMaxDevices
                               << " devices answered this search; new ones are ignored";
}

}  // namespace

void ssdp_searcher_callback(void* context, const char* identifier, const char* model, const char* location,
                            unsigned char finished) {
    // The context is the `this` that start_search hands to the engine.
    auto* searcher = static_cast<SsdpSearcher*>(context);
    // The finished report carries no device; it is posted because this runs on an engine thread.
    if (finished) {
        searcher->post_finished();
        return;
    }
    // Null strings become "", so a missing identifier lets record_key fall back to the URL.
    json record{{"cn", identifier ? identifier : ""}, {"model", model ? model : ""}, {"url", location ? location : ""}};
    // A device may send any bytes, but a record that is not UTF-8 could go
    // out in no answer and no event: its bad bytes are replaced here.
    try {
        (void)record.dump();
    } catch (const json::exception&) {
        // With the replace handler, bad bytes become U+FFFD, and parsing that text back gives a
        // record that dumps without throwing.
        record = json::parse(record.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    searcher->add_finding(std::move(record));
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
        // After stop cancels the timer, ec is operation_aborted and nothing runs.
        if (ec || alive.expired()) return;
        on_refresh_timer();
    });
}

void SsdpSearcher::on_refresh_timer() {
    if (stopped) return;
    // A periodic search runs only when no search is busy and some subscription exists; it reuses
    // the last target. With the defaults it is 4 cycles of 2000 ms each.
    if (!searching && dispatcher.subscription_count() > 0) {
        start_search(target, timings.periodic_count, static_cast<std::uint32_t>(timings.periodic_cycle.count()), true);
    }
    // The timer is re-armed even when the search was skipped, so ticks continue until stop.
    start_periodic_refresh();
}

void SsdpSearcher::stop() {
    if (stopped) return;
    stopped = true;
    refresh_timer.cancel();
    engine.wait_search_devices();
}

void SsdpSearcher::handle_search_request(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    // Defaults: st is the last target, count is 4 and timeout is 2000 ms.
    const std::string st = json_get_string(request.payload, "st", target);
    const std::uint32_t count = read_clamped(request.payload, "count", 4, kMaxCount);
    const std::uint32_t timeout_ms = read_clamped(request.payload, "timeout_ms", 2000, kMaxTimeoutMs);
    // Requests without a session all use id 0 and share one quota.
    const std::uint64_t session_id = session ? session->id : 0;
    std::size_t waiting = 0;
    // This count starts with the new request's own id, so the byte limit includes it. The check on
    // waiting excludes it, so at most 16 requests wait per session.
    std::size_t id_bytes = request.request_id.size();
    for (const auto& entry : pending) {
        if (entry.session_id != session_id) continue;
        ++waiting;
        id_bytes += entry.request_id.size();
    }
    if (waiting >= kMaxParkedPerSession || id_bytes > kMaxParkedIdBytesPerSession) {
        BOOST_LOG_TRIVIAL(warning) << "ssdp: ssdp_search from client " << session_id << " refused, " << waiting
                                   << " of its requests already waiting";
        if (session) {
            session->transport->async_send(make_error_response(
                request, ErrorCode::INTERNAL_ERROR, "too many ssdp_search requests waiting for this session"));
        }
        return;
    }
    // A request parked during a running search gets that search's results, whatever st, count or
    // timeout it asked for.
    pending.push_back(PendingRequest{session, session_id, std::move(request.request_id)});
    if (searching) return;
    const int ret = start_search(st, count, timeout_ms, false);
    if (ret != 0) {
        BOOST_LOG_TRIVIAL(warning) << "ssdp: search_devices(st=" << log_text(st) << ") failed to start, ret "
                                   << ret;
        // Nothing else can be parked while no search runs, so only this request gets the failure
        // code, along with the current cache.
        respond_pending(ret, cached_devices());
    }
}

int SsdpSearcher::start_search(const std::string& st, std::uint32_t count, std::uint32_t timeout_ms,
                               bool periodic_search) {
    clear_findings();
    target = st;
    periodic = periodic_search;
    searching = true;
    const int ret = engine.search_devices(st.c_str(), count, timeout_ms, this, &ssdp_searcher_callback);
    if (ret != 0) {
        // The flag is reset so that the next request or refresh tick can try again.
        searching = false;
        return ret;
    }
    BOOST_LOG_TRIVIAL(info) << "ssdp: search started (st=" << log_text(st) << ", count=" << count
                            << ", timeout=" << timeout_ms << " ms, periodic=" << (periodic_search ? 1 : 0) << ")";
    return 0;
}

void SsdpSearcher::clear_findings() {
    std::lock_guard lock(findings_mutex);
    findings.clear();
    finding_index.clear();
    reports = 0;
    findings_capped = false;
}

void SsdpSearcher::add_finding(json record) {
    std::string key = record_key(record);
    std::lock_guard lock(findings_mutex);
    // Every report is counted, including ones that are keyless, duplicate or over the cap.
    ++reports;
    if (key.empty()) return;  // nothing to file it under
    if (const auto it = finding_index.find(key); it != finding_index.end()) {
        // A repeated key replaces its record in place and keeps its first-report position.
        findings[it->second] = std::move(record);
        return;
    }
    if (findings.size() >= kMaxDevices) {
        if (!findings_capped) warn_capped();
        findings_capped = true;
        return;
    }
    finding_index.emplace(std::move(key), findings.size());
    findings.push_back(std::move(record));
    // This peak is never reset by clear_findings; it is the most held by any one search.
    findings_most = std::max(findings_most, findings.size());
}

std::size_t SsdpSearcher::findings_peak() const {
    std::lock_guard lock(findings_mutex);
    return findings_most;
}

std::size_t SsdpSearcher::reports_seen() const {
    std::lock_guard lock(findings_mutex);
    return reports;
}

std::size_t SsdpSearcher::parked_bytes() const {
    std::size_t bytes = 0;
    // Each entry costs its struct size plus the characters of its id.
    for (const auto& entry : pending) bytes += sizeof entry + entry.request_id.size();
    return bytes;
}

void SsdpSearcher::post_finished() {
    // Destroying the searcher waits for the running search, whose finished
    // report is then still queued on the loop: it must find nothing to run.
    boost::asio::post(io, [this, alive = std::weak_ptr<const bool>(life)] {
        if (alive.lock()) on_search_finished();
    });
}

void SsdpSearcher::on_search_finished() {
    Finish f;
    {
        std::lock_guard lock(findings_mutex);
        // Swapping under the lock leaves findings empty for the next search.
        f.found.swap(findings);
        finding_index.clear();
        f.reports = reports;
        f.capped = findings_capped;
    }
    // Busy until the last answer is out: a request meanwhile joins this end.
    if (!periodic) cache.clear();
    f.now = timings.now();
    // Aged out before the merge, so that the room of printers gone for good
    // is there for new ones when the cache is full.
    for (auto it = cache.begin(); it != cache.end();) {
        // Example: with age_out at 120000 ms, a device last found 121 s ago is erased and counted
        // as a change.
        if (f.now - it->second.last_found > timings.age_out) {
            it = cache.erase(it);
            ++f.changes;
        } else {
            ++it;
        }
    }
    finish = std::move(f);
    finish_step();
}

void SsdpSearcher::post_finish_step() {
    if (on_finish_step) on_finish_step();
    boost::asio::post(io, [this, alive = std::weak_ptr<const bool>(life)] {
        if (alive.lock()) finish_step();
    });
}

void SsdpSearcher::finish_step() {
    Finish& f = *finish;
    // Merge phase: example, 250 findings merge as 100, 100 and 50 over three turns.
    if (f.merged < f.found.size()) {
        const std::size_t end = std::min(f.found.size(), f.merged + kMergeSlice);
        for (; f.merged < end; ++f.merged) {
            json& record = f.found[f.merged];
            std::string key = record_key(record);
            if (key.empty()) continue;
            const auto it = cache.find(key);
            if (it != cache.end()) {
                // A known key always gets a fresh last_found, but it counts as a change only if
                // the record differs.
                if (it->second.record != record) ++f.changes;
                it->second = CachedDevice{std::move(record), f.now};
                continue;
            }
            // Full: the printers already cached stay, the new name waits for
            // room that ageing out makes.
            if (cache.size() >= kMaxDevices) {
                if (!f.capped) warn_capped();
                f.capped = true;
                continue;
            }
            ++f.changes;
            cache.emplace(std::move(key), CachedDevice{std::move(record), f.now});
        }
        return post_finish_step();
    }
    // Second phase, run once: free the findings and build the list that every answer and the event
    // share.
    if (!f.devices) {
        f.found = {};
        f.devices = cached_devices();
        BOOST_LOG_TRIVIAL(info) << "ssdp: search finished, " << f.reports << " reports, " << cache.size()
                                << " cached devices, " << f.changes << " changed";
        return post_finish_step();
    }
    // One answer per turn: each is encoded on its own.
    if (!pending.empty()) {
        // Third phase: one parked request per turn, including requests that arrived during the
        // earlier phases.
        const PendingRequest entry = std::move(pending.front());
        pending.pop_front();
        f.had_pending = true;
        answer(entry, 0, *f.devices);
        return post_finish_step();
    }
    Finish done = std::move(f);
    finish.reset();
    // searching clears only after every parked request is answered, so no request is left waiting.
    searching = false;
    // A quiet periodic search, with no one waiting and nothing changed, publishes nothing.
    if (done.had_pending || !periodic || done.changes > 0) {
        try {
            dispatcher.publish("ssdp", "device_discovered", json{{"devices", std::move(*done.devices)}});
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "ssdp: device_discovered not published: " << e.what();
        }
    }
    if (on_finish_step) on_finish_step();
}

void SsdpSearcher::answer(const PendingRequest& entry, int ret, const json& devices) {
    const auto session = entry.session.lock();
    // A session that has closed gets no answer.
    if (!session) return;
    // Only the id and action are rebuilt, which is all make_response needs from the request.
    IPCMessage request;
    request.request_id = entry.request_id;
    request.action = "ssdp_search";
    try {
        // "st" is the search's target, which can differ from what a request that joined a running
        // search asked for.
        session->transport->async_send(make_response(request, json{{"ret", ret}, {"st", target}, {"devices", devices}}));
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "ssdp: answer to client " << entry.session_id << " not sent: " << e.what();
    }
}

void SsdpSearcher::respond_pending(int ret, const json& devices) {
    // Moving pending out leaves it empty before any answer is sent.
    auto waiting = std::move(pending);
    pending.clear();
    for (const auto& entry : waiting) answer(entry, ret, devices);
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
        // A URL with no '?' has no query to match.
        if (mark == std::string::npos) continue;
        const auto pieces = split_lookup_query(std::string_view(url).substr(mark + 1));
        const auto found_ip = pieces.find("ip");
        const auto ctrl = pieces.find("ctrlType");
        // The cache is a std::map, so the first match in key order is returned.
        if (found_ip != pieces.end() && found_ip->second == ip && ctrl != pieces.end() && ctrl->second == "lan")
            return entry.record;
    }
    return std::nullopt;
}

}  // namespace BrenvikDaemon
