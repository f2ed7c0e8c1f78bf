/*
 * Builds dispatcher route keys from a prefix, the id and an optional suffix joined by colons;
 * device id "A1" gives "lan:A1:state" and user id "u7" gives "user:u7".
 */
#include "ipc/routes.hpp"

namespace Brenvik::IPC::routes {

std::string lan_state_route(const std::string& device_id) { return "lan:" + device_id + ":state"; }
std::string lan_msg_route(const std::string& device_id) { return "lan:" + device_id + ":msg"; }
std::string lan_biz_route(const std::string& device_id) { return "lan:" + device_id + ":biz"; }
std::string dev_shadow_route(const std::string& device_id) { return "dev:" + device_id + ":shadow"; }
std::string user_route(const std::string& user_id) { return "user:" + user_id; }
std::string user_msg_route(const std::string& user_id) { return "user:" + user_id + ":msg"; }

}  // namespace Brenvik::IPC::routes
