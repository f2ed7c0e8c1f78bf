// The production login against a broker that requires a client certificate:
// material from a "tls" folder, credentials derived from the account, the
// broker verified against the provisioned CA with the host name checked.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cloud/cloud_mqtt_credentials.hpp"
#include "cloud_session_fixture.hpp"

using namespace std::chrono_literals;
using namespace BrenvikDaemon;

namespace {

// Adds helpers that put client TLS material on disk and swap the manager's credential provider, so
// each test can choose which CA the daemon trusts.
class CloudSessionTlsTest : public brenvik_test::CloudSessionFixture {
protected:
    // Writes the given CA plus the test broker's client certificate and key into a "tls" folder
    // under the fixture directory, restricts each file to mode 0600, and reads it back through the
    // production loader.
    CloudTlsMaterial provision(const std::string& ca_pem) {
        const auto& certs = broker.certs();
        const auto folder = dir / "tls";
        std::filesystem::create_directories(folder);
        const std::pair<const char*, const std::string*> files[] = {
            {kCloudCaFile, &ca_pem}, {kCloudCertFile, &certs.client_pem}, {kCloudKeyFile, &certs.client_key_pem}};
        for (const auto& [name, text] : files) {
            // EXPECT rather than ASSERT, so a failed write still lets the load run and the test
            // fail on incomplete material.
            EXPECT_TRUE(brenvik_test::write_text(folder / name, *text));
            ::chmod((folder / name).c_str(), 0600);
        }
        return load_cloud_tls_material(folder);
    }

    void use_derived_credentials(const CloudTlsMaterial& material) {
        // Installed on the loop thread because the manager is used there; material is captured by
        // copy, so the provider stays valid after a temporary such as the result of provision is
        // gone.
        on_loop([this, material] {
            manager->credentials_provider = [this, material](const std::string& user) {
                // Counts every time the manager asks for credentials.
                ++fake.credential_asks;
                dc::UserAuth auth;
                auth.logged_in = true;
                auth.login_token = "login-token-of-" + user;
                auth.user_info_raw = R"({"mobile":"5550101"})";
                // The auth is fixed and logged in, so what comes out depends only on the material
                // passed in.
                auto creds = derive_cloud_credentials(user, auth, material);
                // The broker of the build is not reachable from a test; the
                // test broker stands in for it under the same scheme.
                if (!creds.password.empty()) creds.broker_uri = broker.mtls_uri();
                return creds;
            };
        });
    }
};

TEST_F(CloudSessionTlsTest, ProvisionedMaterialLogsInWithAVerifiedBroker) {
    const auto material = provision(broker.certs().ca_pem);
    ASSERT_TRUE(material.complete());
    use_derived_credentials(material);
    auto w = watcher();
    auto a = bound("u1");
    auto e = w->wait_event("cloud_state");
    ASSERT_TRUE(e) << broker.log();
    EXPECT_EQ((*e)["payload"]["state"], "connected");
    // rfind with position 0 checks only whether the client id starts with "pcf_".
    EXPECT_TRUE(on_loop([&] { return manager->find_conn("u1")->client_id.rfind("pcf_", 0) == 0; }));
    // The private key text must never reach the log.
    EXPECT_EQ(logs.count_containing("BEGIN PRIVATE KEY"), 0u);
}

TEST_F(CloudSessionTlsTest, BrokerNotSignedByTheProvisionedCaIsRefused) {
    const auto material = provision(broker.certs().other_ca_pem);
    ASSERT_TRUE(material.complete());
    use_derived_credentials(material);
    auto w = watcher();
    auto a = bound("u1");
    // Waits until at least one attempt has run, so the refusal has happened before the checks
    // below.
    ASSERT_TRUE(on_loop_eventually([&] { return manager->find_conn("u1")->attempts >= 1; }));
    EXPECT_FALSE(live("u1"));
    EXPECT_GE(logs.count_containing("cloud: CONNECTED reported failure (user=u1)"), 1u);
}

TEST_F(CloudSessionTlsTest, MissingMaterialDefersUntilItIsProvisioned) {
    auto material = load_cloud_tls_material(dir / "nowhere");
    EXPECT_FALSE(material.complete());
    use_derived_credentials(material);
    auto w = watcher();
    auto a = bound("u1");
    EXPECT_EQ(logs.count("cloud: credentials not derivable yet, connection deferred (user=u1)"), 1u);
    // A deferred connection creates no client at all.
    EXPECT_TRUE(on_loop([&] { return manager->find_conn("u1")->client == nullptr; }));
    // The material arrives; the next attempt asks again and connects.
    use_derived_credentials(provision(broker.certs().ca_pem));
    // Nothing retries on its own in this test, so the next attempt is started by hand and asks the
    // new provider.
    on_loop([&] { manager->attempt_connect("u1"); });
    auto e = w->wait_event("cloud_state");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"]["state"], "connected");
}

}  // namespace
