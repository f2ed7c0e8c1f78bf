#include "daemon/app/assembly.hpp"

#include <string>

#include <boost/log/trivial.hpp>

#include "lan/legacy_import.hpp"

namespace BrenvikDaemon::app {

ComponentAssembly::ComponentAssembly(boost::asio::io_context& io, EventDispatcher& dispatcher,
                                     IPCServer& server, report::TrackService& track,
                                     std::filesystem::path cache_dir)
    : io(io), dispatcher(dispatcher), server(server), track(track), cache_dir(std::move(cache_dir)),
      ssdp(io, dispatcher), arbitrator(std::chrono::seconds(30)), lease_actions(arbitrator, dispatcher),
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
    if (!store.load_all(data_center, error)) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: initial load failed: " << error;
    }
}

void ComponentAssembly::stop_components() {
    // Waits for a running search; the loop has returned, so waiting requests
    // go unanswered.
    ssdp.stop();
}

void ComponentAssembly::on_lan_link_removed(const std::string& device_id) { arbitrator.release_device(device_id); }

void ComponentAssembly::save_data_center() {
    std::string error;
    if (!store.save_all(data_center, error)) {
        BOOST_LOG_TRIVIAL(error) << "data_center: save on shutdown failed: " << error;
    }
}

}  // namespace BrenvikDaemon::app
