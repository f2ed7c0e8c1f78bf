/*
 * Loads the TLS files that a cloud MQTT connection needs and derives each account's credentials
 * from them. load_cloud_tls_material reads three files through read_protected_file, which opens
 * without following links and checks the type, owner, mode and size before reading.
 * derive_cloud_credentials resolves the region's broker and picks the login user. It then encrypts
 * the login token with the CA certificate's public key and base64-encodes the result as the
 * password, and it builds the client id and user name from MD5 hex digests. Each failure is logged
 * and leaves the remaining fields empty, so callers inspect the result instead of catching errors.
 */
#include "cloud/cloud_mqtt_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/log/trivial.hpp>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "daemon/cloud_env.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "net/signing.hpp"
#include "platform/executable_path.hpp"

#ifndef BRENVIK_CLOUD_TLS_DIR
// Relative by default; default_cloud_tls_dir resolves it against the executable's folder.
#define BRENVIK_CLOUD_TLS_DIR "tls"
#endif

namespace BrenvikDaemon {

namespace {

// A PEM certificate or key is a few KiB; anything far larger is not one.
constexpr off_t kMaxMaterialBytes = 64 * 1024;

// Closes the descriptor on every return path after a successful open, including each refusal.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// PKCS#1 v1.5 encryption of `plain` with the certificate's public key; empty
// on failure, each failing step logged.
std::string rsa_encrypt_with_cert(const std::string& cert_pem, const std::string& plain) {
    // Each OpenSSL object is freed as soon as the next one exists: X509_get_pubkey and
    // EVP_PKEY_CTX_new each hold their own reference, so freeing the certificate and the key early
    // is sound.
    BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    if (bio == nullptr) {
        BOOST_LOG_TRIVIAL(error) << "cloud_credentials: BIO_new_mem_buf failed";
        return {};
    }
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
        BOOST_LOG_TRIVIAL(error) << "cloud_credentials: parse embedded ca.crt failed: " << ssl_last_error();
        return {};
    }
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    if (key == nullptr) {
        BOOST_LOG_TRIVIAL(error) << "cloud_credentials: X509_get_pubkey failed: " << ssl_last_error();
        return {};
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_free(key);
    std::string out;
    if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
        BOOST_LOG_TRIVIAL(error) << "cloud_credentials: EVP_PKEY_encrypt_init failed: " << ssl_last_error();
        EVP_PKEY_CTX_free(ctx);
        return {};
    }
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    std::size_t size = 0;
    // OpenSSL's two-call pattern: a null output buffer returns the needed size, and the second
    // call writes and sets size to the actual length.
    if (EVP_PKEY_encrypt(ctx, nullptr, &size, in, plain.size()) <= 0) {
        BOOST_LOG_TRIVIAL(error) << "cloud_credentials: EVP_PKEY_encrypt size probe failed: " << ssl_last_error();
        EVP_PKEY_CTX_free(ctx);
        return {};
    }
    std::vector<unsigned char> buffer(size);
    if (EVP_PKEY_encrypt(ctx, buffer.data(), &size, in, plain.size()) <= 0) {
        BOOST_LOG_TRIVIAL(error) << "cloud_credentials: EVP_PKEY_encrypt failed: " << ssl_last_error();
        EVP_PKEY_CTX_free(ctx);
        return {};
    }
    EVP_PKEY_CTX_free(ctx);
    // The ciphertext is raw binary and may contain NUL bytes, so it is assigned with an explicit
    // length.
    out.assign(reinterpret_cast<const char*>(buffer.data()), size);
    return out;
}

// EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, with no
// line breaks; 256 bytes give 4 × 86 = 344 characters plus 1, and the resize drops the NUL.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::filesystem::path default_cloud_tls_dir() {
    const std::filesystem::path configured(BRENVIK_CLOUD_TLS_DIR);
    if (configured.is_absolute()) return configured;
    return platform::executable_path().parent_path() / configured;
}

bool read_protected_file(const std::filesystem::path& path, std::string& content, std::string& error) {
    // Cleared first, so a refusal never leaves the caller with an earlier file's text.
    error.clear();
    content.clear();
    // O_NOFOLLOW: a link is not the regular file it points at; O_NONBLOCK: a
    // FIFO put in the file's place must not hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // With O_NOFOLLOW, a symbolic link as the last path component fails with ELOOP, which is
        // reported here as not a regular file.
        error = errno == ENOENT ? "missing" : errno == ELOOP ? "not a regular file" : std::strerror(errno);
        return false;
    }
    FdCloser closer{fd};
    // Checks use fstat on the open descriptor, so they describe the very file being read, not
    // whatever the path names later.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    // Accepts only files owned by root or by the effective user.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        error = "owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "writable by group or others";
        return false;
    }
    // A size of 0 and anything over kMaxMaterialBytes (64 KiB) are both refused before any
    // allocation.
    if (st.st_size <= 0 || st.st_size > kMaxMaterialBytes) {
        error = st.st_size <= 0 ? "empty" : "too large";
        return false;
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // Loops over short reads and retries on EINTR; end of file before st_size bytes means the file
    // shrank after fstat, and it is refused.
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "shorter than its size";
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    // Content is set only after the whole file was read.
    content = std::move(data);
    return true;
}

