#!/usr/bin/env bash
# Installs what is missing, builds the daemon in build/ and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The daemon alone, optimised, without the test settings; each folder's
# sources compiled in batches of eight, as the tests' build does.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENVIK_TEST_SETTINGS=OFF \
    -DBRENVIK_TESTS=OFF -DBRENVIK_BENCH=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
cmake --build build --target BrenvikDaemon
if [[ -x build/BrenvikDaemon ]]; then
    exec build/BrenvikDaemon
fi
echo "build finished; the daemon executable is not part of the build yet"
