#pragma once

// Runs an event loop until a condition holds or a deadline passes, one
// handler at a time, so tests never sleep for a fixed time.

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace brenvik_test {

inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs whatever is ready or becomes ready within `span`.
inline void run_for(boost::asio::io_context& io, std::chrono::milliseconds span) {
    if (io.stopped()) io.restart();
    io.run_for(span);
}

}  // namespace brenvik_test
