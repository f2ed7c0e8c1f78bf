#pragma once

// A fake analytics endpoint: the in-process HTTPS test server with a
// certificate for localhost and 127.0.0.1 from a CA made for the test,
// answering every tracking upload with a status the test chooses and
// decoding each body back to its records.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.hpp"
#include "support/test_certs.hpp"

namespace brenvik_test {

class AnalyticsEndpoint {
public:
    // Writes the CA certificate into `folder` for the client to trust; the
    // server's certificate names localhost and 127.0.0.1 unless told otherwise.
    explicit AnalyticsEndpoint(const std::filesystem::path& folder, const CertOptions& names = loopback_names());

    // "127.0.0.1:<port>": the analytics host setting that reaches it.
    std::string host() const;
    const std::filesystem::path& ca_file() const { return ca_path; }

    // The status of every later answer; 0 closes the connection unanswered.
    void answer_with(int status) { status_code = status; }
    // Waits this long before each answer.
    void answer_after(std::chrono::milliseconds delay) { delay_ms = static_cast<int>(delay.count()); }

    std::vector<RecordedRequest> requests() const { return server.requests(); }
    // The records of each request's body, in order; a discarded value for a
    // body that does not decode.
    std::vector<nlohmann::json> batches() const;

private:
    TestCa ca;
    std::filesystem::path ca_path;
    std::atomic<int> status_code{200};
    std::atomic<int> delay_ms{0};
    HttpTestServer server;
};

}  // namespace brenvik_test
