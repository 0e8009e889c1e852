#!/usr/bin/env bash
# Runs browser tests: run.sh WORK_DIR TEST.cjs...
#
# Installs playwright-core from package-lock.json into WORK_DIR (npm ci, again only when the lock
# file changes; one install at a time), finds Chromium on PATH (or takes $DZ_CHROMIUM) and runs the
# tests with node's test runner. Exits 77 (skipped) when node, npm, Chromium or python3 is missing;
# with DZ_REQUIRE_BROWSER=1 that is a failure instead. The tests need DZ_APP_DIR (the app folder
# of the application build); the updates page test also DZ_PACK (the packer). CTest sets them and
# the other DZ_ variables.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="${1:?usage: run.sh WORK_DIR TEST.cjs...}"
shift
[ $# -gt 0 ] || { echo "usage: run.sh WORK_DIR TEST.cjs..." >&2; exit 2; }

missing() {
  echo "SKIP: $1 is not installed; scripts/setup.sh browser installs what this test needs" >&2
  if [ "${DZ_REQUIRE_BROWSER:-}" = 1 ]; then exit 1; fi
  exit 77
}

for tool in node npm python3; do
  command -v "$tool" >/dev/null 2>&1 || missing "$tool"
done
chromium="${DZ_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}"
[ -n "$chromium" ] && [ -x "$chromium" ] || missing chromium

app="${DZ_APP_DIR:?DZ_APP_DIR must name the app folder of the application build}/Contents/MacOS/dazuvurar"
if [ ! -x "$app" ]; then
  echo "FAIL: no binary at $app (build the project first)" >&2
  exit 1
fi

mkdir -p "$work"
# Tests started at the same time share the install: the first one makes it, the others wait.
exec 9>"$work/install.lock"
flock 9
if ! cmp -s "$here/package-lock.json" "$work/installed-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  rm -f "$work/installed-lock.json"
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/installed-lock.json"
fi
flock -u 9

export NODE_PATH="$work/node_modules" DZ_CHROMIUM="$chromium"
tests=()
for t in "$@"; do tests+=("$here/$t"); done
# The tests, in a network namespace of their own where one can be made (after the install, which
# needs the registry): the updates page test's stand-in listens on the build's fixed update port,
# which another run on the same machine may hold in the machine's network.
exec python3 "$here/../e2e/own_network.py" -c 'import os, sys; os.execvp(sys.argv[1], sys.argv[1:])' \
  node --test --test-reporter=spec "${tests[@]}"
