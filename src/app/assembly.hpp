#pragma once

// The application components beside the process frame: built in a fixed
// order once the IPC server is up, each registering its IPC actions and
// wired to the others here, stopped and saved at shut-down.

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>

#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "cloud/account_manager.hpp"
#include "cloud/cloud_api_catalog.hpp"
#include "cloud/cloud_device_api.hpp"
#include "cloud/cloud_mqtt_credentials.hpp"
#include "cloud/cloud_session_manager.hpp"
#include "cloud/cloud_user_api.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "device/device_service.hpp"
#include "lan/device_lease.hpp"
#include "lan/ssdp_searcher.hpp"
#include "lan/lan_device_api.hpp"
#include "lan/lan_manager_daemon.hpp"
#include "report/track_service.hpp"

namespace BrenvikDaemon::app {

class ComponentAssembly {
public:
    // Builds and wires every component; runs before the event loop. An
    // exception ends start-up (status 1), destroying what was built.
    ComponentAssembly(boost::asio::io_context& io, EventDispatcher& dispatcher, IPCServer& server,
                      report::TrackService& track, std::filesystem::path cache_dir,
                      LanTimings lan_timings = {}, LanFetchSettings lan_fetch = {},
                      DataCenterTimings data_center_timings = {},
                      std::chrono::nanoseconds lease_hold_window = std::chrono::seconds(30));
    ComponentAssembly(const ComponentAssembly&) = delete;
    ComponentAssembly& operator=(const ComponentAssembly&) = delete;

    // After the IPC server has stopped: cloud sessions first, then LAN
    // links, then discovery (which waits for a search still running), then
    // the MQTT layer, so nothing feeds the data center afterwards.
    void stop_components();

    // The last shut-down step, after tracking has shut down; failures are
    // logged and the daemon still ends with status 0.
    void save_data_center();

    // A printer's LAN link was removed ("lan_disconnect"): its control lease
    // ends. The LAN link manager's removal hook is bound to this.
    void on_lan_link_removed(const std::string& device_id);

    DataCenterManager& data_center_manager() { return data_center; }
    LanManagerDaemon& lan_link_manager() { return lan_manager; }

private:
    // The data center's operations as the command service and the account
    // layer see them.
    DeviceDataCenter device_data_center();
    UserDataServices user_data_services();
    // ... and as the cloud REST forwarding sees them.
    CloudForwardServices cloud_forward_services();

    const std::filesystem::path cache_dir;

    // The printer handshake and the links it opens. The MQTT layer is set up
    // for the whole process by the link manager's init.
    std::string machine_did;
    LanDeviceApi lan_device_api;
    LanManagerDaemon lan_manager;
    bool mqtt_available = false;

    // Discovery: "ssdp_search", the periodic refresh and "device_discovered".
    SsdpSearcher ssdp;

    // Control leases and their two IPC actions.
    DeviceArbitrator arbitrator;
    DeviceLeaseActions lease_actions;

    // One cloud MQTT connection per logged-in account, with the TLS material
    // provisioned beside the program.
    CloudTlsMaterial cloud_tls;
    CloudSessionManager cloud_sessions;

    // The store on "shadow" in the cache folder, and the data center manager
    // that loads it at start, keeps its LAN printers written while the daemon
    // runs and saves it last at shut-down.
    DataCenterStore store;
    DataCenterManager data_center;

    // The slicer's forwarded cloud REST calls: the generic actions and the
    // named catalogue calls, signed for the session's account.
    CloudDeviceApi cloud_device_api;
    CloudApiCatalog cloud_api_catalog;

    // The account endpoints and the signed user reads, over the data
    // center's user records.
    CloudUserApi user_api;

    // Device commands: intake, the LAN v2 and v1 paths, video, uploads.
    DeviceService device_service;

    // Login state and the account actions.
    AccountManager accounts;

    // The members above are built in the order they are declared (printer
    // handshake and LAN links, discovery, leases, cloud sessions, data-center
    // store and manager, cloud APIs, device commands, accounts) and destroyed
    // in reverse; one that takes another in its constructor comes after it.
};

}  // namespace BrenvikDaemon::app
