#pragma once

// Certificates made at test time (EC P-256 keys): a CA and the server
// certificates it issues for given host names and IP addresses, expired ones
// and self-signed ones. PEM texts throughout.

#include <filesystem>
#include <string>
#include <vector>

namespace brenvik_test {

struct TestCert {
    std::string cert_pem;
    std::string key_pem;
};

struct CertOptions {
    std::string common_name = "brenvik test server";
    std::vector<std::string> dns_names;     // subjectAltName DNS entries
    std::vector<std::string> ip_addresses;  // subjectAltName IP entries
    bool expired = false;                   // valid from two days ago until yesterday
    bool client = false;                    // a client certificate (clientAuth) instead of a server one
    bool rsa = false;                       // a 2048-bit RSA key instead of EC P-256
};

class TestCa {
public:
    explicit TestCa(const std::string& name = "Brenvik Test CA", bool rsa = false);

    const std::string& cert_pem() const { return ca.cert_pem; }
    const std::string& key_pem() const { return ca.key_pem; }
    // A leaf certificate signed by this CA.
    TestCert issue(const CertOptions& options) const;
    // Writes the CA certificate as a PEM file; returns its path.
    std::filesystem::path write_cert(const std::filesystem::path& path) const;

private:
    TestCert ca;
};

TestCert make_self_signed(const CertOptions& options);

// "localhost" and 127.0.0.1, the usual names of a loopback test server.
CertOptions loopback_names();

// One fixed set for broker tests, made once per process from a TestCa: the
// CA, a server certificate for 127.0.0.1 and "localhost", a client
// certificate, and an unrelated second CA that signs nothing (the "wrong CA").
struct TestCerts {
    std::string ca_pem;
    std::string ca_key_pem;
    std::string server_pem;
    std::string server_key_pem;
    std::string client_pem;
    std::string client_key_pem;
    std::string other_ca_pem;

    // Writes ca.pem, server.pem, server.key, client.pem, client.key and
    // other_ca.pem into the folder (owner-only); false when one fails.
    bool write_to(const std::filesystem::path& folder) const;
};

// Throws std::runtime_error when OpenSSL fails.
const TestCerts& test_certs();
// The same set under a CA with a 2048-bit RSA key, for peers that encrypt
// with the CA's public key.
const TestCerts& rsa_test_certs();

// A fresh set like the ones above whose server certificate carries the
// names of `server`, for a peer reached under another host name.
TestCerts make_test_certs(const CertOptions& server, bool rsa_ca = false);

// The common name of the client certificate.
inline constexpr const char* kTestClientCommonName = "brenvik-test-client";

}  // namespace brenvik_test
