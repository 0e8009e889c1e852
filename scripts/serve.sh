#!/usr/bin/env bash
# Installs what the program needs, builds it and serves the bundled sample site at
# http://127.0.0.1:46173 (extra arguments go to the program, e.g. -open=false).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAZUVURAR_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target dazuvurar
exec build/dazuvurar -dir examples/site "$@"
