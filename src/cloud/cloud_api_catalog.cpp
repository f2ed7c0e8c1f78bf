/*
 * Turns each catalogue row into an IPC action of its own. Each handler rebuilds the slicer's
 * parameter object into a forward payload and hands it to the shared cloud forwarding, together
 * with this object's HTTP client, data services and auth-failure hook.
 */
#include "cloud/cloud_api_catalog.hpp"

#include <string>
#include <utility>

#include "daemon/ipc_server.hpp"
#include "ipc/json_util.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

// Control keys are moved out before the rest becomes the arguments. For example, GET
// /v5/project/list with {"id":1,"headers":{…}} gives
// {"method":"GET","path":"/v5/project/list","query":{"id":1},"headers":{…}}. Non-object parameters
// such as an array are replaced by {}.
json build_catalog_forward_payload(const CloudApiEndpointSpec& spec, const json& params) {
    json args = params.is_object() ? params : json::object();
    json control = json::object();
    for (const char* key : {"base_url", "headers", "write_back"}) {
        const auto it = args.find(key);
        if (it == args.end()) continue;
        control[key] = std::move(*it);
        args.erase(key);
    }
    json result{{"method", spec.method}, {"path", spec.path}};
    const std::string args_in = spec.args_in;
    // A row's args_in wins over the method. This is why the POST folder rows send their parameters
    // in the query string.
    const std::string args_key = !args_in.empty() ? args_in : std::string(spec.method) == "GET" ? "query" : "body";
    result[args_key] = std::move(args);
    for (auto& [key, value] : control.items()) result[key] = std::move(value);
    return result;
}

CloudApiCatalog::CloudApiCatalog(boost::asio::io_context& io, CloudForwardServices data_center,
                                 HttpClientSettings http_settings)
    : data_center(std::move(data_center)), http(io, std::move(http_settings)) {}

void CloudApiCatalog::register_actions(IPCServer& server) {
    for (const CloudApiEndpointSpec& spec : kCloudApiCatalogSpecs) {
        // Each handler keeps its own copy of the row. It also captures `this`, so the catalogue
        // must outlive the server's use of these actions.
        server.register_action(spec.action, [this, spec](const std::shared_ptr<ClientSession>& session,
                                                         Brenvik::IPC::IPCMessage&& request) {
            handle(session, std::move(request), spec);
        });
    }
}

void CloudApiCatalog::handle(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request,
                             const CloudApiEndpointSpec& spec) {
    request.payload = build_catalog_forward_payload(spec, request.payload);
    // Read from the rebuilt payload, where "write_back" now sits at the top level. When it is
    // missing the result is false.
    const bool write_back = json_get_bool(request.payload, "write_back", false);
    forward_cloud_request(http, data_center, session, std::move(request), write_back, auth_failure_hook);
}

}  // namespace BrenvikDaemon
