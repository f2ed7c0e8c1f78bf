#pragma once

// Named cloud API calls: each catalogue row fixes the method and path of one
// cloud endpoint and registers an IPC action of its own, whose payload holds
// only the endpoint's parameters (plus "base_url", "headers" and
// "write_back", which steer the forward and never reach the cloud).

#include <array>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud_forward.hpp"
#include "daemon/client_session.hpp"
#include "ipc/ipc_message.hpp"
#include "net/http_client.hpp"

namespace BrenvikDaemon {

class IPCServer;

struct CloudApiEndpointSpec {
    const char* action;
    const char* method;
    const char* path;
    // "query", or empty: the query string for "GET", the body otherwise.
    const char* args_in;
};

inline constexpr std::array<CloudApiEndpointSpec, 22> kCloudApiCatalogSpecs{{
    {"cloud_file_folder_create", "POST", "/v5/cloud-file/folder/create", "query"},
    {"cloud_file_folder_delete", "POST", "/v5/cloud-file/folder/delete", "query"},
    {"cloud_file_folder_rename", "POST", "/v5/cloud-file/folder/rename", "query"},
    {"cloud_file_folder_list", "GET", "/v5/cloud-file/folder/list", ""},
    {"cloud_file_item_move", "POST", "/v5/cloud-file/item/move", ""},
    {"cloud_printer_status_list", "GET", "/v5/printer/status/list", ""},
    {"cloud_printer_list", "GET", "/v5/printer/list", ""},
    {"cloud_printer_home", "GET", "/v5/printer/home", ""},
    {"cloud_printer_material_shelves", "GET", "/v5/printer/material/shelves", ""},
    {"cloud_printer_protocol_version", "GET", "/v5/printer/protocolVersion", ""},
    {"cloud_printer_settings_options", "GET", "/v5/printer/settings/options", ""},
    {"cloud_printer_settings_get_option", "POST", "/v5/printer/settings/getOption", ""},
    {"cloud_printer_properties_query", "POST", "/v5/printer/properties/query", ""},
    {"cloud_printer_thumbnail_list", "POST", "/v5/printer/file/thumbnail/list", ""},
    {"cloud_device_get_print_option", "GET", "/v2/device/getPrintOption", ""},
    {"cloud_project_info", "GET", "/v5/project/info", ""},
    {"cloud_project_list", "GET", "/v5/project/list", ""},
    {"cloud_project_source", "GET", "/v5/project/source", ""},
    {"cloud_project_delete", "POST", "/v5/project/delete", ""},
    {"cloud_project_history_detail", "GET", "/v5/project/printHistory/detail", ""},
    {"cloud_alarm_message_batch_set_read", "POST", "/v5/alarm_message/batchSetRead", ""},
    {"cloud_mqtt_status_report", "POST", "/v5/mqtt/status/report", ""},
}};

// The forward payload of one catalogue call: the row's method and path, the
// parameters (an empty object unless they are one) under "query" or "body",
// and "base_url", "headers" and "write_back" lifted out of them.
nlohmann::json build_catalog_forward_payload(const CloudApiEndpointSpec& spec, const nlohmann::json& params);

class CloudApiCatalog {
public:
    CloudApiCatalog(boost::asio::io_context& io, CloudForwardServices data_center,
                    HttpClientSettings http_settings = {});
    CloudApiCatalog(const CloudApiCatalog&) = delete;
    CloudApiCatalog& operator=(const CloudApiCatalog&) = delete;

    void register_actions(IPCServer& server);
    void handle(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request,
                const CloudApiEndpointSpec& spec);

    // Set by start-up; an empty hook reports no authentication failures.
    CloudAuthFailureHook auth_failure_hook;

private:
    CloudForwardServices data_center;
    HttpClient http;
};

}  // namespace BrenvikDaemon
