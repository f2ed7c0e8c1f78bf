#include "platform/trust_store.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "support/env_override.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

using namespace BrenvikDaemon::platform;

namespace {

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

Store new_store() { return Store(X509_STORE_new(), &X509_STORE_free); }

}  // namespace

TEST(TrustStore, AddsTheBundleNamedBySslCertFile) {
    brenvik_test::TempDir dir;
    const brenvik_test::TestCa first("First Test Root");
    const brenvik_test::TestCa second("Second Test Root");
    const brenvik_test::TestCa third("Third Test Root");
    ASSERT_TRUE(brenvik_test::write_text(dir / "bundle.pem", first.cert_pem() + "\n" + second.cert_pem()));
    ASSERT_TRUE(brenvik_test::write_text(dir / "empty.pem", "no certificates here\n"));
    ASSERT_TRUE(brenvik_test::write_text(dir / "damaged.pem", first.cert_pem() +
                                                                  "-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                                  "-----END CERTIFICATE-----\n" +
                                                                  third.cert_pem()));

    {
        brenvik_test::EnvOverride env("SSL_CERT_FILE", (dir / "bundle.pem").string());
        EXPECT_EQ(trusted_root_bundle_path(), (dir / "bundle.pem").string());
        const Store store = new_store();
        EXPECT_EQ(add_trusted_root_certificates(store.get()), 2);
        EXPECT_EQ(certificates_in(store.get()), 2);
        // A second load of the same roots adds nothing new but still counts them.
        EXPECT_EQ(add_trusted_root_certificates(store.get()), 2);
        EXPECT_EQ(certificates_in(store.get()), 2);
    }
    const struct {
        const char* file;
        int added;
    } kCases[] = {{"empty.pem", 0}, {"missing.pem", 0}, {"damaged.pem", 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        brenvik_test::EnvOverride env("SSL_CERT_FILE", (dir / c.file).string());
        const Store store = new_store();
        EXPECT_EQ(add_trusted_root_certificates(store.get()), c.added);
        EXPECT_EQ(certificates_in(store.get()), c.added);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    EXPECT_EQ(add_trusted_root_certificates(nullptr), 0);
    brenvik_test::EnvOverride unset("SSL_CERT_FILE", std::nullopt);
    EXPECT_EQ(trusted_root_bundle_path(), "/etc/ssl/certs/ca-certificates.crt");
}

// The HTTP client loads OpenSSL's default verify paths first; on Debian and
// its kin their file is the bundle, which is then not parsed a second time.
TEST(TrustStore, BundleThatTheDefaultPathsLoadedIsNotReadAgain) {
    brenvik_test::TempDir dir;
    const brenvik_test::TestCa first("First Test Root");
    const brenvik_test::TestCa second("Second Test Root");
    const brenvik_test::TestCa third("Third Test Root");
    const auto bundle = dir / "bundle.pem";
    ASSERT_TRUE(brenvik_test::write_text(bundle, first.cert_pem() + "\n" + second.cert_pem()));
    brenvik_test::EnvOverride env("SSL_CERT_FILE", bundle.string());
    {
        const Store store = new_store();
        ASSERT_EQ(X509_STORE_set_default_paths(store.get()), 1);
        ASSERT_EQ(certificates_in(store.get()), 2);
        // Changed on disk after the default paths read it: a second read
        // would add the third root.
        ASSERT_TRUE(brenvik_test::write_text(bundle, first.cert_pem() + second.cert_pem() + third.cert_pem()));
        EXPECT_EQ(add_trusted_root_certificates(store.get()), 2);
        EXPECT_EQ(certificates_in(store.get()), 2);
    }
    {
        // OpenSSL's loader takes nothing from a bundle with a damaged entry;
        // the roots before the damage are still trusted.
        ASSERT_TRUE(brenvik_test::write_text(bundle, first.cert_pem() +
                                                         "-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                         "-----END CERTIFICATE-----\n" +
                                                         third.cert_pem()));
        const Store store = new_store();
        X509_STORE_set_default_paths(store.get());
        ERR_clear_error();
        ASSERT_EQ(certificates_in(store.get()), 0);
        EXPECT_EQ(add_trusted_root_certificates(store.get()), 1);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}
