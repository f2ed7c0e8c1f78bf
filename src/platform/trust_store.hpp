#pragma once

#include <string>

#include <openssl/x509.h>

namespace BrenvikDaemon::platform {

// Adds the system's trusted root certificates to `store`, each parsed once
// straight into it, and returns how many certificates the store then holds;
// 0 when the system offers none. On Linux: the PEM bundle named by
// SSL_CERT_FILE, else the distribution's bundle. When that bundle is the file
// of OpenSSL's default verify paths and the store already holds certificates
// (the caller loaded those paths first), it is not read a second time.
int add_trusted_root_certificates(X509_STORE* store);

// The bundle add_trusted_root_certificates() reads on this system.
std::string trusted_root_bundle_path();

// How many certificates `store` holds.
int certificates_in(X509_STORE* store);

}  // namespace BrenvikDaemon::platform
