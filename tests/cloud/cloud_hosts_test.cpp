// The cloud user API with nothing redirected: the build's own endpoints,
// resolved through a private /etc/hosts to the fake cloud on port 443 of a
// loopback address, trusted through SSL_CERT_FILE, all inside the test's own
// network and mount namespaces. The set-up that whole-daemon tests use.

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cloud/cloud_user_api.hpp"
#include "daemon/cloud_env.hpp"
#include "support/env_override.hpp"
#include "support/fake_cloud.hpp"
#include "support/netns.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "user_data_fixture.hpp"

namespace brenvik_test {
namespace {

using namespace BrenvikDaemon;

TEST(CloudByBuildHostName, PublicAndSignedCallsReachTheFakeCloudUnderTheBuildsHostName) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    TempDir dir;
    const cloud_env::Endpoints cn = cloud_env::Config::instance().resolve(cloud_env::Region::CN);
    std::string error;
    const auto owned_cloud = fake_cloud_at(dir.path(), cn.api_host, cn.api_base_url, error);
    ASSERT_TRUE(owned_cloud) << error;
    FakeCloud& cloud = *owned_cloud;
    cloud.answer("/user/public/login", {200, FakeCloud::login_envelope("1001", "tok-1001")});
    cloud.answer("v5/printer/list", {200, FakeCloud::envelope(1, "ok", {{"printers", nlohmann::json::array()}})});
    cloud.expect_token("tok-1001");
    EnvOverride trust{"SSL_CERT_FILE", cloud.ca_file().string()};

    boost::asio::io_context io;
    UserDataFixture data;
    CloudUserApi api(io, data.services());
    std::optional<HttpResponse> reply;
    api.login({"maker@example.test", "pw", "CN", cloud_env::Region::CN, "en"},
              [&](HttpResponse r) { reply = std::move(r); });
    ASSERT_TRUE(run_until(io, [&] { return reply.has_value(); }));
    EXPECT_EQ(reply->error, "");
    EXPECT_EQ(reply->status, 200);

    dc::UserAuth auth = api.make_login_auth_template(cloud_env::Region::CN);
    auth.login_token = "tok-1001";
    data.services().set_user_auth("1001", {}, auth);
    api.fetch_printer_list("1001", "en");
    ASSERT_TRUE(run_until(io, [&] { return !data.applied.empty(); }));
    EXPECT_TRUE(data.applied[0].result);
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("host").rfind(cn.api_host, 0), 0u);
    EXPECT_TRUE(cloud.violations().empty()) << ::testing::PrintToString(cloud.violations());
}

}  // namespace
}  // namespace brenvik_test
