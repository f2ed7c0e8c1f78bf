#pragma once

// The device command service in-process over the real LAN link manager: the
// shared LAN fixture's IPC server, mosquitto and printer clients, with a
// small data center of real device shadows standing in for the data center
// manager (look-up, bookkeeping calls and the v2 read apply, each recorded).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datacenter/rules/v2_property_modules.hpp"
#include "device/device_service.hpp"
#include "lan/device_lease.hpp"
#include "lan/lan_link_fixture.hpp"
#include "support/loop_task.hpp"

namespace brenvik_test {

inline BrenvikDaemon::DeviceTimings fast_device_timings() {
    BrenvikDaemon::DeviceTimings t;
    t.reply_timeout = std::chrono::milliseconds(300);
    t.skip_expiry = std::chrono::milliseconds(300);
    t.upload_timeout = std::chrono::milliseconds(5000);
    return t;
}

// Device shadows held by the test; every hook runs on the loop.
class ShadowTable {
public:
    BrenvikDaemon::DeviceDataCenter hooks(BrenvikDaemon::EventDispatcher& dispatcher) {
        using namespace BrenvikDaemon;
        DeviceDataCenter dc;
        dc.locate_device = [this](const std::string& id) {
            dc::LocatedDevice found;
            const auto it = shadows.find(id);
            if (it == shadows.end()) return found;
            found.found = true;
            found.source = it->second.source;
            found.user_id = it->second.source == "cloud" ? "user-1" : "";
            found.model_id = it->second.identity.model_id;
            found.printer_id = it->second.source == "cloud" ? it->second.cloud.printer_id : 0;
            found.protocol = it->second.protocol;
            found.shadow = &it->second;
            return found;
        };
        dc.fetch_printer_home = [this](const std::string&, const std::string& id, const std::string&) {
            calls.push_back("fetch_printer_home " + id);
        };
        dc.reset_print_on_start_command = [this](const std::string&, const std::string& id, dc::BizSource,
                                                 const std::string& task_id) {
            calls.push_back("reset_print " + id + " " + task_id);
            if (auto it = shadows.find(id); it != shadows.end()) {
                it->second.print = {};
                if (!task_id.empty() && task_id != "-1") it->second.print.task_id = task_id;
            }
        };
        dc.mark_print_stopped_on_command = [this](const std::string&, const std::string& id, dc::BizSource) {
            calls.push_back("mark_stopped " + id);
            if (auto it = shadows.find(id); it != shadows.end()) it->second.print.pause = 4;
        };
        dc.mark_axis_moving_on_command = [this](const std::string&, const std::string& id, dc::BizSource) {
            calls.push_back("mark_axis_moving " + id);
            if (auto it = shadows.find(id); it != shadows.end()) it->second.status.running_state_l3 = "axis_moving";
        };
        dc.apply_v2_read_result = [this, &dispatcher](const std::string&, const std::string& id, dc::BizSource,
                                                      const nlohmann::json& reply, dc::V2ReadKind kind,
                                                      const std::string& hint) {
            calls.push_back("apply_v2_read " + id + " " + hint);
            const auto it = shadows.find(id);
            if (it == shadows.end() || !dc::apply_v2_read(it->second, reply, kind, hint, true)) return false;
            dispatcher.publish("dev:" + id + ":shadow", "device_shadow_updated", {{"device_id", id}});
            return true;
        };
        return dc;
    }

    std::map<std::string, BrenvikDaemon::dc::DeviceShadow> shadows;
    std::vector<std::string> calls;
};

class DeviceServiceFixture : public LanLinkFixture {
protected:
    void SetUp() override {
        LanLinkFixture::SetUp();
        if (HasFatalFailure()) return;
        restart_service();
    }

    // A new service with the current timings; its actions replace the old ones.
    void restart_service() {
        on_loop([this] {
            service.reset();
            const auto http = direct_http_settings();
            service = std::make_unique<BrenvikDaemon::DeviceService>(io, table.hooks(dispatcher), arbiter,
                                                                     with_lan ? manager.get() : nullptr, dispatcher,
                                                                     device_timings, http);
            service->register_actions(*server);
        });
    }

    // The links go first: their pending calls hold the service.
    void TearDown() override {
        if (loop.joinable()) on_loop([this] {
            if (manager) manager->v1_message_handler = nullptr;
        });
        LanLinkFixture::TearDown();
        if (loop.joinable()) on_loop([this] { service.reset(); });
    }

    // A LAN shadow for a printer of that protocol.
    void add_shadow(const std::string& device_id, const std::string& protocol, const std::string& model_id = "M1",
                    const std::string& ip = "") {
        on_loop([&] {
            BrenvikDaemon::dc::DeviceShadow s;
            s.identity.device_id = device_id;
            s.identity.model_id = model_id;
            s.source = "lan";
            s.protocol = protocol;
            s.lan.ip = ip;
            table.shadows[device_id] = s;
        });
    }

    template <typename F>
    void edit_shadow(const std::string& device_id, F change) {
        on_loop([&] { change(table.shadows.at(device_id)); });
    }

    // A printer client on the broker, linked through "lan_connect" at `ip`,
    // its initial queries drained; its shadow is added as well.
    PrinterMqtt& link_printer(const std::string& device_id, const std::string& protocol, const std::string& ip) {
        auto printer = std::make_unique<PrinterMqtt>(broker.plain_uri(), broker.options().user,
                                                     broker.options().password, "M1", device_id);
        EXPECT_TRUE(printer->start());
        script(ip, {printer_result(device_id)});
        add_shadow(device_id, protocol, "M1", ip);
        auto session = watcher(device_id);
        connect_printer(*session, ip, device_id);
        // One round of initial queries per granted subscription (v2 and v1).
        EXPECT_TRUE(printer->wait_commands(2 * BrenvikDaemon::lan_initial_queries("M1", device_id).size()));
        printer->clear();
        settle(*session);
        watchers.push_back(std::move(session));
        printers.push_back(std::move(printer));
        return *printers.back();
    }

    // The printer's v1 messages reach the service the way start-up binds them.
    void bind_v1_reports() {
        on_loop([this] {
            manager->v1_message_handler = [this](const std::string& device_id, const std::string&,
                                                 const nlohmann::json& payload, std::uint64_t) {
                service->on_v1_skip_report(device_id, payload);
            };
        });
    }

    std::vector<std::string> calls() {
        return on_loop([this] { return table.calls; });
    }

    BrenvikDaemon::DeviceTimings device_timings = fast_device_timings();
    bool with_lan = true;
    BrenvikDaemon::DeviceArbitrator arbiter;
    ShadowTable table;  // loop thread only
    std::unique_ptr<BrenvikDaemon::DeviceService> service;
    std::vector<std::unique_ptr<PrinterMqtt>> printers;
    std::vector<std::unique_ptr<IpcClient>> watchers;
};

}  // namespace brenvik_test
