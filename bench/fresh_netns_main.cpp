// The main of the benchmarks that start the real daemon: it searches for
// printers and reads the cloud as soon as it runs, so the program re-runs
// itself in a fresh network namespace with only loopback up, where nothing
// the daemon sends can leave the machine.

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/netns.hpp"

int main(int argc, char** argv) {
    if (!brenvik_test::in_netns_child()) {
        return brenvik_test::rerun_self_in_fresh_netns(std::vector<std::string>(argv + 1, argv + argc));
    }
    if (!brenvik_test::only_loopback_present() || !brenvik_test::sh("ip link set lo up")) {
        std::fprintf(stderr, "refusing to run: not inside a fresh network namespace\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
