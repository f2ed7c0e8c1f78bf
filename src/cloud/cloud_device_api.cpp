/*
 * Registers four IPC actions that all go through forward_cloud_request with the same HTTP client,
 * data services and auth-failure hook. The payloads are passed on as received, unlike the
 * catalogue, which rebuilds them. The actions differ only in the write_back flag: it is fixed on
 * for device_v2_read, fixed off for device_v2_call and device_v2_set, and taken from the payload
 * for cloud_rest.
 */
#include "cloud/cloud_device_api.hpp"

#include <utility>

#include "daemon/ipc_server.hpp"
#include "ipc/json_util.hpp"

namespace BrenvikDaemon {

CloudDeviceApi::CloudDeviceApi(boost::asio::io_context& io, CloudForwardServices data_center,
                               HttpClientSettings http_settings)
    : data_center(std::move(data_center)), http(io, std::move(http_settings)) {}

// Each handler captures `this`, so this object must outlive the server's dispatch of these
// actions.
void CloudDeviceApi::register_actions(IPCServer& server) {
    server.register_action("device_v2_call", [this](const std::shared_ptr<ClientSession>& session,
                                                    Brenvik::IPC::IPCMessage&& request) {
        handle_device_v2_call(session, std::move(request));
    });
    server.register_action("device_v2_read", [this](const std::shared_ptr<ClientSession>& session,
                                                    Brenvik::IPC::IPCMessage&& request) {
        handle_device_v2_read(session, std::move(request));
    });
    server.register_action("device_v2_set", [this](const std::shared_ptr<ClientSession>& session,
                                                   Brenvik::IPC::IPCMessage&& request) {
        handle_device_v2_set(session, std::move(request));
    });
    server.register_action("cloud_rest", [this](const std::shared_ptr<ClientSession>& session,
                                                Brenvik::IPC::IPCMessage&& request) {
        handle_cloud_rest(session, std::move(request));
    });
}

void CloudDeviceApi::handle_device_v2_call(const std::shared_ptr<ClientSession>& session,
                                           Brenvik::IPC::IPCMessage&& request) {
    forward_cloud_request(http, data_center, session, std::move(request), false, auth_failure_hook);
}

void CloudDeviceApi::handle_device_v2_read(const std::shared_ptr<ClientSession>& session,
                                           Brenvik::IPC::IPCMessage&& request) {
    // Always writes back, whatever the payload says.
    forward_cloud_request(http, data_center, session, std::move(request), true, auth_failure_hook);
}

void CloudDeviceApi::handle_device_v2_set(const std::shared_ptr<ClientSession>& session,
                                          Brenvik::IPC::IPCMessage&& request) {
    forward_cloud_request(http, data_center, session, std::move(request), false, auth_failure_hook);
}

void CloudDeviceApi::handle_cloud_rest(const std::shared_ptr<ClientSession>& session,
                                       Brenvik::IPC::IPCMessage&& request) {
    // Read before `request` is moved into the forward. A missing "write_back" means false.
    const bool write_back = json_get_bool(request.payload, "write_back", false);
    forward_cloud_request(http, data_center, session, std::move(request), write_back, auth_failure_hook);
}

}  // namespace BrenvikDaemon
