/*
 * Finds printers on the LAN by SSDP. SsdpEngine::search_devices claims a run flag and starts a
 * detached thread, which runs SSDP::run on each usable IPv4 interface: the first on itself, the
 * rest on a thread pool. Every cycle, each run sends an M-SEARCH to the multicast group and polls
 * for replies until the cycle deadline, posting each datagram to that same pool. There handlerStr
 * parses the head with response_parser and reports matching printers through the callback. After
 * the pool joins, the thread clears the run flag and sends one finished report;
 * wait_search_devices sets a cancel flag that every loop checks.
 */
#include "lan/ssdp_engine.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

namespace BrenvikDaemon::ssdp {

namespace {

// The states walk the status line "HTTP/major.minor status reason" and then the header lines.
// response_parser keeps its state as an int starting at 0, which is kStart.
enum State {
    kStart, kH, kHT, kHTT, kHTTP, kMajorStart, kMajor, kMinorStart, kMinor, kStatus, kReason,
    kExpectLf, kHeaderLineStart, kName, kSpaceBeforeValue, kValue, kFoldedValue, kFinalLf
};

bool is_control(unsigned char c) { return c < 32 || c == 127; }
bool is_separator(unsigned char c) {
    // strchr also matches the string's terminating null, so c == 0 has to be excluded explicitly.
    return std::strchr("()<>@,;:\\\"/[]?={} \t", c) != nullptr && c != 0;
}
bool is_name_char(unsigned char c) { return c < 128 && !is_control(c) && !is_separator(c); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The version is never checked, so a head with an endless version number is
// as good as one with a short one: its digits stop counting once an int is
// full rather than overflow.
void add_version_digit(int& value, unsigned char c) {
    // (INT_MAX - 9) / 10 is 214748363. From 214748363, a digit 9 still fits as 2147483639, while
    // any value above it turns into INT_MAX and stays there for every further digit.
    value = value > (INT_MAX - 9) / 10 ? INT_MAX : value * 10 + (c - '0');
}

std::string dotted(std::uint32_t address) {
    // The zeroed buffer makes a failed inet_ntop give an empty string.
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int setupDatagramSocket(std::uint32_t address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With both arguments 0 the socket stays unbound. run passes port 0, so this holds only for
    // interface address 0; otherwise the socket is bound to the interface with a kernel-chosen
    // port.
    if (address == 0 && port == 0) return fd;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // close may overwrite errno, and callers log errno after a failure, so the bind error is
        // restored.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool setSocketTimeout(int fd, int send_ms, int receive_ms) {
    auto set = [fd](int option, int ms) {
        // A value below 1 leaves that option untouched. 1500 ms sets tv_sec 1 and tv_usec 500000.
        if (ms < 1) return true;
        timeval tv{};
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
    };
    return set(SO_SNDTIMEO, send_ms) && set(SO_RCVTIMEO, receive_ms);
}

int joinMulticastGroup(int fd, std::uint32_t group, std::uint32_t iface) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = iface;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) return -1;
    in_addr out{};
    out.s_addr = iface;
    // IP_MULTICAST_IF makes the M-SEARCH leave through this interface. Either failed setsockopt
    // returns -1, and run only logs it.
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) return -1;
    return 0;
}

void closeSocket(int fd, int how) {
    if (fd < 0) return;
    // how == -1 closes without shutdown, which is how ScopeExit uses it.
    if (how != -1) ::shutdown(fd, how);
    ::close(fd);
}

// Closes the socket on every return path of run.
struct ScopeExit {
    int fd;
    ~ScopeExit() { closeSocket(fd, -1); }
};

}  // namespace

std::string response::find(std::string_view name) const {
    for (const auto& h : headers) {
        // The first match wins. An absent header and an empty value both give "".
        if (h.name == name) return h.value;
    }
    return {};
}

