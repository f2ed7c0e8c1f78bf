/*
 * Builds X.509 certificates in memory with OpenSSL. make_cert generates a key, fills a v3
 * certificate with validity, name and extensions, and signs it with the issuer's key or its own,
 * returning PEM text. TestCa keeps only its PEM texts and parses them again on each issue.
 * make_test_certs issues a server and a client certificate from one CA and adds an unrelated
 * second CA. test_certs and rsa_test_certs build one set per process through function-local
 * statics, and every checked OpenSSL failure throws std::runtime_error through check.
 */
#include "support/test_certs.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace brenvik_test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr new_key(bool rsa) {
    // RSA keys are 2048-bit; all others use the P-256 curve.
    KeyPtr key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

KeyPtr read_key(const std::string& pem) {
    // The memory BIO reads `pem` in place, so the string must outlive the parse; the unique_ptr
    // frees the BIO on every path.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    check(key != nullptr, "key read");
    return key;
}

CertPtr read_cert(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    check(cert != nullptr, "certificate read");
    return cert;
}

template <typename Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(write(bio.get()) == 1, "PEM write");
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
    // before the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the issuer and the subject, which extensions derived from them need.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Signs `key`'s certificate with issuer_key; a null issuer makes it self-signed.
TestCert make_cert(const CertOptions& options, bool is_ca, X509* issuer, EVP_PKEY* issuer_key) {
    KeyPtr key = new_key(options.rsa);
    CertPtr cert(X509_new(), &X509_free);
    // X.509 versions count from zero, so 2 means v3, which is required for extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the random 64-bit serial positive when it is encoded as a DER
    // INTEGER.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    const long day = 24L * 3600L;
    // An expired certificate runs from two days ago to one day ago. Otherwise it runs from an hour
    // ago to 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.expired ? -2 * day : -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.expired ? -day : 30 * day);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
    // Without an issuer, the issuer name is the certificate's own subject, which makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key.get());
    X509* signer = issuer != nullptr ? issuer : cert.get();
    add_extension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    // "hash" is computed from the subject's public key, so set_pubkey has to come before this
    // call.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!is_ca) add_extension(cert.get(), signer, NID_ext_key_usage, options.client ? "clientAuth" : "serverAuth");
    std::string san;
    for (const auto& dns : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, san);
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key.get(), EVP_sha256()) > 0, "sign");

    TestCert out;
    out.cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    out.key_pem = to_pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

}  // namespace

TestCa::TestCa(const std::string& name, bool rsa) {
    CertOptions options;
    options.common_name = name;
    options.rsa = rsa;
    ca = make_cert(options, true, nullptr, nullptr);
}

TestCert TestCa::issue(const CertOptions& options) const {
    // The CA is parsed from PEM again on every issue, so TestCa holds no OpenSSL objects.
    CertPtr ca_cert = read_cert(ca.cert_pem);
    KeyPtr ca_key = read_key(ca.key_pem);
    return make_cert(options, false, ca_cert.get(), ca_key.get());
}

std::filesystem::path TestCa::write_cert(const std::filesystem::path& path) const {
    // The stream state is not checked, and the path is returned either way.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << ca.cert_pem;
    return path;
}

// is_ca is false, so the self-signed result is a leaf with CA:FALSE and an extended key usage of
// serverAuth or clientAuth.
TestCert make_self_signed(const CertOptions& options) { return make_cert(options, false, nullptr, nullptr); }

CertOptions loopback_names() {
    CertOptions options;
    options.dns_names = {"localhost"};
    options.ip_addresses = {"127.0.0.1"};
    return options;
}

bool TestCerts::write_to(const std::filesystem::path& folder) const {
    const std::pair<const char*, const std::string*> files[] = {
        {"ca.pem", &ca_pem},         {"server.pem", &server_pem},     {"server.key", &server_key_pem},
        {"client.pem", &client_pem}, {"client.key", &client_key_pem}, {"other_ca.pem", &other_ca_pem}};
    for (const auto& [name, text] : files) {
        const auto path = folder / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << *text;
        // Closing before the check makes flush errors count. The permissions overload without
        // error_code throws on failure, and ca_key_pem is not written.
        out.close();
        if (!out) return false;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    return true;
}

TestCerts make_test_certs(const CertOptions& server, bool rsa_ca) {
    TestCerts out;
    const TestCa ca("Brenvik Test CA", rsa_ca);
    out.ca_pem = ca.cert_pem();
    out.ca_key_pem = ca.key_pem();
    const TestCert server_cert = ca.issue(server);
    out.server_pem = server_cert.cert_pem;
    out.server_key_pem = server_cert.key_pem;
    CertOptions client;
    client.common_name = kTestClientCommonName;
    client.client = true;
    const TestCert client_cert = ca.issue(client);
    out.client_pem = client_cert.cert_pem;
    out.client_key_pem = client_cert.key_pem;
    // The second CA uses the same key type as the first and signs nothing.
    out.other_ca_pem = TestCa("Brenvik Other CA", rsa_ca).cert_pem();
    return out;
}

namespace {

// This overload sits in an unnamed namespace and differs from the public one only by its
// parameters. It names the server "localhost" with the loopback subjectAltNames.
TestCerts make_test_certs(bool rsa_ca) {
    CertOptions server = loopback_names();
    server.common_name = "localhost";
    return make_test_certs(server, rsa_ca);
}

}  // namespace

const TestCerts& test_certs() {
    // The static is initialised once, even across threads. If the build throws, it stays
    // uninitialised and the next call tries again.
    static const TestCerts certs = make_test_certs(false);
    return certs;
}

const TestCerts& rsa_test_certs() {
    static const TestCerts certs = make_test_certs(true);
    return certs;
}

}  // namespace brenvik_test
