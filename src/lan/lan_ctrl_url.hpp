#pragma once

// Where the handshake may send its requests, and the signed query of the
// control request. The "/info" reply is unauthenticated plain HTTP, so the
// control URL it names is only followed while it stays on the printer.

#include <cstdint>
#include <string>

namespace BrenvikDaemon {

// A dotted IPv4 address as inet_pton reads it; host names, IPv6 and anything
// carrying a port or path are refused.
bool is_lan_ipv4_address(const std::string& address);

// The control URL to post to: a relative reference resolved against
// "http://<ip>:<port>", or an absolute "http://" URL whose host is exactly `ip`
// (any port), rebuilt from its parts so that no other reading of the text can
// change the host. Anything else (another host or scheme, user info, control
// characters or spaces that could split the request line) is refused. `url`
// is set only on success.
bool resolve_lan_ctrl_url(const std::string& ctrl_info_url, const std::string& ip, std::uint16_t port,
                          std::string& url);

// `url` followed by "?" (or "&" when it has a query already) and
// "ts=<ts_ms>&nonce=<nonce>&sign=<sign>&did=<did>", unencoded, where sign is
// md5_hex(md5_hex(token[0:16]) + ts + nonce).
std::string sign_lan_ctrl_url(const std::string& url, const std::string& token, const std::string& did,
                              std::int64_t ts_ms, const std::string& nonce);

}  // namespace BrenvikDaemon
