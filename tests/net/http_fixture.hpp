#pragma once

// Drives one HttpClient request to its callback on a test loop and checks
// the callback contract on the way: exactly one call, never from inside
// async_request.

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/run_loop.hpp"

namespace brenvik_test {

struct HttpOutcome {
    int calls = 0;
    bool called_inside = false;
    BrenvikDaemon::HttpResponse response;
};

class HttpFixture : public ::testing::Test {
protected:
    // Starts the request; the outcome fills in as the loop runs.
    std::shared_ptr<HttpOutcome> start(BrenvikDaemon::HttpClient& client, BrenvikDaemon::HttpRequest request) {
        auto outcome = std::make_shared<HttpOutcome>();
        auto inside = std::make_shared<bool>(true);
        client.async_request(std::move(request), [outcome, inside](BrenvikDaemon::HttpResponse response) {
            ++outcome->calls;
            outcome->called_inside = outcome->called_inside || *inside;
            outcome->response = std::move(response);
        });
        *inside = false;
        return outcome;
    }

    // Runs until the callback came, then a little longer to catch a second call.
    void wait(const std::shared_ptr<HttpOutcome>& outcome, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        ASSERT_TRUE(run_until(io, [&] { return outcome->calls > 0; }, limit)) << "no callback";
        run_for(io, std::chrono::milliseconds(20));
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->called_inside);
    }

    BrenvikDaemon::HttpResponse fetch(BrenvikDaemon::HttpClient& client, BrenvikDaemon::HttpRequest request) {
        auto outcome = start(client, std::move(request));
        wait(outcome);
        return outcome->response;
    }

    // Short deadlines and back-off so failure cases end in milliseconds.
    static BrenvikDaemon::HttpRequest request(const std::string& url, const std::string& method = "GET") {
        BrenvikDaemon::HttpRequest r;
        r.method = method;
        r.url = url;
        r.timeout_ms = 3000;
        r.retry_base_ms = 10;
        r.retry_max_ms = 40;
        return r;
    }

    boost::asio::io_context io;
};

}  // namespace brenvik_test
