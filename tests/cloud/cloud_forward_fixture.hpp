#pragma once

// The cloud device API and the API catalogue on the account fixture's loop:
// the fake cloud is the account's own API origin, and a second HTTPS server
// on another port (its certificate from a CA of its own, trusted too) plays
// a foreign origin that must never see the account's token. The data
// center's write-back, rename and list refresh are recorded; the two
// auth-failure hooks go to the real account manager.

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "cloud/cloud_api_catalog.hpp"
#include "cloud/cloud_device_api.hpp"
#include "support/http_test_server.hpp"
#include "support/test_certs.hpp"

namespace brenvik_test {

class CloudForwardFixture : public AccountFixture {
protected:
    struct WriteBack {
        std::string user_id;
        std::string device_id;
        BrenvikDaemon::dc::BizSource source;
        nlohmann::json reply;
        BrenvikDaemon::dc::V2ReadKind kind;
        std::string module;
    };
    struct Rename {
        std::string user_id;
        std::int64_t printer_id;
        std::string name;
    };

    CloudForwardFixture() {
        {
            std::ofstream both(dir.path() / "both_cas.pem");
            both << ca_text(cloud.ca_file()) << foreign_ca.cert_pem();
        }
        BrenvikDaemon::HttpClientSettings http;
        http.extra_ca_file = (dir.path() / "both_cas.pem").string();
        device_api = std::make_unique<BrenvikDaemon::CloudDeviceApi>(io, forward_services(), http);
        catalog = std::make_unique<BrenvikDaemon::CloudApiCatalog>(io, forward_services(), http);
        device_api->register_actions(*server);
        catalog->register_actions(*server);
        device_api->auth_failure_hook = [this](const std::string& user, const std::string& token) {
            accounts->on_cloud_auth_failed(user, token);
        };
        catalog->auth_failure_hook = device_api->auth_failure_hook;
    }

    BrenvikDaemon::CloudForwardServices forward_services() {
        BrenvikDaemon::CloudForwardServices s;
        const auto user = data.services();
        s.user_auth = user.user_auth;
        s.login_auth_template = [this](BrenvikDaemon::cloud_env::Region region) {
            return api->make_login_auth_template(region);
        };
        s.apply_v2_read_result = [this](const std::string& user_id, const std::string& device_id,
                                        BrenvikDaemon::dc::BizSource source, const nlohmann::json& reply,
                                        BrenvikDaemon::dc::V2ReadKind kind, const std::string& module) {
            write_backs.push_back({user_id, device_id, source, reply, kind, module});
            return true;
        };
        s.apply_cloud_printer_rename = [this](const std::string& user_id, std::int64_t id, const std::string& name) {
            renames.push_back({user_id, id, name});
        };
        s.refresh_printer_list = [this](const std::string& user_id, const std::string& language) {
            refreshes.push_back(user_id + "/" + language);
        };
        return s;
    }

    static std::string ca_text(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Sends the request and runs the loop until it is answered.
    Brenvik::IPC::IPCMessage forward(MemorySession& s, const std::string& action, const nlohmann::json& payload) {
        const std::string id = s.send(action, payload);
        EXPECT_TRUE(run_until([&] { return s.answer(id).has_value(); })) << action << " " << payload.dump();
        return s.answer(id).value_or(Brenvik::IPC::IPCMessage{});
    }

    // Whatever the foreign origin is told to answer.
    void foreign_answers(int status, const std::string& body) {
        foreign.set_script([status, body](const RecordedRequest&) {
            return ServerReply{HttpTestServer::response(status, body, {{"Content-Type", "application/json"}})};
        });
    }

    // A second origin: the same address, another port.
    std::string foreign_base() const { return foreign.url("/p/t/workbench/api"); }

    TestCa foreign_ca{"Foreign Test CA"};
    HttpTestServer foreign{{}, HttpTestServerOptions{.tls = true, .cert = foreign_ca.issue(loopback_names())}};
    std::unique_ptr<BrenvikDaemon::CloudDeviceApi> device_api;
    std::unique_ptr<BrenvikDaemon::CloudApiCatalog> catalog;
    std::vector<WriteBack> write_backs;
    std::vector<Rename> renames;
    std::vector<std::string> refreshes;
};

}  // namespace brenvik_test
