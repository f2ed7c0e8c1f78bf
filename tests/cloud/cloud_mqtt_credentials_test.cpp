#include "cloud/cloud_mqtt_credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "daemon/cloud_env.hpp"
#include "net/signing.hpp"
#include "platform/executable_path.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

using namespace BrenvikDaemon;
namespace fs = std::filesystem;

namespace {

CloudTlsMaterial rsa_material() {
    const auto& certs = brenvik_test::rsa_test_certs();
    return CloudTlsMaterial{certs.ca_pem, certs.client_pem, certs.client_key_pem};
}

dc::UserAuth auth_of(const std::string& token, const std::string& user_info, const std::string& region = "CN") {
    dc::UserAuth auth;
    auth.logged_in = true;
    auth.login_token = token;
    auth.user_info_raw = user_info;
    auth.region = region;
    return auth;
}

// PKCS#1 v1.5 decryption with the test CA's private key: what the broker side does.
std::string decrypt_password(const std::string& password_b64) {
    std::string cipher(password_b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(cipher.data()),
                                  reinterpret_cast<const unsigned char*>(password_b64.data()),
                                  static_cast<int>(password_b64.size()));
    if (n < 0) return {};
    std::size_t len = static_cast<std::size_t>(n);
    if (password_b64.size() >= 2 && password_b64.compare(password_b64.size() - 2, 2, "==") == 0) len -= 2;
    else if (!password_b64.empty() && password_b64.back() == '=') len -= 1;
    cipher.resize(len);
    const std::string& key_pem = brenvik_test::rsa_test_certs().ca_key_pem;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                  &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return {};
    std::size_t out_len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, cipher.size()) <= 0) return {};
    std::string out(out_len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in, cipher.size()) <= 0)
        return {};
    out.resize(out_len);
    return out;
}

std::string broker_of(cloud_env::Region region) { return cloud_env::Config::instance().resolve(region).mqtt_broker_uri; }

}  // namespace

TEST(CloudCredentialsTest, LoginUserIsTheFirstNonEmptyText) {
    const struct {
        const char* info;
        const char* user;
    } kCases[] = {
        {R"({"mobile":"5550100","user_email":"a@example.test"})", "5550100"},
        {R"({"mobile":"","user_email":"a@example.test","email":"b@example.test"})", "a@example.test"},
        {R"({"mobile":5550100,"email":"b@example.test"})", "b@example.test"},
        {R"({"mobile":null,"user_email":[],"email":""})", ""},
        {"", ""},
        {"not json", ""},
        {R"(["mobile","5550100"])", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.info);
        EXPECT_EQ(login_user_of(c.info), c.user);
    }
}

TEST(CloudCredentialsTest, DerivedLoginDecryptsToTheTokenUnderTheCaKey) {
    const std::string token = "tok-0123456789-zyxw";
    const auto auth = auth_of(token, R"({"mobile":"","user_email":"kari@example.test"})");
    const auto tls = rsa_material();
    const CloudCredentials a = derive_cloud_credentials("u-1", auth, tls);
    const CloudCredentials b = derive_cloud_credentials("u-1", auth, tls);

    EXPECT_EQ(a.broker_uri, broker_of(cloud_env::Region::CN));
    EXPECT_EQ(a.client_id, "pcf_" + sign::md5_hex(token));
    EXPECT_EQ(a.client_id.size(), 36u);
    EXPECT_EQ(a.password.size(), 344u);  // 256 bytes of a 2048-bit key, in Base64
    EXPECT_EQ(a.password.find('\n'), std::string::npos);
    EXPECT_EQ(decrypt_password(a.password), token);
    EXPECT_EQ(a.username, "user|pcf|kari@example.test|" + sign::md5_hex(a.client_id + a.password + a.client_id));
    EXPECT_EQ(a.ca_pem, tls.ca_pem);
    EXPECT_EQ(a.cert_pem, tls.cert_pem);
    EXPECT_EQ(a.key_pem, tls.key_pem);

    // Random padding: a new password and user name each time, the same id.
    EXPECT_EQ(b.client_id, a.client_id);
    EXPECT_EQ(b.broker_uri, a.broker_uri);
    EXPECT_NE(b.password, a.password);
    EXPECT_NE(b.username, a.username);
    EXPECT_EQ(decrypt_password(b.password), token);
}

