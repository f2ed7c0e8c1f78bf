/*
 * Confines the control URL from the printer's "/info" reply to the printer's own address, and
 * appends the signed query. resolve_lan_ctrl_url rejects control characters and spaces. It
 * resolves relative references against the printer's address and splits absolute ones into scheme,
 * authority and tail, then rebuilds them from the checked parts. sign_lan_ctrl_url then appends
 * the timestamp, nonce, signature and did to the result.
 */
#include "lan/lan_ctrl_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <string_view>

#include "net/signing.hpp"

namespace BrenvikDaemon {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The scheme of an absolute reference ("http:..."), empty for a relative one.
std::string scheme_of(std::string_view url) {
    // A colon counts only after a letter and valid scheme characters. Example: "ctrl/x:y" hits "/"
    // first and is treated as relative.
    if (url.empty() || !is_ascii_alpha(url[0])) return {};
    for (std::size_t i = 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':') return std::string(url.substr(0, i));
        if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

bool is_port_text(std::string_view text) {
    if (text.empty()) return true;  // "host:" means the scheme's default port
    // At most five digits keeps value from overflowing; "70000" passes the length check and is
    // refused by the range test.
    if (text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// Path and query as a request target: never empty, always from "/".
std::string as_target(std::string_view rest) {
    // Examples: "ctrl?x" becomes "/ctrl?x", and "" becomes "/".
    if (rest.empty() || rest[0] != '/') return "/" + std::string(rest);
    return std::string(rest);
}

}  // namespace

bool is_lan_ipv4_address(const std::string& address) {
    in_addr parsed{};
    return address.find('\0') == std::string::npos && inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

bool resolve_lan_ctrl_url(const std::string& ctrl_info_url, const std::string& ip, std::uint16_t port,
                          std::string& url) {
    // Bytes up to 0x20 and DEL are refused; bytes above 0x7f pass this loop.
    for (const char c : ctrl_info_url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    const std::string_view text(ctrl_info_url);
    std::string scheme = scheme_of(text);
    if (scheme.empty()) {
        // "//host/path" names another host even without a scheme.
        if (text.starts_with("//")) return false;
        // A relative reference is sent to the configured port.
        url = "http://" + ip + ":" + std::to_string(port) + as_target(text);
        return true;
    }
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view after_scheme = text.substr(scheme.size() + 1);
    if (scheme != "http" || !after_scheme.starts_with("//")) return false;
    const std::string_view rest = after_scheme.substr(2);
    // A backslash also ends the authority, and a tail starting with one is refused below. This
    // keeps any text that might be read as a path separator from following the host.
    const std::size_t authority_end = rest.find_first_of("/?#\\");
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) return false;
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    const std::string_view port_text = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    if (host != ip || !is_port_text(port_text)) return false;
    if (tail.starts_with("\\")) return false;
    url = "http://" + ip + (port_text.empty() ? "" : ":" + std::string(port_text)) + as_target(tail);
    return true;
}

std::string sign_lan_ctrl_url(const std::string& url, const std::string& token, const std::string& did,
                              std::int64_t ts_ms, const std::string& nonce) {
    const std::string ts = std::to_string(ts_ms);
    // Only the token's first 16 characters enter the signature.
    const std::string signature = sign::md5_hex(sign::md5_hex(std::string_view(token).substr(0, 16)) + ts + nonce);
    // ts, nonce, sign and did are appended without percent-encoding.
    return url + (url.find('?') != std::string::npos ? "&" : "?") + "ts=" + ts + "&nonce=" + nonce + "&sign=" + signature +
           "&did=" + did;
}

}  // namespace BrenvikDaemon
