#!/usr/bin/env bash
# Installs what the application build with the GTK window needs, builds it in Release and makes its
# two Debian packages in the build folder: the reader's, dazuvurar_<version>_amd64.deb, and the
# publisher's, dazuvurar-pack_<version>_amd64.deb. The build folder also holds the application
# folder (TavrinDocs.app/), which runs without installing anything. CMAKE_BUILD_PARALLEL_LEVEL, when
# set, caps the build's jobs.
# Usage: scripts/package.sh [BUILD_FOLDER] [CMAKE_OPTION...] (default folder build-app); the options
# come after this script's own, so they override them, and stay in the folder's cache for later runs:
#   scripts/package.sh -DDAZUVURAR_SITE_DIR=$PWD/site -DDAZUVURAR_BUILD_VERSION=20261201120000
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-app
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
  build="$1"
  shift
fi

scripts/setup.sh window
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAZUVURAR_TESTS=OFF \
  -DDAZUVURAR_DOCAPP=ON -DDAZUVURAR_WINDOW=gtk "$@"
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# Packages of an earlier build version would match the same name pattern, and apt refuses two
# versions of one package: only this build's stay.
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