TEST(CloudCredentialsTest, RegionPicksTheBroker) {
    const auto tls = rsa_material();
    const struct {
        const char* region;
        cloud_env::Region expected;
    } kCases[] = {{"CN", cloud_env::Region::CN},
                  {"Global", cloud_env::Region::Global},
                  {"overseas", cloud_env::Region::Global},
                  {"mars", cloud_env::Region::CN},
                  {"", cloud_env::Region::CN}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.region);
        const auto creds = derive_cloud_credentials("u", auth_of("t", R"({"mobile":"1"})", c.region), tls);
        EXPECT_EQ(creds.broker_uri, broker_of(c.expected));
        EXPECT_FALSE(creds.password.empty());
    }
}

TEST(CloudCredentialsTest, WhatCannotBeDerivedLeavesOnlyTheBroker) {
    const auto& certs = brenvik_test::rsa_test_certs();
    const std::string long_token(300, 't');  // over the 245 bytes PKCS#1 v1.5 takes under 2048 bits
    const std::string ec_ca = brenvik_test::test_certs().ca_pem;
    const struct {
        const char* name;
        std::string token;
        std::string info;
        CloudTlsMaterial tls;
        std::vector<std::string> lines;
    } kCases[] = {
        {"no login user", "t", "", rsa_material(),
         {"cloud_credentials: missing token/login_user (user=u-9), connection deferred"}},
        {"info not json", "t", "{", rsa_material(),
         {"cloud_credentials: missing token/login_user (user=u-9), connection deferred"}},
        {"info an array", "t", "[1]", rsa_material(),
         {"cloud_credentials: missing token/login_user (user=u-9), connection deferred"}},
        {"no token", "", R"({"mobile":"1"})", rsa_material(),
         {"cloud_credentials: missing token/login_user (user=u-9), connection deferred"}},
        {"token too long", long_token, R"({"mobile":"1"})", rsa_material(),
         {"cloud_credentials: RSA encrypt failed (user=u-9)"}},
        {"no material", "t", R"({"mobile":"1"})", CloudTlsMaterial{}, {}},
        {"CA not a certificate", "t", R"({"mobile":"1"})",
         CloudTlsMaterial{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", certs.client_pem,
                          certs.client_key_pem},
         {"cloud_credentials: RSA encrypt failed (user=u-9)"}},
        {"CA key not RSA", "t", R"({"mobile":"1"})", CloudTlsMaterial{ec_ca, certs.client_pem, certs.client_key_pem},
         {"cloud_credentials: RSA encrypt failed (user=u-9)"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        brenvik_test::LogCapture logs;
        const auto creds = derive_cloud_credentials("u-9", auth_of(c.token, c.info), c.tls);
        EXPECT_EQ(creds.broker_uri, broker_of(cloud_env::Region::CN));
        CloudCredentials only_broker;
        only_broker.broker_uri = creds.broker_uri;
        EXPECT_EQ(creds, only_broker);
        for (const auto& line : c.lines) EXPECT_EQ(logs.count(line), 1u) << line;
        EXPECT_EQ(logs.count_containing("derived ok"), 0u);
    }
    brenvik_test::LogCapture logs;
    derive_cloud_credentials("u-9", auth_of(long_token, R"({"mobile":"1"})"), rsa_material());
    EXPECT_EQ(logs.count_containing("cloud_credentials: EVP_PKEY_encrypt failed: "), 1u);
}

TEST(CloudCredentialsTest, MaterialFilesMustBeTrusted) {
    brenvik_test::TempDir dir;
    const std::string secret = "-----BEGIN PRIVATE KEY-----\nSECRET-KEY-BYTES\n-----END PRIVATE KEY-----\n";
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        mode_t mode;     // 0: not a plain file (see setup)
        const char* kind;
        bool accepted;
        const char* reason;
    } kCases[] = {
        {"owner only", 0600, "file", true, ""},
        {"readable by all", 0644, "file", true, ""},
        {"group writable", 0620, "file", false, "writable by group or others"},
        {"others writable", 0602, "file", false, "writable by group or others"},
        {"missing", 0600, "none", false, "missing"},
        {"a link to a good file", 0600, "link", false, "not a regular file"},
        {"a folder", 0700, "dir", false, "not a regular file"},
        {"a fifo", 0600, "fifo", false, "not a regular file"},
        {"empty", 0600, "empty", false, "empty"},
        {"another owner", 0600, "foreign", false, "owned by uid 54321, neither root nor this user"},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string kind = c.kind;
        if (kind == "foreign" && !root) continue;  // only root can give a file away
        const fs::path path = dir / ("f" + std::to_string(n++));
        if (kind == "file" || kind == "foreign") {
            ASSERT_TRUE(brenvik_test::write_text(path, secret));
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            if (kind == "foreign") {
                ASSERT_EQ(::chown(path.c_str(), 54321, 54321), 0);
            }
        } else if (kind == "link") {
            const fs::path target = dir / ("target" + std::to_string(n));
            ASSERT_TRUE(brenvik_test::write_text(target, secret));
            ::chmod(target.c_str(), 0600);
            fs::create_symlink(target, path);
        } else if (kind == "dir") {
            fs::create_directory(path);
        } else if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0);
        } else if (kind == "empty") {
            ASSERT_TRUE(brenvik_test::write_text(path, ""));
            ::chmod(path.c_str(), c.mode);
        }
        std::string content, error;
        EXPECT_EQ(read_protected_file(path, content, error), c.accepted);
        EXPECT_EQ(error, c.reason);
        EXPECT_EQ(content, c.accepted ? secret : "");
    }
}

