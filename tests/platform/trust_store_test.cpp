#include "platform/trust_store.hpp"

#include <gtest/gtest.h>

#include "support/env_override.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

using namespace BrenvikDaemon::platform;

TEST(TrustStore, ReadsTheBundleNamedBySslCertFile) {
    brenvik_test::TempDir dir;
    const brenvik_test::TestCa first("First Test Root");
    const brenvik_test::TestCa second("Second Test Root");
    ASSERT_TRUE(brenvik_test::write_text(dir / "bundle.pem", first.cert_pem() + "\n" + second.cert_pem()));
    ASSERT_TRUE(brenvik_test::write_text(dir / "empty.pem", "no certificates here\n"));

    {
        brenvik_test::EnvOverride env("SSL_CERT_FILE", (dir / "bundle.pem").string());
        EXPECT_EQ(trusted_root_bundle_path(), (dir / "bundle.pem").string());
        const auto roots = trusted_root_certificates();
        ASSERT_TRUE(roots);
        EXPECT_EQ(roots->size(), 2u);
    }
    for (const char* name : {"empty.pem", "missing.pem"}) {
        brenvik_test::EnvOverride env("SSL_CERT_FILE", (dir / name).string());
        EXPECT_FALSE(trusted_root_certificates()) << name;
    }
    brenvik_test::EnvOverride unset("SSL_CERT_FILE", std::nullopt);
    EXPECT_EQ(trusted_root_bundle_path(), "/etc/ssl/certs/ca-certificates.crt");
}
