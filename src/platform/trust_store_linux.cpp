#include "platform/trust_store.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace BrenvikDaemon::platform {

std::string trusted_root_bundle_path() {
    const char* named = std::getenv("SSL_CERT_FILE");
    if (named != nullptr && *named != '\0') return named;
    return "/etc/ssl/certs/ca-certificates.crt";  // Debian and its kin
}

int add_trusted_root_certificates(X509_STORE* store) {
    if (store == nullptr) return 0;
    const std::string path = trusted_root_bundle_path();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio) {
        ERR_clear_error();
        return 0;
    }
    int added = 0;
    // Reads until the bundle ends; a damaged entry ends the list there. A
    // certificate the store already holds counts as added.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    ERR_clear_error();
    return added;
}

}  // namespace BrenvikDaemon::platform
