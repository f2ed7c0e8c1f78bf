#!/usr/bin/env bash
# Installs whatever the build, the tests and the daemon need and the machine lacks.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    clang libclang-rt-14-dev
    libboost-dev libboost-log-dev libboost-filesystem-dev libboost-system-dev libboost-thread-dev
    nlohmann-json3-dev libpaho-mqtt-dev libconcurrentqueue-dev libssl-dev zlib1g-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    mosquitto openssl iproute2 util-linux procps
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
