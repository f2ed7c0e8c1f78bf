#pragma once

// Printer discovery by SSDP: an M-SEARCH on every usable IPv4 interface, the
// replies parsed off the receiving threads and handed to a report callback.
// The engine knows nothing of the event loop; its only user is the searcher.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

namespace BrenvikDaemon::ssdp {

inline constexpr const char* kMulticastGroup = "239.255.255.250";
inline constexpr std::uint16_t kMulticastPort = 1900;
inline constexpr std::size_t kReceiveBufferSize = 1400;
// Datagrams received and waiting for a parser, per search. A device that
// floods us with replies would otherwise queue them on the pool without
// end; past this they are dropped, as a full socket buffer would drop them.
inline constexpr std::size_t kMaxQueuedDatagrams = 256;

// For a printer reply: finished 0 and three strings (never null, maybe
// empty). After the whole search: finished 1 and three null pointers.
using ReportCallback = void (*)(void* context, const char* identifier, const char* model,
                                const char* location, unsigned char finished);

struct header {
    std::string name;
    std::string value;
};

// One reply head.
struct response {
    int status = 0;
    int major = 0;
    int minor = 0;
    std::string reason;
    std::vector<header> headers;  // in the order received, duplicates kept

    // The first header whose name equals `name` exactly (case-sensitive).
    std::string find(std::string_view name) const;
};

// Byte-at-a-time parser of a reply head: status line, headers, empty line.
class response_parser {
public:
    static constexpr int kComplete = 0;
    static constexpr int kBad = 1;
    static constexpr int kNeedMore = 2;

    int consume(response& r, char input);

private:
    int state = 0;
};

// Splits a query: '?' skipped anywhere, the first '=' of a pair switches to
// the value (later ones dropped), '&' ends a pair; the last pair is always
// added. No percent-decoding.
std::multimap<std::string, std::string> parse_query(std::string_view query);

// Every IPv4 address (network byte order) of an interface that is up,
// multicast-capable, neither loopback nor point-to-point, and not in
// 127.0.0.0/8 or 169.254.0.0/16. False when none qualifies.
bool getAllIPAdress(std::vector<std::uint32_t>& addresses);

// Dotted text to a network-order address; 0 when not a dotted IPv4 address.
std::uint32_t pton(const char* text);

// "M-SEARCH ..." for the search target.
std::string make_msearch(std::string_view target);

// One search: the datagram, the target and the callback; shared by the search
// thread and its interface tasks.
class SSDP {
public:
    SSDP(const char* target, void* context, ReportCallback callback);

    // The whole exchange on one interface (network-order address).
    void run(std::uint32_t cycles, std::uint32_t timeout_ms, std::uint32_t iface,
             const std::atomic<std::uint8_t>& cancelled);
    // Parses one datagram; reports it when it is a matching printer reply.
    void handlerStr(const std::string& data) const;

    void* const context;
    const ReportCallback callback;
    const std::string datagram;
    const std::string target;
    // Set by the search thread before any task is queued.
    boost::asio::thread_pool* pool = nullptr;
    // Datagrams queued for parsing and not yet parsed, the most there ever
    // were, and those dropped because the queue was full.
    std::atomic<std::size_t> queued{0};
    std::atomic<std::size_t> queued_peak{0};
    std::atomic<std::uint64_t> dropped{0};
};

// One engine per searcher. At most one search runs at a time.
class SsdpEngine {
public:
    static constexpr int kStarted = 0;
    static constexpr int kBusy = 1;
    static constexpr int kNoInterface = 2;
    static constexpr int kStartFailed = 3;  // the search thread could not be made

    SsdpEngine() = default;
    SsdpEngine(const SsdpEngine&) = delete;
    SsdpEngine& operator=(const SsdpEngine&) = delete;
    ~SsdpEngine();  // waits like wait_search_devices

    // Starts a search in the background; never waits for the network.
    int search_devices(const char* target, unsigned count, unsigned timeout_ms, void* context,
                       ReportCallback callback);
    // Cancels for good and waits until the running search, its finished
    // report included, is over. Returns 0.
    int wait_search_devices();

    bool running() const { return run_flag.load() != 0; }
    // The most datagrams any search of this engine held queued for parsing;
    // for tests and benchmarks.
    std::size_t queued_peak() const { return peak_queued.load(); }

private:
    void search_body(std::shared_ptr<SSDP> search, std::vector<std::uint32_t> ifaces, unsigned count,
                     unsigned timeout_ms);

    std::atomic<std::uint16_t> run_flag{0};
    std::atomic<std::uint8_t> cancel_flag{0};
    // The search thread still runs (its finished report comes after the run
    // flag is released, so waiting on the flag alone is not enough).
    std::atomic<int> threads{0};
    std::atomic<std::size_t> peak_queued{0};
};

}  // namespace BrenvikDaemon::ssdp