// Each call takes one byte and returns kNeedMore until the blank line after the headers gives
// kComplete, or an unexpected byte gives kBad. Neither result resets state, and r is only appended
// to, so each datagram needs a fresh parser and response, as handlerStr uses.
int response_parser::consume(response& r, char input) {
    const auto c = static_cast<unsigned char>(input);
    switch (state) {
    case kStart: if (c != 'H') return kBad; state = kH; return kNeedMore;
    case kH: if (c != 'T') return kBad; state = kHT; return kNeedMore;
    case kHT: if (c != 'T') return kBad; state = kHTT; return kNeedMore;
    case kHTT: if (c != 'P') return kBad; state = kHTTP; return kNeedMore;
    case kHTTP:
        if (c != '/') return kBad;
        r.major = 0;
        r.minor = 0;
        state = kMajorStart;
        return kNeedMore;
    case kMajorStart:
    case kMajor:
        if (is_digit(c)) {
            add_version_digit(r.major, c);
            state = kMajor;
            return kNeedMore;
        }
        // A '.' is accepted only after at least one major digit, so "HTTP/.1" is bad.
        if (state == kMajor && c == '.') {
            state = kMinorStart;
            return kNeedMore;
        }
        return kBad;
    case kMinorStart:
    case kMinor:
        if (is_digit(c)) {
            add_version_digit(r.minor, c);
            state = kMinor;
            return kNeedMore;
        }
        // "HTTP/1.1 200 OK" passes here on the space after the minor digit, then reads 200 as the
        // status.
        if (state == kMinor && c == ' ') {
            state = kStatus;
            return kNeedMore;
        }
        return kBad;
    case kStatus:
        if (is_digit(c)) {
            // Peers send three digits; anything longer is not a status and must
            // not overflow on its way to being rejected.
            if (r.status > 100000) return kBad;
            r.status = r.status * 10 + (c - '0');
            return kNeedMore;
        }
        // A space with no digits before it leaves status 0, so "HTTP/1.1  OK" parses but is
        // rejected by handlerStr, which wants 200.
        if (c == ' ') {
            state = kReason;
            return kNeedMore;
        }
        return kBad;
    case kReason:
        if (c == '\r') {
            state = kExpectLf;
            return kNeedMore;
        }
        // The reason takes printable ASCII only; a tab or a byte of 128 or more is bad.
        if (c >= ' ' && c <= '~') {
            r.reason.push_back(static_cast<char>(c));
            return kNeedMore;
        }
        return kBad;
    case kExpectLf:
        if (c != '\n') return kBad;
        state = kHeaderLineStart;
        return kNeedMore;
    case kHeaderLineStart:
        // A CR at the start of a line is the blank line that ends the head.
        if (c == '\r') {
            state = kFinalLf;
            return kNeedMore;
        }
        // Leading whitespace continues the previous header. On the first header line, the space
        // falls through to is_name_char and is bad.
        if ((c == ' ' || c == '\t') && !r.headers.empty()) {
            state = kFoldedValue;
            return kNeedMore;
        }
        if (!is_name_char(c)) return kBad;
        // Each header starts with its first name character, so a line starting with ':' is bad and
        // no name is empty.
        r.headers.push_back(header{std::string(1, static_cast<char>(c)), {}});
        state = kName;
        return kNeedMore;
    case kName:
        if (c == ':') {
            state = kSpaceBeforeValue;
            return kNeedMore;
        }
        if (!is_name_char(c)) return kBad;
        r.headers.back().name.push_back(static_cast<char>(c));
        return kNeedMore;
    case kSpaceBeforeValue:
        // Exactly one space must follow the colon. "ST:x" is bad, and "ST:  x" keeps the extra
        // space, giving the value " x".
        if (c != ' ') return kBad;
        state = kValue;
        return kNeedMore;
    case kValue:
        if (c == '\r') {
            state = kExpectLf;
            return kNeedMore;
        }
        // Tabs and other control bytes are bad in a value. Bytes of 128 or more are kept.
        if (is_control(c)) return kBad;
        r.headers.back().value.push_back(static_cast<char>(c));
        return kNeedMore;
    case kFoldedValue:
        // Folding whitespace is dropped, and the continuation is joined with no separator: "a"
        // folded with " b" becomes "ab".
        if (c == ' ' || c == '\t') return kNeedMore;
        if (c == '\r') {
            state = kExpectLf;
            return kNeedMore;
        }
        if ((c >= 33 && c <= 126) || c >= 128) {
            r.headers.back().value.push_back(static_cast<char>(c));
            state = kValue;
            return kNeedMore;
        }
        return kBad;
    case kFinalLf:
        // kComplete comes on this LF, and handlerStr stops feeding bytes there, so anything after
        // the head is never read.
        return c == '\n' ? kComplete : kBad;
    default:
        return kBad;
    }
}

