#pragma once

// Running a piece of test code on an event loop that another thread drives,
// and HTTP client settings that never look at the machine's proxy variables.

#include <future>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/http_client.hpp"

namespace brenvik_test {

// Runs f on the loop and waits for its result; the loop must be running.
template <typename F>
auto run_on_loop(boost::asio::io_context& io, F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
}

inline BrenvikDaemon::HttpClientSettings direct_http_settings() {
    BrenvikDaemon::HttpClientSettings settings;
    settings.proxy_for = [](const std::string&, bool) { return std::optional<BrenvikDaemon::proxy_env::Endpoint>{}; };
    return settings;
}

}  // namespace brenvik_test
