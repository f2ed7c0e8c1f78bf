#pragma once

// What the device command service asks of the data center: the device
// look-up, the shadow bookkeeping of commands whose effect is known in
// advance and the credentials of cloud commands. Start-up binds each hook to the data center manager's operation
// of the same name; an empty hook is skipped (an empty look-up finds
// nothing).

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/biz_source.hpp"
#include "datacenter/device_shadow.hpp"
#include "datacenter/rules/v2_property_modules.hpp"
#include "datacenter/user_records.hpp"

namespace BrenvikDaemon {

struct DeviceDataCenter {
    std::function<dc::LocatedDevice(const std::string& device_id)> locate_device;
    std::function<void(const std::string& user_id, const std::string& device_id, const std::string& language)>
        fetch_printer_home;
    std::function<void(const std::string& user_id, const std::string& device_id, dc::BizSource source,
                       const std::string& task_id)>
        reset_print_on_start_command;
    std::function<void(const std::string& user_id, const std::string& device_id, dc::BizSource source)>
        mark_print_stopped_on_command;
    std::function<void(const std::string& user_id, const std::string& device_id, dc::BizSource source)>
        mark_axis_moving_on_command;
    std::function<bool(const std::string& user_id, const std::string& device_id, dc::BizSource source,
                       const nlohmann::json& reply, dc::V2ReadKind kind, const std::string& module_hint)>
        apply_v2_read_result;
    // The logged-in record of an account, null otherwise; read at once, never kept.
    std::function<const dc::UserAuth*(const std::string& user_id)> user_auth;
    // The page a v1 cloud file-list order asked for, read back when the
    // printer's list arrives on the cloud session.
    std::function<void(const std::string& device_id, int page, int limit)> record_v1_file_list_request;
};

}  // namespace BrenvikDaemon
