/*
 * Re-runs the test binary under unshare in a fresh network namespace, optionally with a fresh
 * mount namespace too. An environment variable marks the child so that it knows it is the re-run.
 * In the child, only_loopback_present must see nothing but lo before add_bridge or add_tun will
 * touch anything. mount_private_hosts and bind_mount_file replace files only inside a private
 * mount namespace.
 */
#include "support/netns.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brenvik_test {

namespace {
constexpr const char* kChildVariable = "BRENVIK_NETNS_CHILD";
}

bool in_netns_child() { return std::getenv(kChildVariable) != nullptr; }

// /proc/<pid>/exe names this very executable. With mounts, sh brings lo up and then execs it, with
// the path arriving as $0 and the arguments as $@.
int rerun_self_in_fresh_netns(const std::vector<std::string>& arguments, bool with_mounts) {
    // With a mount namespace of its own, the child also gets loopback up
    // before it starts (its private /etc/hosts names loopback addresses).
    std::string command = std::string(kChildVariable) + "=1 unshare -n " +
                          (with_mounts ? "-m sh -c 'ip link set lo up && exec \"$0\" \"$@\"' " : "") + "/proc/" +
                          std::to_string(::getpid()) + "/exe";
    // Each argument is single-quoted for the shell, with an embedded quote written as '\'' so that
    // it's becomes 'it'\''s'.
    for (const auto& a : arguments) {
        command += " '";
        for (const char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    const int status = std::system(command.c_str());
    // A failed system() call or a child ended by a signal gives -1.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int run_main_in_fresh_netns(int argc, char** argv) {
    if (!in_netns_child()) {
        const int status = rerun_self_in_fresh_netns(std::vector<std::string>(argv + 1, argv + argc));
        // A -1 from the re-run becomes exit status 1.
        return status < 0 ? 1 : status;
    }
    // only_loopback_present runs first because it also records the fresh-namespace check that
    // add_bridge and add_tun need.
    if (!only_loopback_present() || !sh("ip link set lo up")) {
        std::fprintf(stderr, "refusing to run: not inside a fresh network namespace\n");
        return 1;
    }
    return -1;
}

namespace {
std::string current_test_filter() {
    // current_test_info is non-null only while a test runs. The filter names a single test as
    // Suite.Name.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name();
}
}  // namespace

int rerun_current_test_in_netns() { return rerun_self_in_fresh_netns({current_test_filter()}); }

int rerun_current_test_in_netns_with_mounts() { return rerun_self_in_fresh_netns({current_test_filter()}, true); }

bool mount_private_hosts(const std::filesystem::path& folder, const std::string& hosts_text, std::string& error,
                         bool unshare_mounts) {
    error.clear();
    if (unshare_mounts && ::unshare(CLONE_NEWNS) != 0) {
        error = "no mount namespace of our own";
        return false;
    }
    // Nothing mounted here may reach the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = "cannot make the mounts private";
        return false;
    }
    const auto hosts = folder / "hosts";
    if (!write_text(hosts, hosts_text)) {
        error = "cannot write " + hosts.string();
        return false;
    }
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        error = "cannot bind-mount /etc/hosts";
        return false;
    }
    return true;
}

bool bind_mount_file(const std::filesystem::path& source, const std::filesystem::path& target, std::string& error) {
    error.clear();
    // A bind mount needs an existing target, so a missing target is created empty first.
    if (!std::filesystem::exists(target) && !write_text(target, "")) {
        error = "cannot create " + target.string();
        return false;
    }
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error = "cannot bind-mount " + source.string() + " over " + target.string();
        return false;
    }
    return true;
}

namespace {
// Set once the re-run child has seen only "lo": interfaces may be added
// from then on, and nowhere else.
bool checked_fresh = false;

bool may_add_interfaces() { return in_netns_child() && checked_fresh; }
}  // namespace

bool only_loopback_present() {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return false;
    bool only_lo = true;
    int count = 0;
    // The list ends at the entry whose if_index is 0.
    for (const struct if_nameindex* it = list; it->if_index != 0; ++it) {
        ++count;
        if (std::string(it->if_name) != "lo") only_lo = false;
    }
    ::if_freenameindex(list);
    // This is set only in the re-run child and only when lo is the single interface; nothing
    // resets it.
    if (only_lo && count == 1 && in_netns_child()) checked_fresh = true;
    return only_lo && count == 1;
}

bool add_bridge(const std::string& name, const std::string& cidr) {
    if (!may_add_interfaces()) return false;
    // The steps are chained with &&, so a failed step stops the rest. name and cidr reach the
    // shell as they stand and must be plain words.
    return sh("ip link add " + name + " type bridge && ip addr add " + cidr + " dev " + name + " && ip link set " +
              name + " up");
}

bool add_tun(const std::string& name, const std::string& cidr) {
    if (!may_add_interfaces()) return false;
    return sh("ip tuntap add " + name + " mode tun && ip addr add " + cidr + " dev " + name + " && ip link set " +
              name + " up");
}

bool sh(const std::string& command) {
    const int status = std::system(command.c_str());
    // Returns true only for a normal exit with status 0.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brenvik_test
