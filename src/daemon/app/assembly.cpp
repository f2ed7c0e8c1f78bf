#include "daemon/app/assembly.hpp"

#include <string>

#include <boost/log/trivial.hpp>

#include "lan/legacy_import.hpp"
#include "net/mqtt_client.hpp"

namespace BrenvikDaemon::app {

ComponentAssembly::ComponentAssembly(boost::asio::io_context& io, EventDispatcher& dispatcher,
                                     IPCServer& server, report::TrackService& track,
                                     std::filesystem::path cache_dir, LanTimings lan_timings,
                                     LanFetchSettings lan_fetch, std::chrono::nanoseconds lease_hold_window)
    : io(io), dispatcher(dispatcher), server(server), track(track), cache_dir(std::move(cache_dir)),
      machine_did(generate_machine_did()), lan_device_api(io, machine_did, lan_fetch),
      lan_manager(io, dispatcher, std::move(lan_timings)), ssdp(io, dispatcher),
      arbitrator(lease_hold_window), lease_actions(arbitrator, dispatcher),
      store(this->cache_dir / "shadow") {
    ssdp.register_actions(server);
    ssdp.start_periodic_refresh();
    lease_actions.register_actions(server);

    // Wiring between components (hooks, listeners, pointers) is installed
    // here, after the members above are built and before the data center is
    // loaded: loading restores LAN links through those hooks.

    // Before the data center loads, so imported printers are in its first load.
    migrate_legacy_lan_devices(store);

    std::string error;
    mqtt_available = lan_manager.init((this->cache_dir / "mqtt").string(), error);
    if (!mqtt_available) BOOST_LOG_TRIVIAL(error) << "lan mqtt stack unavailable: " << error;
    lan_manager.register_actions(server);
    // A printer found by discovery is known by its address.
    lan_manager.device_lookup = [this](const std::string& ip) { return ssdp.find_lan_device_by_ip(ip); };
    lan_manager.param_fetcher = [this](const std::string& ip, std::function<void(LanFetchResult&&)> done) {
        lan_device_api.fetch(ip, [done = std::move(done)](LanFetchResult result) { done(std::move(result)); });
    };

    // Until the data center manager keeps the LAN printers, the link manager's
    // results are kept here: a connected printer is stored, so the next start
    // brings its link back, and a forgotten one is dropped.
    lan_manager.param_result_handler = [this](const std::string& device_id, const std::string& ip,
                                              const LanFetchResult& result) {
        dc::DeviceShadow& shadow = data_center.lan_devices[device_id];
        shadow.identity.device_id = device_id;
        shadow.identity.model_id = result.identity.model_id;
        shadow.identity.model_name = result.identity.model_name;
        shadow.identity.name = result.identity.device_name;
        shadow.identity.usn = result.identity.usn;
        shadow.source = "lan";
        shadow.lan.ip = ip;
        shadow.lan.url = result.broker_url;
        shadow.lan.username = result.username;
        shadow.lan.password = result.password;
        shadow.lan.client_id = result.client_id;
        shadow.lan.ca = result.ca_pem;
        shadow.lan.cert = result.cert_pem;
        shadow.lan.key = result.key_pem;
    };
    lan_manager.device_forgotten_handler = [this](const std::string& device_id) {
        data_center.lan_devices.erase(device_id);
        on_lan_link_removed(device_id);
    };

    if (!store.load_all(data_center, error)) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: initial load failed: " << error;
    }
    // Every stored LAN printer gets its link back without a slicer asking.
    for (const auto& [device_id, shadow] : data_center.lan_devices) {
        lan_manager.restore_connection(device_id, shadow.lan.ip, true);
    }
}

void ComponentAssembly::stop_components() {
    // Waits for a running search; the loop has returned, so waiting requests
    // go unanswered.
    ssdp.stop();
    lan_manager.stop();
    if (mqtt_available) mqtt_shutdown();
}

void ComponentAssembly::on_lan_link_removed(const std::string& device_id) { arbitrator.release_device(device_id); }

void ComponentAssembly::save_data_center() {
    std::string error;
    if (!store.save_all(data_center, error)) {
        BOOST_LOG_TRIVIAL(error) << "data_center: save on shutdown failed: " << error;
    }
}

}  // namespace BrenvikDaemon::app
