#include "ipc/routes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace Brenvik::IPC::routes;

TEST(Routes, InsertIdsUnchanged) {
    const struct {
        std::string key;
        const char* expected;
    } kCases[] = {
        {lan_state_route("D1"), "lan:D1:state"},
        {lan_msg_route("D1"), "lan:D1:msg"},
        {lan_biz_route("D1"), "lan:D1:biz"},
        {dev_shadow_route("a:b"), "dev:a:b:shadow"},
        {dev_shadow_route(""), "dev::shadow"},
        {user_route(""), "user:"},
        {user_route("42"), "user:42"},
        {user_msg_route("42"), "user:42:msg"},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.key, c.expected);
}

}  // namespace
