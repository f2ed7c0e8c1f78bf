// Any text as the query of a printer's location URL, through both splitters:
// the engine's (a pair per '&', '?' and later '=' dropped) and the address
// look-up's (a piece per '&', the first '=' splits, the last key wins).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lan/ssdp_engine.hpp"
#include "lan/ssdp_searcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    const auto pieces = static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1;

    const auto pairs = BrenvikDaemon::ssdp::parse_query(query);
    if (pairs.size() != pieces) std::abort();
    std::size_t kept = 0;
    for (const auto& [key, value] : pairs) {
        if (key.find_first_of("?=&") != std::string::npos || value.find_first_of("?=&") != std::string::npos)
            std::abort();
        kept += key.size() + value.size();
    }
    const auto dropped = static_cast<std::size_t>(std::count_if(
        query.begin(), query.end(), [](char c) { return c == '?' || c == '=' || c == '&'; }));
    if (kept != size - dropped) std::abort();

    const auto lookup = BrenvikDaemon::split_lookup_query(query);
    if (lookup.size() > pieces) std::abort();
    for (const auto& [key, value] : lookup) {
        if (key.find_first_of("=&") != std::string::npos || value.find('&') != std::string::npos) std::abort();
        // Each value is the rest of a piece that began with its key and '='.
        if (!value.empty() && query.find(key + "=" + value) == std::string_view::npos) std::abort();
    }
    return 0;
}
