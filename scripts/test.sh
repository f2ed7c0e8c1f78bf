#!/usr/bin/env bash
# Installs what is missing, then builds the sources once with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer for the tests and the
# libFuzzer targets alike; runs each fuzz target for a few seconds, the test
# the sanitizers cannot host in a plain build (which also compiles the
# benchmarks, cheaply, without running them), the threaded code's tests under
# ThreadSanitizer, then every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# No compiler cache: on a first run every look-up misses and only costs time
# (preprocessing each file a second time), and the precompiled headers, made
# anew in each build folder, keep a second clone from hitting it anyway.
# Every build here turns warnings in our own sources into errors, keeps line
# tables only (all a sanitizer report needs, at a fraction of the size of
# full debug information), lets the daemon take its test settings from the
# environment, and compiles each folder's sources in batches of eight files:
# the templates they share (JSON, Asio, GoogleTest) are then instantiated and
# optimised once per batch instead of once per file, which takes most of the
# compile time off a first run.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
        -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DBRENVIK_TEST_SETTINGS=ON
        -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 -DBRENVIK_WERROR=ON)

# Libraries and tests carry libFuzzer's coverage hooks (fuzzer-no-link); only
# the fuzz targets link libFuzzer.
cmake -S . -B build-test "${common[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DBRENVIK_SANITIZE=ON -DBRENVIK_FUZZ=ON -DBRENVIK_TESTS=ON -DBRENVIK_BENCH=OFF
cmake --build build-test -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Fuzzing: a short bounded run per target, as many targets at once as there
# are cores (each is one process on one core).
fuzz_one() {
    local target=$1 name corpus seeds=()
    name=$(basename "$target")
    corpus=$(mktemp -d)
    [[ -d "fuzz/corpus/$name" ]] && seeds=("fuzz/corpus/$name")
    if ! "$target" -max_total_time="$BRENVIK_FUZZ_SECONDS" -timeout=10 -rss_limit_mb=4096 \
            -artifact_prefix="build-test/fuzz-findings/$name-" -print_final_stats=1 \
            "$corpus" "${seeds[@]}" >"$corpus.log" 2>&1; then
        echo "fuzzing $name failed:"
        tail -60 "$corpus.log"
        return 1
    fi
    echo "fuzzed $name for ${BRENVIK_FUZZ_SECONDS}s: $(grep -oE 'number_of_executed_units: *[0-9]+' "$corpus.log")"
    rm -rf "$corpus" "$corpus.log"
}
export -f fuzz_one
mkdir -p build-test/fuzz-findings
export BRENVIK_FUZZ_SECONDS=${BRENVIK_FUZZ_SECONDS:-6}
find build-test/fuzz -maxdepth 1 -name 'fuzz_*' -type f -executable -print0 | sort -z |
    xargs -0 -n 1 -P "$jobs" bash -c 'fuzz_one "$0"'
echo "fuzzing finished"

# Running out of descriptors confuses the sanitizer runtime, so the sanitizer
# build skips that test: run it in a plain build of its own small program.
# The benchmarks are only compiled here (a plain object costs a fraction of
# an instrumented one); they are run by hand on a Release build.
cmake -S . -B build-plain "${common[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DBRENVIK_TESTS=ON -DBRENVIK_BENCH=ON
cmake --build build-plain -j "$jobs" --target descriptor_tests benchmarks
build-plain/tests/daemon/descriptor_tests --gtest_filter='IpcEndpointTest.AcceptRecoversAfterRunningOutOfDescriptors'

# ThreadSanitizer over the threaded code (worker pool, MQTT layer) in a
# build of its own, with only that test binary.
cmake -S . -B build-tsan "${common[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBRENVIK_TSAN=ON -DBRENVIK_TESTS=ON -DBRENVIK_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target tsan_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/net/tsan_tests --gtest_brief=1

# The tests last, so that CTest's summary closes the output.
cd build-test
ctest --output-on-failure -j "$jobs" --timeout 300
