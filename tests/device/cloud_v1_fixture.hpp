#pragma once

// The device command service for cloud printers of protocol v1, in-process:
// the cloud session fixture's IPC server, mosquitto as the cloud broker and
// real cloud session manager, the fake cloud over HTTPS for the send-order
// calls, and a small table of located cloud devices and logged-in accounts
// standing in for the data center. Sessions are bound to an account through
// the fixture's "test_bind" action, which also opens the account's cloud
// connection.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_session_fixture.hpp"
#include "datacenter/device_shadow.hpp"
#include "device/device_service.hpp"
#include "lan/device_lease.hpp"
#include "support/fake_cloud.hpp"
#include "support/loop_task.hpp"

namespace brenvik_test {

class CloudV1Fixture : public CloudSessionFixture {
protected:
    static constexpr const char* kUser = "user-1";
    static constexpr const char* kToken = "tok-user-1";
    static constexpr const char* kSendOrder = "/work/operation/sendOrder";

    struct CloudDevice {
        std::string owner = kUser;
        std::string model_id = "M1";
        std::int64_t printer_id = 4711;
        std::string protocol = "v1";
        BrenvikDaemon::dc::DeviceShadow shadow;
    };

    void SetUp() override {
        CloudSessionFixture::SetUp();
        if (HasFatalFailure()) return;
        cloud.expect_token(kToken);
        cloud.answer(kSendOrder, {200, FakeCloud::envelope(1, "success")});
        on_loop([this] {
            BrenvikDaemon::dc::UserAuth auth;
            auth.logged_in = true;
            auth.login_token = kToken;
            auth.base_url = cloud.base_url();
            auth.region = "Global";
            auth.headers.host = cloud.host();
            auth.headers.xx_is_cn = "0";
            auth.headers.xx_device_type = "pcf";
            accounts[kUser] = auth;
            add_device("DEV1", {});

            BrenvikDaemon::DeviceTimings timings;
            timings.skip_expiry = skip_expiry;
            auto http = direct_http_settings();
            http.extra_ca_file = cloud.ca_file().string();
            service = std::make_unique<BrenvikDaemon::DeviceService>(io, hooks(), arbiter, nullptr, dispatcher,
                                                                     timings, http);
            service->cloud_publish = [this](const std::string& user, const std::string& topic,
                                            const std::string& payload) {
                return manager->publish(user, topic, payload);
            };
            service->register_actions(*server);
            // As start-up binds it: the data center first, then a parked skip query.
            const auto record = manager->cloud_v1_message_handler;
            manager->cloud_v1_message_handler = [this, record](const std::string& user, const std::string& device,
                                                         const std::string& topic, const nlohmann::json& payload,
                                                         std::uint64_t seq) {
                record(user, device, topic, payload, seq);
                if (service) service->on_v1_skip_report(device, payload);
            };
        });
    }

    void TearDown() override {
        if (loop.joinable()) on_loop([this] {
            if (manager) manager->cloud_v1_message_handler = nullptr;
            service.reset();
        });
        CloudSessionFixture::TearDown();
        EXPECT_TRUE(cloud.violations().empty()) << ::testing::PrintToString(cloud.violations());
    }

    void add_device(const std::string& id, CloudDevice device) {
        device.shadow.identity.device_id = id;
        device.shadow.identity.model_id = device.model_id;
        device.shadow.source = "cloud";
        device.shadow.protocol = device.protocol;
        devices[id] = std::move(device);
    }

    BrenvikDaemon::DeviceDataCenter hooks() {
        using namespace BrenvikDaemon;
        DeviceDataCenter dc;
        dc.locate_device = [this](const std::string& id) {
            dc::LocatedDevice found;
            const auto it = devices.find(id);
            if (it == devices.end()) return found;
            found.found = true;
            found.source = "cloud";
            found.user_id = it->second.owner;
            found.model_id = it->second.model_id;
            found.printer_id = it->second.printer_id;
            found.protocol = it->second.protocol;
            found.shadow = &it->second.shadow;
            return found;
        };
        dc.fetch_printer_home = [this](const std::string& user, const std::string& id, const std::string&) {
            calls.push_back("fetch_printer_home " + user + " " + id);
        };
        dc.reset_print_on_start_command = [this](const std::string& user, const std::string& id, dc::BizSource,
                                                 const std::string& task_id) {
            calls.push_back("reset_print " + user + " " + id + " " + task_id);
        };
        dc.mark_print_stopped_on_command = [this](const std::string& user, const std::string& id, dc::BizSource) {
            calls.push_back("mark_stopped " + user + " " + id);
        };
        dc.mark_axis_moving_on_command = [this](const std::string& user, const std::string& id, dc::BizSource) {
            calls.push_back("mark_axis_moving " + user + " " + id);
        };
        dc.user_auth = [this](const std::string& user) -> const dc::UserAuth* {
            const auto it = accounts.find(user);
            return user.empty() || it == accounts.end() || !it->second.logged_in ? nullptr : &it->second;
        };
        // Kept where the cloud session's page provider reads it, as the data center does.
        dc.record_v1_file_list_request = [this](const std::string& id, int page, int limit) {
            calls.push_back("record_page " + id + " " + std::to_string(page) + " " + std::to_string(limit));
            if (limit >= 1) fake.pages[id] = {page, limit};
        };
        return dc;
    }

    // A slicer session bound to the account, its cloud connection up and the
    // printer's v1 topics granted.
    std::unique_ptr<IpcClient> logged_in(const std::string& device = "DEV1") {
        on_loop([&] {
            fake.credentials[kUser] = plain_credentials(kUser);
            fake.v1[kUser][device] = devices.at(device).model_id;
        });
        auto c = bound(kUser);
        EXPECT_TRUE(on_loop_eventually([&] { return manager->is_device_v1_subscribed(kUser, device); }));
        return c;
    }

    // The request as the slicer sends it; the payload gains the device id.
    std::optional<nlohmann::json> command(IpcClient& c, const std::string& action, nlohmann::json payload,
                                          const std::string& device = "DEV1") {
        payload["device_id"] = device;
        return c.call(action, payload);
    }

    // The last send-order call the fake cloud took; its body parsed (JSON) or decoded (form).
    nlohmann::json last_order() {
        const auto seen = cloud.requests(kSendOrder);
        if (seen.empty()) return nullptr;
        const CloudRequest& r = seen.back();
        if (r.headers.count("content-type") && r.headers.at("content-type") == "application/json")
            return nlohmann::json::parse(r.body, nullptr, false);
        nlohmann::json form = nlohmann::json::object();
        for (const auto& [key, value] : r.form) form[key] = value;
        return form;
    }

    std::vector<std::string> recorded_calls() {
        return on_loop([this] { return calls; });
    }

    // Long enough for a report to arrive on a loaded machine; a test of the
    // expiry shortens it in its constructor.
    std::chrono::milliseconds skip_expiry{5000};
    FakeCloud cloud{dir.path()};
    BrenvikDaemon::DeviceArbitrator arbiter;
    std::unique_ptr<BrenvikDaemon::DeviceService> service;
    // Loop thread only.
    std::map<std::string, CloudDevice> devices;
    std::map<std::string, BrenvikDaemon::dc::UserAuth> accounts;
    std::vector<std::string> calls;
};

}  // namespace brenvik_test
