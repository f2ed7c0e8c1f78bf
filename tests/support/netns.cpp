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

int rerun_self_in_fresh_netns(const std::vector<std::string>& arguments) {
    std::string command = std::string(kChildVariable) + "=1 unshare -n /proc/" + std::to_string(::getpid()) + "/exe";
    for (const auto& a : arguments) {
        command += " '";
        for (const char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int rerun_current_test_in_netns() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return rerun_self_in_fresh_netns(
        {"--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()});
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

bool add_bridge(const std::string& name, const std::string& cidr) {
    if (!in_netns_child()) return false;
    return sh("ip link add " + name + " type bridge && ip addr add " + cidr + " dev " + name + " && ip link set " +
              name + " up");
}

bool sh(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brenvik_test
