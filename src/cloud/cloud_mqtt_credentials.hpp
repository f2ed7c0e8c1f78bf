#pragma once

// What one account's cloud MQTT connection needs: the region's broker, a
// client id and user name derived from the login token, the token encrypted
// with the CA's public key as password, and the TLS material.
//
// The TLS material (CA, client certificate, client key) is provisioned as
// files, never compiled in: a key built into every copy of the program would
// be a secret anyone could extract.

#include <filesystem>
#include <string>

#include "datacenter/user_records.hpp"

namespace BrenvikDaemon {

struct CloudCredentials {
    std::string broker_uri;
    std::string client_id;
    std::string username;
    std::string password;
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;

    bool operator==(const CloudCredentials&) const = default;
};

// The three PEM texts; a text stays empty when its file was missing or refused.
struct CloudTlsMaterial {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;

    bool complete() const { return !ca_pem.empty() && !cert_pem.empty() && !key_pem.empty(); }
};

// File names inside the material folder.
inline constexpr const char* kCloudCaFile = "ca.pem";
inline constexpr const char* kCloudCertFile = "client.crt";
inline constexpr const char* kCloudKeyFile = "client.key";

// The build's folder (a CMake setting, "tls" by default), taken from the
// executable's folder when relative.
std::filesystem::path default_cloud_tls_dir();

// Reads one material file. Refused, with `error` saying why: a file that is
// missing, not a regular file (a link included), owned by someone other than
// root or this user, writable by group or others, empty or over 64 KiB.
bool read_protected_file(const std::filesystem::path& path, std::string& content, std::string& error);

// Reads the three files; each refused one is warned about and left empty,
// and an incomplete set is warned about once here.
CloudTlsMaterial load_cloud_tls_material(const std::filesystem::path& folder);

// The oldest error of this thread's OpenSSL queue, or "no openssl error".
std::string ssl_last_error();

// The first non-empty text of "mobile", "user_email", "email" in the user
// information; empty when there is none or the text is not a JSON object.
std::string login_user_of(const std::string& user_info_raw);

// Never fails: what cannot be derived stays empty; the broker URI is always set.
CloudCredentials derive_cloud_credentials(const std::string& user_id, const dc::UserAuth& auth,
                                          const CloudTlsMaterial& tls);

}  // namespace BrenvikDaemon
