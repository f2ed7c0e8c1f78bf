#include "platform/trust_store.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace BrenvikDaemon::platform {

std::string trusted_root_bundle_path() {
    const char* named = std::getenv("SSL_CERT_FILE");
    if (named != nullptr && *named != '\0') return named;
    return "/etc/ssl/certs/ca-certificates.crt";  // Debian and its kin
}

std::optional<std::vector<std::string>> trusted_root_certificates() {
    const std::string path = trusted_root_bundle_path();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::vector<std::string> certificates;
    // Reads until the bundle ends; a damaged entry ends the list there.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert, &der);
        if (length > 0) certificates.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
        X509_free(cert);
    }
    ERR_clear_error();
    if (certificates.empty()) return std::nullopt;
    return certificates;
}

}  // namespace BrenvikDaemon::platform