CloudTlsMaterial load_cloud_tls_material(const std::filesystem::path& folder) {
    CloudTlsMaterial material;
    // Pairs each file name with the member it fills, so one loop reads all three.
    const struct {
        const char* name;
        std::string* text;
    } kFiles[] = {{kCloudCaFile, &material.ca_pem},
                  {kCloudCertFile, &material.cert_pem},
                  {kCloudKeyFile, &material.key_pem}};
    for (const auto& f : kFiles) {
        const auto path = folder / f.name;
        std::string error;
        // Only the path and the reason are logged, never the content.
        if (!read_protected_file(path, *f.text, error)) {
            BOOST_LOG_TRIVIAL(warning) << "cloud_credentials: refusing " << path.string() << ": " << error;
        }
    }
    // complete() needs all three texts; one refused file defers every cloud connection.
    if (!material.complete()) {
        BOOST_LOG_TRIVIAL(warning) << "cloud_credentials: TLS material incomplete in " << folder.string()
                                   << ", cloud connections stay deferred";
    } else {
        BOOST_LOG_TRIVIAL(info) << "cloud_credentials: TLS material loaded from " << folder.string();
    }
    return material;
}

std::string ssl_last_error() {
    // ERR_get_error pops the entry, so a second call reports the next queued error.
    const unsigned long code = ERR_get_error();
    if (code == 0) return "no openssl error";
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

std::string login_user_of(const std::string& user_info_raw) {
    if (user_info_raw.empty()) return {};
    const auto info = parse_peer_json(user_info_raw);
    if (!info.is_object()) return {};
    for (const char* key : {"mobile", "user_email", "email"}) {
        const auto it = info.find(key);
        if (it != info.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
    }
    return {};
}

CloudCredentials derive_cloud_credentials(const std::string& user_id, const dc::UserAuth& auth,
                                          const CloudTlsMaterial& tls) {
    CloudCredentials creds;
    // The broker is resolved before any check, so even a deferred result carries it.
    const auto region = cloud_env::parse_region_or(auth.region, cloud_env::Region::CN);
    creds.broker_uri = cloud_env::Config::instance().resolve(region).mqtt_broker_uri;

    const std::string login_user = login_user_of(auth.user_info_raw);
    // Both a token and a login user are needed, since the password encrypts the token and the user
    // name embeds the login user.
    if (auth.login_token.empty() || login_user.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "cloud_credentials: missing token/login_user (user=" << log_text(user_id)
                                   << "), connection deferred";
        return creds;
    }
    // Warned about once when the material was loaded.
    if (!tls.complete()) {
        BOOST_LOG_TRIVIAL(debug) << "cloud_credentials: no TLS material (user=" << log_text(user_id)
                                 << "), connection deferred";
        return creds;
    }
    // The password is the base64 text of the token's PKCS#1 v1.5 ciphertext under the CA
    // certificate's key.
    const std::string cipher = rsa_encrypt_with_cert(tls.ca_pem, auth.login_token);
    if (cipher.empty()) {
        BOOST_LOG_TRIVIAL(error) << "cloud_credentials: RSA encrypt failed (user=" << log_text(user_id) << ")";
        return creds;
    }
    const std::string password = base64(cipher);
    if (password.empty()) {
        BOOST_LOG_TRIVIAL(error) << "cloud_credentials: base64 encode failed (user=" << log_text(user_id) << ")";
        return creds;
    }
    // The client id is "pcf_" followed by 32 hex digits of MD5 over the token. The user name's
    // last part hashes the client id, the password and the client id again.
    creds.client_id = "pcf_" + sign::md5_hex(auth.login_token);
    creds.username = "user|pcf|" + login_user + "|" + sign::md5_hex(creds.client_id + password + creds.client_id);
    creds.password = password;
    // The TLS texts are copied only here; on any earlier return only broker_uri is set.
    creds.ca_pem = tls.ca_pem;
    creds.cert_pem = tls.cert_pem;
    creds.key_pem = tls.key_pem;
    BOOST_LOG_TRIVIAL(info) << "cloud_credentials: derived ok (user=" << log_text(user_id) << ")";
    return creds;
}

}  // namespace BrenvikDaemon
