#!/usr/bin/env bash
# Installs what the program needs and builds, in Release, the program and the publisher's packer:
# build/dazuvurar and build/dazuvurar-pack. CMAKE_BUILD_PARALLEL_LEVEL, when set, caps the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAZUVURAR_TESTS=OFF >/dev/null
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target dazuvurar dazuvurar-pack
