#pragma once

// The slicer's generic cloud REST actions: "device_v2_call",
// "device_v2_read", "device_v2_set" and "cloud_rest" forward their payload
// as it stands; a read's reply, and a "cloud_rest" reply asked for with
// "write_back", is written back into the named device's shadow.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "cloud/cloud_forward.hpp"
#include "daemon/client_session.hpp"
#include "ipc/ipc_message.hpp"
#include "net/http_client.hpp"

namespace BrenvikDaemon {

class IPCServer;

class CloudDeviceApi {
public:
    CloudDeviceApi(boost::asio::io_context& io, CloudForwardServices data_center, HttpClientSettings http_settings = {});
    CloudDeviceApi(const CloudDeviceApi&) = delete;
    CloudDeviceApi& operator=(const CloudDeviceApi&) = delete;

    void register_actions(IPCServer& server);

    // Set by start-up; an empty hook reports no authentication failures.
    CloudAuthFailureHook auth_failure_hook;

private:
    void handle_device_v2_call(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_device_v2_read(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_device_v2_set(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_cloud_rest(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);

    CloudForwardServices data_center;
    HttpClient http;
};

}  // namespace BrenvikDaemon