TEST(CloudCredentialsTest, MaterialLoadsFromItsFolderAndNeverLogsTheKey) {
    const auto& certs = brenvik_test::rsa_test_certs();
    brenvik_test::TempDir dir;
    const fs::path tls = dir / "tls";
    fs::create_directory(tls);
    ASSERT_TRUE(brenvik_test::write_text(tls / kCloudCaFile, certs.ca_pem));
    ASSERT_TRUE(brenvik_test::write_text(tls / kCloudCertFile, certs.client_pem));
    ASSERT_TRUE(brenvik_test::write_text(tls / kCloudKeyFile, certs.client_key_pem));
    for (const char* f : {kCloudCaFile, kCloudCertFile, kCloudKeyFile}) ::chmod((tls / f).c_str(), 0600);
    {
        brenvik_test::LogCapture logs;
        const auto material = load_cloud_tls_material(tls);
        EXPECT_TRUE(material.complete());
        EXPECT_EQ(material.ca_pem, certs.ca_pem);
        EXPECT_EQ(material.cert_pem, certs.client_pem);
        EXPECT_EQ(material.key_pem, certs.client_key_pem);
        EXPECT_EQ(logs.count("cloud_credentials: TLS material loaded from " + tls.string()), 1u);
    }
    // A swapped key file writable by others is refused; the set is incomplete
    // and said so once; the key's text appears nowhere.
    ::chmod((tls / kCloudKeyFile).c_str(), 0666);
    brenvik_test::LogCapture logs;
    const auto material = load_cloud_tls_material(tls);
    EXPECT_FALSE(material.complete());
    EXPECT_TRUE(material.key_pem.empty());
    EXPECT_EQ(material.ca_pem, certs.ca_pem);
    EXPECT_EQ(logs.count("cloud_credentials: refusing " + (tls / kCloudKeyFile).string() +
                         ": writable by group or others"),
              1u);
    EXPECT_EQ(logs.count("cloud_credentials: TLS material incomplete in " + tls.string() +
                         ", cloud connections stay deferred"),
              1u);
    EXPECT_EQ(logs.count_containing("PRIVATE KEY"), 0u);
    const auto derived = derive_cloud_credentials("u", auth_of("t", R"({"mobile":"1"})"), material);
    EXPECT_TRUE(derived.password.empty());
}

TEST(CloudCredentialsTest, DefaultFolderIsBesideTheExecutable) {
    EXPECT_EQ(default_cloud_tls_dir(), platform::executable_path().parent_path() / "tls");
}
