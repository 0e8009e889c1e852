#!/usr/bin/env bash
# Runs the browser test of the updates page: run.sh WORK_DIR
#
# Installs playwright-core from package-lock.json into WORK_DIR (npm ci, again only when the lock
# file changes), finds Chromium on PATH (or takes $DZ_CHROMIUM) and runs the test with node's test
# runner. Exits 77 (skipped) when node, npm, Chromium or python3 is missing; with
# DZ_REQUIRE_BROWSER=1 that is a failure instead. The test itself needs DZ_APP_DIR (the app folder
# of the application build) and DZ_PACK (the packer); CTest sets them and the other DZ_ variables.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="${1:?usage: run.sh WORK_DIR}"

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
for binary in "$app" "${DZ_PACK:?DZ_PACK must name dazuvurar-pack}"; do
  if [ ! -x "$binary" ]; then
    echo "FAIL: no binary at $binary (build the project first)" >&2
    exit 1
  fi
done

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/installed-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  rm -f "$work/installed-lock.json"
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/installed-lock.json"
fi

export NODE_PATH="$work/node_modules" DZ_CHROMIUM="$chromium"
exec node --test --test-reporter=spec "$here/updates_page.test.cjs"
