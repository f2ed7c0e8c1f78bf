/*
 * Captures the proxy variables once into a process-wide Snapshot and decides, per host, whether a
 * connection goes direct or through which proxy. The first call of init_snapshot,
 * sanitize_process_env or any overload without a snapshot fixes the values. resolve first applies
 * bypasses_proxy (empty host, localhost, private address literals, no_proxy). It then takes the
 * scheme's proxy URL, falls back to all_proxy and parses the URL into an Endpoint. paho_proxy
 * formats that Endpoint for the MQTT client.
 */
#include "daemon/proxy_env.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/log/trivial.hpp>

namespace BrenvikDaemon::proxy_env {

namespace {

// g_snap is written only inside call_once; readers go through snapshot(), which makes that write
// visible to them.
Snapshot g_snap;
std::once_flag g_once;

const Snapshot& snapshot() {
    std::call_once(g_once, [] { g_snap = load_snapshot(); });
    return g_snap;
}

std::string getenv_first(const char* lower, const char* upper) {
    // The lowercase name wins, and an empty value counts as unset: http_proxy="" with HTTP_PROXY
    // set gives HTTP_PROXY.
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string to_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Loopback, link-local and private ranges, for an address literal only: a
// host *name* such as "fd-api.example.com" or "10.1.2.3.example.net" is
// public as far as we know and follows the proxy like any other name.
bool is_private_address_literal(const std::string& host) {
    std::string literal = host;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(literal, ec);
    if (ec) return false;
    if (address.is_v6()) {
        // The prefix tests read the text, which bypasses_proxy has already lowercased, so
        // "FD00::1" matches as "fd00::1".
        return address.to_v6().is_loopback() || literal.starts_with("fe80") || literal.starts_with("fc") ||
               literal.starts_with("fd");
    }
    auto bytes = address.to_v4().to_bytes();
    const int a = bytes[0];
    const int b = bytes[1];
    return a == 10 || a == 127 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) ||
           (a == 169 && b == 254);
}

bool matches_no_proxy(const std::string& no_proxy, const std::string& h) {
    std::size_t pos = 0;
    while (pos < no_proxy.size()) {
        // Entries are split on space, tab, comma or semicolon; pos = end + 1 skips the separator,
        // and runs of separators yield empty entries that are skipped.
        std::size_t end = no_proxy.find_first_of(" \t,;", pos);
        if (end == std::string::npos) end = no_proxy.size();
        std::string entry = trim(no_proxy.substr(pos, end - pos));
        pos = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // With the dot dropped, ".example.com" and "example.com" behave alike.
        if (entry.front() == '.') entry.erase(0, 1);
        entry = to_lower(entry);
        // A CIDR suffix is cut: such an entry then matches its base address only.
        entry = entry.substr(0, entry.find('/'));
        if (entry.empty()) continue;
        if (entry == h) return true;
        // A suffix matches only at a dot: the entry example.com matches api.example.com but not
        // badexample.com.
        if (h.size() > entry.size() && h.ends_with(entry) &&
            h[h.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

}  // namespace

Snapshot load_snapshot() {
    return Snapshot{getenv_first("http_proxy", "HTTP_PROXY"),
                    getenv_first("https_proxy", "HTTPS_PROXY"),
                    getenv_first("all_proxy", "ALL_PROXY"), getenv_first("no_proxy", "NO_PROXY")};
}

void init_snapshot() { snapshot(); }

void sanitize_process_env() {
    // The snapshot is taken before the unset, so the values stay available to every later call.
    const Snapshot& snap = snapshot();
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(name);
    }
    // Only set or unset is logged, which keeps proxy URLs and any credentials in them out of the
    // log.
    auto state = [](const std::string& value) { return value.empty() ? "unset" : "set"; };
    BOOST_LOG_TRIVIAL(info)
        << "proxy_env: cleared proxy env for subprocess libs (paho); proxy now honored via "
           "snapshot+no_proxy (http_proxy="
        << state(snap.http_proxy) << ", https_proxy=" << state(snap.https_proxy)
        << ", all_proxy=" << state(snap.all_proxy) << ", no_proxy=" << state(snap.no_proxy)
        << ")";
}

bool bypasses_proxy(const Snapshot& snap, const std::string& host) {
    const std::string h = to_lower(trim(host));
    // With no host there is nothing to match, so the connection goes direct.
    if (h.empty()) return true;
    if (h == "localhost" || h == "::1") return true;
    if (is_private_address_literal(h)) return true;
    return matches_no_proxy(snap.no_proxy, h);
}

std::optional<Endpoint> resolve(const Snapshot& snap, const std::string& host, bool tls) {
    if (bypasses_proxy(snap, host)) return std::nullopt;
    std::string url = tls ? snap.https_proxy : snap.http_proxy;
    // A scheme-specific proxy wins; all_proxy is used only when that one is empty.
    if (url.empty()) url = snap.all_proxy;
    if (url.empty()) return std::nullopt;

    url = trim(url);
    if (auto scheme_end = url.find("://"); scheme_end != std::string::npos) {
        url = url.substr(scheme_end + 3);
    }
    url = url.substr(0, url.find('/'));

    Endpoint endpoint;
    if (auto at = url.find('@'); at != std::string::npos) {
        endpoint.credentials = url.substr(0, at);
        url = url.substr(at + 1);
    }
    // The last colon is used, so "[::1]:8080" gives host "[::1]"; a URL without a port gets no
    // default and is ignored.
    auto colon = url.rfind(':');
    if (colon == std::string::npos) {
        BOOST_LOG_TRIVIAL(warning)
            << "proxy_env: ignoring unparseable proxy url (need explicit host:port)";
        return std::nullopt;
    }
    endpoint.host = url.substr(0, colon);
    endpoint.port = url.substr(colon + 1);
    if (endpoint.host.empty() || endpoint.port.empty()) return std::nullopt;
    // Any non-digit, as in "3128x", drops the proxy, so the connection goes direct.
    for (char c : endpoint.port) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return endpoint;
}

std::optional<std::string> paho_proxy(const Snapshot& snap, const std::string& host, bool tls) {
    auto endpoint = resolve(snap, host, tls);
    if (!endpoint) return std::nullopt;
    std::string text;
    if (!endpoint->credentials.empty()) text = endpoint->credentials + "@";
    return text + endpoint->host + ":" + endpoint->port;
}

// These overloads apply the same rules to the process-wide snapshot, loading it on first use.
bool bypasses_proxy(const std::string& host) { return bypasses_proxy(snapshot(), host); }

std::optional<Endpoint> resolve(const std::string& host, bool tls) {
    return resolve(snapshot(), host, tls);
}

std::optional<std::string> paho_proxy(const std::string& host, bool tls) {
    return paho_proxy(snapshot(), host, tls);
}

}  // namespace BrenvikDaemon::proxy_env
