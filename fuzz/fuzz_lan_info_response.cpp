// Any bytes as the printer's "/info" reply: reading it never crashes, an
// accepted reply has a 32+ character token and a control URL, and the URL
// that would be posted to is on the printer or refused.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "lan/lan_ctrl_url.hpp"
#include "lan/lan_fetch_result.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace BrenvikDaemon;
    const auto reply = nlohmann::json::parse(data, data + size, nullptr, false);
    const LanInfoResponse info = parse_lan_info_response(reply);
    if (!info.ok) {
        if (info.error.empty()) std::abort();
        return 0;
    }
    if (!info.error.empty() || info.token.size() < 32 || info.ctrl_info_url.empty()) std::abort();
    std::string url;
    if (!resolve_lan_ctrl_url(info.ctrl_info_url, "127.0.0.9", 18910, url)) return 0;
    // The host part ends at the first "/": nothing after it can name another host.
    if (url.rfind("http://127.0.0.9", 0) != 0) std::abort();
    const char next = url.size() > 16 ? url[16] : '\0';
    if (next != '/' && next != ':') std::abort();
    const auto slash = url.find('/', 7);
    if (slash == std::string::npos) std::abort();
    for (std::size_t i = 16; i < slash; ++i) {
        if (i == 16 ? url[i] != ':' : (url[i] < '0' || url[i] > '9')) std::abort();
    }
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) std::abort();
    }
    return 0;
}
