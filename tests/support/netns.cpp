#include "support/netns.hpp"

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace brenvik_test {

namespace {
constexpr const char* kChildVariable = "BRENVIK_NETNS_CHILD";
}

bool in_netns_child() { return std::getenv(kChildVariable) != nullptr; }

int rerun_current_test_in_netns() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string command = std::string(kChildVariable) +
                                "=1 unshare -n /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter='" + filter + "'";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool only_loopback_present() {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return false;
    bool only_lo = true;
    int count = 0;
    for (const struct if_nameindex* it = list; it->if_index != 0; ++it) {
        ++count;
        if (std::string(it->if_name) != "lo") only_lo = false;
    }
    ::if_freenameindex(list);
    return only_lo && count == 1;
}

bool sh(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brenvik_test
