#pragma once

// Tests that create interfaces run only inside a fresh network namespace of
// their own: the test re-runs itself under "unshare -n" and the child checks
// that nothing but loopback exists before it touches anything.

#include <filesystem>
#include <string>
#include <vector>

namespace brenvik_test {

// True in the re-run child (set by rerun_current_test_in_netns).
bool in_netns_child();

// Re-runs this executable with `arguments` in a fresh network namespace, the
// child marked as such; returns its exit status. Its output goes to this
// process's output. `with_mounts`: in a fresh mount namespace too, with
// loopback up.
int rerun_self_in_fresh_netns(const std::vector<std::string>& arguments, bool with_mounts = false);

// For a program's main that must run in a fresh network namespace: in the
// parent, re-runs the program with its arguments there and returns its exit
// status; in the child, brings loopback up and returns -1 (go on), or 1 with
// a message when the namespace is not fresh.
int run_main_in_fresh_netns(int argc, char** argv);

// Re-runs the current test alone in a fresh network namespace and returns
// its exit status (0 passed); its output goes to this process's output.
int rerun_current_test_in_netns();

// Re-runs the current test alone in fresh network and mount namespaces
// ("unshare -n -m") with loopback up, for tests that reach in-process peers
// under the build's own host names through a private /etc/hosts.
int rerun_current_test_in_netns_with_mounts();

// Bind-mounts a file of `hosts_text` (written into `folder`) over /etc/hosts,
// seen only by this process and its children: in a mount namespace of its
// own, which `unshare_mounts` makes first. False with the reason when this
// system does not allow it.
bool mount_private_hosts(const std::filesystem::path& folder, const std::string& hosts_text, std::string& error,
                         bool unshare_mounts = false);

// Bind-mounts the file `source` over `target` (created empty when missing),
// in the private mount namespace that mount_private_hosts set up: a program
// started through `target` sees itself there, at no copying cost.
bool bind_mount_file(const std::filesystem::path& source, const std::filesystem::path& target, std::string& error);

// True when the only interface present is "lo".
bool only_loopback_present();

// Only in the re-run child, and only after only_loopback_present() has seen
// a fresh namespace there: a bridge without ports, given the address (an
// address from 198.18.0.0/15 counts as a usable interface) and brought up.
// False, adding nothing, anywhere else.
bool add_bridge(const std::string& name, const std::string& cidr);

// The same checks: a point-to-point tun device with that address, up.
bool add_tun(const std::string& name, const std::string& cidr);

// Runs a shell command line ("ip ..."); true when it exits with 0.
bool sh(const std::string& command);

}  // namespace brenvik_test

// Put first in a test body: in the parent it re-runs the test in a fresh
// namespace and checks the result; in the child it refuses to go on unless
// the namespace is fresh.
#define BRENVIK_RUN_IN_FRESH_NETNS()                                                              \
    do {                                                                                          \
        if (!::brenvik_test::in_netns_child()) {                                                  \
            ASSERT_EQ(::brenvik_test::rerun_current_test_in_netns(), 0);                          \
            return;                                                                               \
        }                                                                                         \
        ASSERT_TRUE(::brenvik_test::only_loopback_present())                                      \
            << "refusing to run: not inside a fresh network namespace";                            \
    } while (0)

// The same, in fresh network and mount namespaces with loopback up.
#define BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS()                                                  \
    do {                                                                                          \
        if (!::brenvik_test::in_netns_child()) {                                                  \
            ASSERT_EQ(::brenvik_test::rerun_current_test_in_netns_with_mounts(), 0);              \
            return;                                                                               \
        }                                                                                         \
        ASSERT_TRUE(::brenvik_test::only_loopback_present())                                      \
            << "refusing to run: not inside a fresh network namespace";                            \
    } while (0)
