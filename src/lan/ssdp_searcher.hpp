#pragma once

// The SSDP engine on the event loop: the "ssdp_search" action, a search every
// 30 s while any session listens to anything, a cache of the printers found
// and the "device_discovered" event on "ssdp".

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

    struct CachedDevice {
        nlohmann::json record;  // {"cn", "model", "url"}
        std::chrono::steady_clock::time_point last_found;
    };
    struct PendingRequest {
        std::weak_ptr<ClientSession> session;
        Brenvik::IPC::IPCMessage request;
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

    // Called by the engine's report callback, on the engine's threads.
    void add_finding(nlohmann::json record);
    void post_finished();

private:
    void on_refresh_timer();

    boost::asio::io_context& io;
    EventDispatcher& dispatcher;
    SsdpTimings timings;
    boost::asio::steady_timer refresh_timer;
    bool searching = false;
    bool periodic = false;
    bool stopped = false;
    std::string target = "fdm";
    std::vector<PendingRequest> pending;
    std::mutex findings_mutex;
    std::vector<nlohmann::json> findings;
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