// For example, "a=1=2&b" gives a → "12" and b → "", and an empty query still gives one pair with
// empty key and value.
std::multimap<std::string, std::string> parse_query(std::string_view query) {
    std::multimap<std::string, std::string> pairs;
    std::string key;
    std::string value;
    bool in_value = false;
    bool seen_equals = false;
    for (const char c : query) {
        if (c == '?') continue;
        if (c == '=') {
            if (!seen_equals) in_value = true;
            seen_equals = true;
            continue;
        }
        if (c == '&') {
            pairs.emplace(std::move(key), std::move(value));
            key.clear();
            value.clear();
            in_value = false;
            seen_equals = false;
            continue;
        }
        (in_value ? value : key).push_back(c);
    }
    pairs.emplace(std::move(key), std::move(value));
    return pairs;
}

bool getAllIPAdress(std::vector<std::uint32_t>& addresses) {
    addresses.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = it->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT))
            continue;
        const auto address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        const std::uint32_t host = ntohl(address);
        if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;
        addresses.push_back(address);
    }
    ::freeifaddrs(list);
    return !addresses.empty();
}

std::uint32_t pton(const char* text) {
    in_addr a{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &a) != 1) return 0;
    return a.s_addr;
}

std::string make_msearch(std::string_view target) {
    std::string text = "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nST: bk:3dprinter:";
    text += target;
    text += "\r\nMan: \"ssdp:discover\"\r\nMX: 5\r\n\r\n";
    return text;
}

// A null target is treated as an empty one: the ST then ends right after the prefix, and
// handlerStr skips the suffix match.
SSDP::SSDP(const char* target, void* context, ReportCallback callback)
    : context(context), callback(callback), datagram(make_msearch(target ? target : "")),
      target(target ? target : "") {}

