#!/usr/bin/env bash
# Installs what the program needs, builds it (and the packer, scripts/build.sh) and serves the bundled
# sample site at http://127.0.0.1:46173 (extra arguments go to the program, e.g. -open=false).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
exec build/dazuvurar -dir examples/site "$@"
