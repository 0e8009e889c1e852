#!/usr/bin/env bash
# Installs what the tests need, then:
#  1. the plain build in Release and every test of it (with the compile check of the macOS shell);
#  2. the application build (window mode with the headless window, content updates pointed at the
#     stand-in update server that the tests start on loopback) and its own end-to-end tests;
#  3. the application with its GTK window and its Debian packages (scripts/package.sh), the window
#     tested under Xvfb, the packages checked, unpacked and started;
#  4. the unit and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#  5. the same under ThreadSanitizer (optimized, so that it stays quick; any report fails the test).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test

jobs="$(nproc)"
ctest_args=(--output-on-failure -j "$jobs" --timeout 300)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAZUVURAR_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build "${ctest_args[@]}"

# The stand-in update server of the tests listens on this fixed loopback port.
cmake -S . -B build-docapp -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAZUVURAR_TESTS=ON \
  -DDAZUVURAR_DOCAPP=ON -DDAZUVURAR_WINDOW=headless \
  -DDAZUVURAR_UPDATE_BASE_URL=https://127.0.0.1:46271/offline-docs/resources/v1/
cmake --build build-docapp -j "$jobs"
ctest --test-dir build-docapp "${ctest_args[@]}" -L docapp

# The application with its GTK window, tested under Xvfb (the tests skip where no X server starts),
# and the Debian packages made from it: built by the command that the README gives readers.
scripts/package.sh build-gtk -DDAZUVURAR_TESTS=ON
ctest --test-dir build-gtk "${ctest_args[@]}" -L window

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDAZUVURAR_TESTS=ON -DDAZUVURAR_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan "${ctest_args[@]}" -L 'unit|window'

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAZUVURAR_TESTS=ON -DDAZUVURAR_TSAN=ON
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan "${ctest_args[@]}" -L unit
