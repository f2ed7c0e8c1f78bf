// The main of the benchmarks that start the real daemon: it searches for
// printers and reads the cloud as soon as it runs, so the program re-runs
// itself in a fresh network namespace with only loopback up, where nothing
// the daemon sends can leave the machine.

#include <benchmark/benchmark.h>

#include "support/netns.hpp"

int main(int argc, char** argv) {
    if (const int status = brenvik_test::run_main_in_fresh_netns(argc, argv); status >= 0) return status;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