void SSDP::run(std::uint32_t cycles, std::uint32_t timeout_ms, std::uint32_t iface,
               const std::atomic<std::uint8_t>& cancelled) {
    const std::string ip = dotted(iface);
    const int fd = setupDatagramSocket(iface, 0);
    if (fd < 0) {
        BOOST_LOG_TRIVIAL(warning) << "ssdp: setupDatagramSocket failed iface=" << ip << " errno=" << errno
                                   << " fd=" << fd;
        return;
    }
    ScopeExit guard{fd};
    // A timeout of 0 means 2000 ms per cycle. The 1 << 30 cap keeps the int casts positive for any
    // uint32 value.
    const std::uint32_t cycle_ms = timeout_ms == 0 ? 2000 : timeout_ms;
    if (!setSocketTimeout(fd, static_cast<int>(std::min<std::uint32_t>(cycle_ms, 1u << 30)),
                          static_cast<int>(std::min<std::uint32_t>(cycle_ms, 1u << 30)))) {
        BOOST_LOG_TRIVIAL(warning) << "ssdp: setSocketTimeout failed iface=" << ip << " errno=" << errno;
    }
    // Failures to join or to pick the outgoing interface are only logged; the run still sends and
    // listens.
    if (joinMulticastGroup(fd, pton(kMulticastGroup), iface) != 0) {
        BOOST_LOG_TRIVIAL(warning) << "ssdp: joinMulticastGroup failed iface=" << ip << " errno=" << errno;
    }
    char buffer[kReceiveBufferSize];
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = pton(kMulticastGroup);
    group.sin_port = htons(kMulticastPort);

    // With cycles 0 nothing is sent and the run ends at once.
    for (std::uint32_t cycle = 0; cycle < cycles; ++cycle) {
        if (cancelled.load()) break;
        const ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&group), sizeof group);
        if (sent < 0 || static_cast<std::size_t>(sent) < datagram.size()) {
            BOOST_LOG_TRIVIAL(warning) << "ssdp: sendto failed iface=" << ip << " errno=" << errno;
        }
        // Cancelling after the send skips this cycle's wait, and the check at the top of the loop
        // then ends the run.
        if (cancelled.load()) continue;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cycle_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 1) break;
            pollfd p{fd, POLLIN, 0};
            // poll waits at most 100 ms at a time, so a cancel is noticed within about that long
            // even in a long cycle.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
            if (ready == 0) {
                if (cancelled.load()) break;
                continue;
            }
            if (ready < 0) {
                if (errno == EINTR) continue;
                BOOST_LOG_TRIVIAL(warning) << "ssdp: poll/select failed iface=" << ip << " errno=" << errno;
                break;
            }
            std::memset(buffer, 0, sizeof buffer);
            const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr);
            if (got < 0) {
                // Timeouts from SO_RCVTIMEO and interrupts just go back to polling, until the
                // cycle deadline passes.
                if (errno == ETIMEDOUT || errno == EAGAIN || errno == EINTR) continue;
                BOOST_LOG_TRIVIAL(warning) << "ssdp: recvfrom failed iface=" << ip << " errno=" << errno;
                break;
            }
            // Without a pool, replies are read and discarded.
            if (got > 0 && pool != nullptr) {
                // Parse off this thread, so receiving never waits for parsing;
                // what the parsers cannot keep up with is dropped, not held.
                const std::size_t waiting = queued.fetch_add(1) + 1;
                if (waiting > kMaxQueuedDatagrams) {
                    queued.fetch_sub(1);
                    dropped.fetch_add(1);
                } else {
                    std::size_t peak = queued_peak.load();
                    // The loop only raises the peak. On failure, compare_exchange_weak reloads
                    // peak and the loop tries again while this count is still higher.
                    while (waiting > peak && !queued_peak.compare_exchange_weak(peak, waiting)) {
                    }
                    // The bytes are copied into the task because buffer is reused by the next
                    // recvfrom. The captured this stays valid because search_body keeps the SSDP
                    // alive until pool.join returns.
                    boost::asio::post(*pool, [this, data = std::string(buffer, static_cast<std::size_t>(got))] {
                        handlerStr(data);
                        queued.fetch_sub(1);
                    });
                }
            }
            if (cancelled.load()) break;
        }
    }
}

void SSDP::handlerStr(const std::string& data) const {
    response head;
    response_parser parser;
    int result = response_parser::kNeedMore;
    for (const char c : data) {
        result = parser.consume(head, c);
        if (result != response_parser::kNeedMore) break;
    }
    // Only a complete head with status 200 is considered; bad or truncated datagrams end here
    // silently.
    if (result != response_parser::kComplete || head.status != 200) return;

    static constexpr std::string_view kPrefix = "bk:3dprinter:";
    const std::string st = head.find("ST");
    if (st.size() < kPrefix.size() || st.compare(0, kPrefix.size(), kPrefix) != 0) return;
    // The target is matched as a suffix of ST. With target "X1", both "bk:3dprinter:X1" and
    // "bk:3dprinter:AX1" pass.
    if (!target.empty() &&
        (st.size() < target.size() || st.compare(st.size() - target.size(), target.size(), target) != 0))
        return;
    const std::string location = head.find("LOCATION");
    if (location.empty()) return;

    std::string identifier = head.find("USN");
    std::string model;
    // Only the query of LOCATION is read, and the first key found supplies each value.
    if (const auto mark = location.find('?'); mark != std::string::npos) {
        const auto query = parse_query(std::string_view(location).substr(mark + 1));
        auto first = [&query](const char* key) -> std::string {
            const auto it = query.find(key);
            return it == query.end() ? std::string() : it->second;
        };
        if (auto m = first("modelId"); !m.empty()) model = std::move(m);
        const auto ctrl = query.find("ctrlType");
        // The identifier is the USN, unless ctrlType is missing or not exactly "lan" and a
        // non-empty cn is given, which then replaces it.
        if (ctrl == query.end() || ctrl->second != "lan") {
            if (auto cn = first("cn"); !cn.empty()) identifier = std::move(cn);
        }
    }
    // The strings point into locals and are valid only during this call. handlerStr runs on pool
    // threads, so the callback can be entered from several threads at once.
    callback(context, identifier.c_str(), model.c_str(), location.c_str(), 0);
}

