#include "platform/trust_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace BrenvikDaemon::platform {

namespace {

// The file OpenSSL's default verify paths load, as OpenSSL picks it.
std::string openssl_default_file() {
    const char* named = std::getenv(X509_get_default_cert_file_env());
    return named != nullptr && *named != '\0' ? named : X509_get_default_cert_file();
}

}  // namespace

int certificates_in(X509_STORE* store) {
    int n = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
    }
    return n;
}

std::string trusted_root_bundle_path() {
    const char* named = std::getenv("SSL_CERT_FILE");
    if (named != nullptr && *named != '\0') return named;
    return "/etc/ssl/certs/ca-certificates.crt";  // Debian and its kin
}

int add_trusted_root_certificates(X509_STORE* store) {
    if (store == nullptr) return 0;
    const std::string path = trusted_root_bundle_path();
    // Parsing the bundle is most of a TLS context's cost; on Debian and its
    // kin OpenSSL's default file is this bundle (a link to it), read already.
    std::error_code ec;
    if (certificates_in(store) > 0 && std::filesystem::equivalent(path, openssl_default_file(), ec)) {
        return certificates_in(store);
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio) {
        ERR_clear_error();
        return certificates_in(store);
    }
    // Reads until the bundle ends; a damaged entry ends the list there (where
    // OpenSSL's own loader would take none of the file). A certificate the
    // store already holds is not added twice.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error();
    return certificates_in(store);
}

}  // namespace BrenvikDaemon::platform
