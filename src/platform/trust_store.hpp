#pragma once

#include <optional>
#include <string>
#include <vector>

namespace BrenvikDaemon::platform {

// The system's trusted root certificates, DER-encoded, one entry each; none
// when the system offers no list. On Linux: the PEM bundle named by
// SSL_CERT_FILE, else the distribution's bundle.
std::optional<std::vector<std::string>> trusted_root_certificates();

// The bundle trusted_root_certificates() reads on this system.
std::string trusted_root_bundle_path();

}  // namespace BrenvikDaemon::platform
