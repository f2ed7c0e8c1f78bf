/*
 * Wraps the in-process HTTPS test server. Its handler reads the atomic status and delay afresh for
 * each request, so answer_with and answer_after affect every later request without a lock. batches
 * decodes each recorded body in order.
 */
#include "support/analytics_endpoint.hpp"

#include "support/analytics_body.hpp"

namespace brenvik_test {

namespace {

HttpTestServerOptions tls_options(const TestCa& ca, const CertOptions& names) {
    HttpTestServerOptions options;
    options.tls = true;
    options.cert = ca.issue(names);
    return options;
}

}  // namespace

// ca is declared before ca_path and server, so it already exists when both initialisers use it.
AnalyticsEndpoint::AnalyticsEndpoint(const std::filesystem::path& folder, const CertOptions& names)
    : ca_path(ca.write_cert(folder / "analytics-ca.pem")),
      server(
          [this](const RecordedRequest&) {
              ServerReply reply;
              reply.delay = std::chrono::milliseconds(delay_ms.load());
              const int status = status_code.load();
              // With status 0, reply.raw stays empty.
              if (status != 0) reply.raw = HttpTestServer::response(status, "{\"code\":0}");
              return reply;
          },
          tls_options(ca, names)) {}

std::string AnalyticsEndpoint::host() const { return "127.0.0.1:" + std::to_string(server.port()); }

std::vector<nlohmann::json> AnalyticsEndpoint::batches() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : server.requests()) out.push_back(decode_analytics_body(request.body));
    return out;
}

}  // namespace brenvik_test
