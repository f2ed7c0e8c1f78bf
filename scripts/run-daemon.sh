#!/usr/bin/env bash
# Installs what is missing, builds the daemon in build/ and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# The daemon alone, optimised, without the test settings.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENVIK_TEST_SETTINGS=OFF \
    -DBRENVIK_TESTS=OFF -DBRENVIK_BENCH=OFF "${launcher[@]}"
cmake --build build --target BrenvikDaemon
if [[ -x build/BrenvikDaemon ]]; then
    exec build/BrenvikDaemon
fi
echo "build finished; the daemon executable is not part of the build yet"
