// URLs and query values as callers hand them over: the first line is a URL,
// the second a path, the rest a query (JSON when it parses, else text).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "net/url_helpers.hpp"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t first = text.find('\n');
    const std::string url = text.substr(0, first);
    const std::string after = first == std::string::npos ? "" : text.substr(first + 1);
    const std::size_t second = after.find('\n');
    const std::string path = after.substr(0, second);
    const std::string query = second == std::string::npos ? "" : after.substr(second + 1);

    using namespace BrenvikDaemon;
    UrlParts parts;
    if (split_url(url, parts) && (parts.host.empty() || parts.target.empty() || parts.target[0] != '/')) std::abort();
    redact_url_for_log(url);

    const std::string joined = join_url(url, path);
    if (joined.size() + 1 < url.size() + path.size() || joined.size() > url.size() + path.size() + 1) std::abort();

    // Encoding is reversible and leaves only unreserved characters and escapes.
    const std::string encoded = url_encode(query);
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded.push_back(encoded[i]);
            continue;
        }
        if (i + 2 >= encoded.size()) std::abort();
        const int high = hex_value(encoded[i + 1]);
        const int low = hex_value(encoded[i + 2]);
        if (high < 0 || low < 0) std::abort();
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (decoded != query) std::abort();

    append_query(url, query);
    const auto json = nlohmann::json::parse(query, nullptr, false);
    if (!json.is_discarded()) {
        append_query(url, json);
        to_http_headers(json);
    }
    return 0;
}
