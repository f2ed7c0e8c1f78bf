#pragma once

// Route keys of the event dispatcher. Ids are inserted as given: nothing
// checks or escapes them.

#include <string>

namespace Brenvik::IPC::routes {

std::string lan_state_route(const std::string& device_id);
std::string lan_msg_route(const std::string& device_id);
std::string lan_biz_route(const std::string& device_id);
std::string dev_shadow_route(const std::string& device_id);
std::string user_route(const std::string& user_id);
std::string user_msg_route(const std::string& user_id);

}  // namespace Brenvik::IPC::routes
