#pragma once

// The SSDP engine on the event loop: the "ssdp_search" action, a search every
// 30 s while any session listens to anything, a cache of the printers found
// and the "device_discovered" event on "ssdp".

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "daemon/client_session.hpp"
#include "daemon/event_dispatcher.hpp"
#include "ipc/ipc_message.hpp"
#include "lan/ssdp_engine.hpp"

namespace BrenvikDaemon {

class IPCServer;

// Namespace scope: a nested struct with defaults can't be a default argument.
struct SsdpTimings {
    std::chrono::milliseconds refresh_every{30000};
    // A periodic search forgets printers not found for longer than this.
    std::chrono::milliseconds age_out{120000};
    // What each periodic search sends: cycles, and the listening time of each.
    std::uint32_t periodic_count = 4;
    std::chrono::milliseconds periodic_cycle{2000};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class SsdpSearcher {
public:
    // One request may hold the engine for at most count * timeout_ms.
    static constexpr std::uint32_t kMaxCount = 10;
    static constexpr std::uint32_t kMaxTimeoutMs = 10000;
    // Distinct devices one search keeps and the cache holds. No real LAN has
    // this many printers; a device answering under ever new names must not
    // grow memory, the answers and the event without end. Past it new names
    // are ignored, so a printer already found is never pushed out.
    static constexpr std::size_t kMaxDevices = 1000;
    // Requests one session may have waiting for a running search, and the
    // bytes of their request ids; past either it is refused at once.
    static constexpr std::size_t kMaxParkedPerSession = 16;
    static constexpr std::size_t kMaxParkedIdBytesPerSession = 64 * 1024;
    // Findings merged into the cache per turn of the loop at a search's end;
    // each answer then takes a turn of its own, so other sessions are served
    // in between.
    static constexpr std::size_t kMergeSlice = 100;

    struct CachedDevice {
        nlohmann::json record;  // {"cn", "model", "url"}
        std::chrono::steady_clock::time_point last_found;
    };
    // All an answer needs: the request itself, payload and all, is not kept.
    struct PendingRequest {
        std::weak_ptr<ClientSession> session;
        std::uint64_t session_id = 0;
        std::string request_id;
    };

    SsdpSearcher(boost::asio::io_context& io, EventDispatcher& dispatcher, SsdpTimings timings = {});
    ~SsdpSearcher();
    SsdpSearcher(const SsdpSearcher&) = delete;
    SsdpSearcher& operator=(const SsdpSearcher&) = delete;

    void register_actions(IPCServer& server);
    void start_periodic_refresh();
    // Only the first call acts; blocks until a running search has ended.
    void stop();

    void handle_search_request(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    int start_search(const std::string& target, std::uint32_t count, std::uint32_t timeout_ms, bool periodic);
    void respond_pending(int ret, const nlohmann::json& devices);
    void on_search_finished();
    // The cached record whose URL query holds ip=<ip> and ctrlType=lan.
    std::optional<nlohmann::json> find_lan_device_by_ip(const std::string& ip) const;

    // The cache in key order.
    nlohmann::json cached_devices() const;
    bool busy() const { return searching; }
    // A search's end is being worked through, turn by turn.
    bool finishing() const { return finish.has_value(); }

    // What discovery holds, for tests and benchmarks: requests waiting and
    // the bytes of their ids, and the most distinct findings one search held.
    std::size_t parked_requests() const { return pending.size(); }
    std::size_t parked_bytes() const;
    std::size_t findings_peak() const;
    // Reports of the running (or last) search, duplicates and ignored ones
    // included; thread-safe.
    std::size_t reports_seen() const;
    std::size_t engine_queued_peak() const { return engine.queued_peak(); }
    // Called after each step of a search's end; for tests.
    std::function<void()> on_finish_step;

    // Called by the engine's report callback, on the engine's threads.
    void add_finding(nlohmann::json record);
    void post_finished();

private:
    // A search's end in progress: the findings still to merge, then the
    // answer every waiting request gets.
    struct Finish {
        std::vector<nlohmann::json> found;
        std::size_t reports = 0;
        std::size_t merged = 0;
        std::size_t changes = 0;
        std::chrono::steady_clock::time_point now;
        bool capped = false;
        std::optional<nlohmann::json> devices;
        bool had_pending = false;
    };

    void on_refresh_timer();
    void post_finish_step();
    void finish_step();
    void answer(const PendingRequest& entry, int ret, const nlohmann::json& devices);
    // Forgets the findings; the start of every search.
    void clear_findings();

    boost::asio::io_context& io;
    EventDispatcher& dispatcher;
    SsdpTimings timings;
    boost::asio::steady_timer refresh_timer;
    bool searching = false;
    bool periodic = false;
    bool stopped = false;
    std::string target = "fdm";
    std::deque<PendingRequest> pending;
    mutable std::mutex findings_mutex;
    // Distinct records in the order first reported, each at its key's index;
    // a later report of a key replaces its record.
    std::vector<nlohmann::json> findings;
    std::unordered_map<std::string, std::size_t> finding_index;
    std::size_t reports = 0;
    bool findings_capped = false;
    std::size_t findings_most = 0;
    std::optional<Finish> finish;
    std::map<std::string, CachedDevice> cache;
    // Expires with the searcher; a report posted by the engine checks it.
    std::shared_ptr<const bool> life = std::make_shared<const bool>(true);
    // Last member: destroyed first, waiting for a search that still reports
    // into the members above.
    ssdp::SsdpEngine engine;
};

// The look-up's own query rules, unlike the engine's: '?' stays text, a value
// keeps later '=', a piece starting with '=' is ignored, the last occurrence of
// a key wins.
std::map<std::string, std::string> split_lookup_query(std::string_view query);

// The engine's report callback; its context is the searcher.
void ssdp_searcher_callback(void* context, const char* identifier, const char* model, const char* location,
                            unsigned char finished);

}  // namespace BrenvikDaemon
