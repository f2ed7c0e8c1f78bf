#pragma once

// Certificates for TLS tests, made fresh in the test process: a CA, a server
// certificate for 127.0.0.1 and "localhost" signed by it, a client
// certificate signed by it, and an unrelated second CA. EC P-256 keys, so
// that making them takes milliseconds.

#include <filesystem>
#include <string>

namespace brenvik_test {

struct TestCerts {
    std::string ca_pem;
    std::string ca_key_pem;
    std::string server_pem;
    std::string server_key_pem;
    std::string client_pem;
    std::string client_key_pem;
    std::string other_ca_pem;  // signs nothing here: the "wrong CA"

    // Writes ca.pem, server.pem, server.key, client.pem, client.key and
    // other_ca.pem into the folder (owner-only); false when one fails.
    bool write_to(const std::filesystem::path& folder) const;
};

// Made once per process and shared; throws std::runtime_error when OpenSSL fails.
const TestCerts& test_certs();

// The common name of the client certificate.
inline constexpr const char* kTestClientCommonName = "brenvik-test-client";

}  // namespace brenvik_test
