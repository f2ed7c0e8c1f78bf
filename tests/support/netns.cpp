#include "support/netns.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenvik_test {

namespace {
constexpr const char* kMarker = "BRENVIK_TEST_NETNS";
}

bool in_private_netns() { return std::getenv(kMarker) != nullptr; }

int rerun_in_private_netns() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return -1;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self,
                                     std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::setenv(kMarker, "1", 1);
        ::execvp("unshare", argv.data());
        _exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace brenvik_test
