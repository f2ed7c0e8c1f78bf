#pragma once

// Tests whose peers (printers, brokers) must be reachable from the daemon
// run inside a network namespace of their own, with only loopback up: the
// test re-runs itself there, and the daemon it starts joins it.

namespace brenvik_test {

// True in the process that rerun_in_private_netns started.
bool in_private_netns();

// Runs the current test again, alone, in a fresh network namespace with
// loopback up (any 127.0.0.K is then ours, every port free); its output goes
// to ours. The exit status of that run; -1 when it could not be started.
int rerun_in_private_netns();

}  // namespace brenvik_test
