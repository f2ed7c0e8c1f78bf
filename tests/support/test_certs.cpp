#include "support/test_certs.hpp"

#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/temp_dir.hpp"

namespace brenvik_test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

struct Profile {
    const char* common_name;
    bool ca;
    const char* subject_alt_names;  // or null
    const char* extended_usage;     // or null
};

// Signed by `issuer` with `issuer_key`, or self-signed when issuer is null.
Cert make_cert(EVP_PKEY* key, const Profile& profile, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Brenvik Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(profile.common_name), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_basic_constraints, profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage,
                  profile.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyAgreement");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (profile.subject_alt_names != nullptr) {
        add_extension(cert.get(), signer, NID_subject_alt_name, profile.subject_alt_names);
    }
    if (profile.extended_usage != nullptr) add_extension(cert.get(), signer, NID_ext_key_usage, profile.extended_usage);
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

template <class Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(bio != nullptr && write(bio.get()) == 1, "PEM encoding");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
    return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string key_pem(EVP_PKEY* key) {
    return to_pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

TestCerts make_all() {
    TestCerts out;
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), {"Brenvik Test CA", true, nullptr, nullptr}, nullptr, nullptr, 1);
    Key server_key = make_key();
    Cert server = make_cert(server_key.get(), {"localhost", false, "IP:127.0.0.1,DNS:localhost", "serverAuth"},
                            ca.get(), ca_key.get(), 2);
    Key client_key = make_key();
    Cert client = make_cert(client_key.get(), {kTestClientCommonName, false, nullptr, "clientAuth"}, ca.get(),
                            ca_key.get(), 3);
    Key other_key = make_key();
    Cert other = make_cert(other_key.get(), {"Brenvik Other CA", true, nullptr, nullptr}, nullptr, nullptr, 4);

    out.ca_pem = cert_pem(ca.get());
    out.ca_key_pem = key_pem(ca_key.get());
    out.server_pem = cert_pem(server.get());
    out.server_key_pem = key_pem(server_key.get());
    out.client_pem = cert_pem(client.get());
    out.client_key_pem = key_pem(client_key.get());
    out.other_ca_pem = cert_pem(other.get());
    return out;
}

}  // namespace

bool TestCerts::write_to(const std::filesystem::path& folder) const {
    const std::pair<const char*, const std::string*> files[] = {
        {"ca.pem", &ca_pem},         {"server.pem", &server_pem}, {"server.key", &server_key_pem},
        {"client.pem", &client_pem}, {"client.key", &client_key_pem}, {"other_ca.pem", &other_ca_pem}};
    for (const auto& [name, text] : files) {
        const auto path = folder / name;
        if (!write_text(path, *text)) return false;
        ::chmod(path.c_str(), 0600);
    }
    return true;
}

const TestCerts& test_certs() {
    static const TestCerts certs = make_all();
    return certs;
}

}  // namespace brenvik_test