SsdpEngine::~SsdpEngine() { wait_search_devices(); }

int SsdpEngine::search_devices(const char* target, unsigned count, unsigned timeout_ms, void* context,
                               ReportCallback callback) {
    std::uint16_t idle = 0;
    // Only the caller that moves the flag from 0 to 1 starts a search; any other gets kBusy at
    // once.
    if (!run_flag.compare_exchange_strong(idle, 1)) return kBusy;
    std::vector<std::uint32_t> ifaces;
    if (!getAllIPAdress(ifaces)) {
        // Each early return clears the run flag so a later search can start.
        run_flag.exchange(0);
        return kNoInterface;
    }
    auto search = std::make_shared<SSDP>(target, context, callback);
    std::string list;
    for (const auto a : ifaces) {
        if (!list.empty()) list += ',';
        list += dotted(a);
    }
    BOOST_LOG_TRIVIAL(info) << "ssdp: searching " << ifaces.size() << " iface(s): " << list;
    // threads is raised before the thread exists, so a wait that starts now already sees a running
    // search.
    ++threads;
    try {
        std::thread([this, search, ifaces = std::move(ifaces), count, timeout_ms]() mutable {
            search_body(std::move(search), std::move(ifaces), count, timeout_ms);
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws system_error when it cannot start. Undoing both counters here lets
        // wait_search_devices return.
        --threads;
        run_flag.exchange(0);
        BOOST_LOG_TRIVIAL(error) << "ssdp: cannot start the search thread: " << e.what();
        return kStartFailed;
    }
    return kStarted;
}

void SsdpEngine::search_body(std::shared_ptr<SSDP> search, std::vector<std::uint32_t> ifaces, unsigned count,
                             unsigned timeout_ms) {
    {
        const unsigned hw = std::thread::hardware_concurrency();
        // One pool thread per hardware thread, at least one, serves both the extra interface runs
        // and every parse task.
        boost::asio::thread_pool pool(hw < 2 ? 1 : hw);
        // The pool is set before anything is posted, so every run, including this thread's own,
        // can queue replies.
        search->pool = &pool;
        // getAllIPAdress returned true, so ifaces has at least one entry. Index 0 runs on this
        // thread and the rest run on the pool.
        for (std::size_t i = 1; i < ifaces.size(); ++i) {
            boost::asio::post(pool, [this, search, count, timeout_ms, iface = ifaces[i]] {
                search->run(count, timeout_ms, iface, cancel_flag);
            });
        }
        search->run(count, timeout_ms, ifaces.front(), cancel_flag);
        // Without a stop, join waits for every interface run and every reply
        // they queued, so all reports are in before the finished one.
        pool.join();
        // Cleared after join, when no run can post any more.
        search->pool = nullptr;
    }
    std::size_t peak = peak_queued.load();
    const std::size_t this_peak = search->queued_peak.load();
    // The same upward-only loop as in run, folding this search's peak into the engine-wide one.
    while (this_peak > peak && !peak_queued.compare_exchange_weak(peak, this_peak)) {
    }
    if (const auto dropped = search->dropped.load(); dropped > 0) {
        BOOST_LOG_TRIVIAL(warning) << "ssdp: " << dropped << " replies dropped, more than " << kMaxQueuedDatagrams
                                   << " were waiting to be parsed";
    }
    // Idle before the finished report, so whoever handles it can start the
    // next search at once.
    run_flag.exchange(0);
    // The finished report carries null strings, which tells it apart from every printer report.
    search->callback(search->context, nullptr, nullptr, nullptr, 1);
    search.reset();
    // threads drops only after the finished report and after releasing the SSDP, which is what
    // wait_search_devices relies on.
    --threads;
}

int SsdpEngine::wait_search_devices() {
    // cancel_flag is never cleared, so any later search stops at its first cycle check and sends
    // only its finished report.
    cancel_flag.store(1);
    // It polls every 20 ms. Both counters are needed because the run flag clears before the
    // finished report is sent.
    while (run_flag.load() != 0 || threads.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

}  // namespace BrenvikDaemon::ssdp
