#include "daemon/app/assembly.hpp"

namespace BrenvikDaemon::app {

ComponentAssembly::ComponentAssembly(boost::asio::io_context& io, EventDispatcher& dispatcher,
                                     IPCServer& server, report::TrackService& track,
                                     std::filesystem::path cache_dir)
    : io(io), dispatcher(dispatcher), server(server), track(track), cache_dir(std::move(cache_dir)) {
    // Wiring between components (hooks, listeners, pointers) is installed
    // here, after the members above are built and before the data center is
    // loaded: loading restores LAN links through those hooks.
}

void ComponentAssembly::stop_components() {}

void ComponentAssembly::save_data_center() {}

}  // namespace BrenvikDaemon::app
