// Proxy variables and host names as the environment and callers give them:
// input lines are no_proxy, the proxy URL and the host.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/log/core.hpp>

#include "daemon/proxy_env.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Most inputs are unparseable proxies: their warnings would flood the output.
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    for (std::size_t i = 0, pos = 0; i < 3; ++i) {
        std::size_t end = i < 2 ? text.find('\n', pos) : std::string::npos;
        parts[i] = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    using namespace BrenvikDaemon::proxy_env;
    Snapshot snap{parts[1], parts[1], parts[1], parts[0]};
    bypasses_proxy(snap, parts[2]);
    auto endpoint = resolve(snap, parts[2], size % 2 == 0);
    if (endpoint && (endpoint->host.empty() || endpoint->port.empty())) __builtin_trap();
    paho_proxy(snap, parts[2], true);
    return 0;
}
