#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need. Idempotent: only
# missing packages are installed. Usage: scripts/setup.sh [run|test|bench|browser|window|darwin|all] (default: test,
# which is everything the test command needs: the browser and window packages included).
# browser: what the browser tests add to the test packages (Chromium, Node.js with npm unless the
# commands are already there, as from a Node.js of another origin, and the docs generators MkDocs
# with its Material theme, Sphinx and Hugo, whose sites the drop-in update panel is tested on).
# window: the GTK/WebKitGTK window of the application build (-DDAZUVURAR_WINDOW=gtk) and its tests
# under Xvfb with a window manager, xdotool, wmctrl, xprop and ImageMagick, and a CJK font (WenQuanYi
# Zen Hei, the smallest that covers the sample site's Chinese pages) so they do not render as boxes;
# and its Debian packages.
# darwin: the compile check of the macOS shell (clang's Objective-C++ against GNUstep's AppKit);
# part of test and all.
set -euo pipefail

profile="${1:-test}"

run_pkgs=(g++ cmake ninja-build pkg-config ca-certificates
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev liblzma-dev libzstd-dev zlib1g-dev media-types xdg-utils)
test_pkgs=(libgtest-dev libgmock-dev python3 zip unzip xz-utils zstd curl openssl clang libclang-rt-14-dev)
# Locales the locale-independence tests run under (generated at set-up).
test_pkgs+=(locales)
# The install's fault-injection test.
test_pkgs+=(strace)
bench_pkgs=(libbenchmark-dev wrk nginx-light mkdocs)
# A second peer for bench/run.sh: a small static server with a stat cache of its own.
bench_pkgs+=(lighttpd)
# bench/install.sh PERF=1: where the install's CPU time goes.
bench_pkgs+=(linux-perf)
browser_pkgs=(chromium)
# The drop-in update panel's tests build real sites with these generators.
browser_pkgs+=(mkdocs mkdocs-material python3-sphinx hugo)
command -v node >/dev/null 2>&1 || browser_pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || browser_pkgs+=(npm)
darwin_pkgs=(clang libgnustep-gui-dev libblocksruntime-dev)
window_pkgs=(libgtk-3-dev libwebkit2gtk-4.1-dev xvfb openbox xdotool wmctrl x11-utils imagemagick fonts-dejavu-core fonts-wqy-zenhei)
# The window build's Debian packages: icons rendered from SVG, CPack's dpkg-shlibdeps (which needs
# file), and the checks of the package test (lintian, desktop-file-validate, appstreamcli, man).
window_pkgs+=(librsvg2-bin dpkg-dev file lintian desktop-file-utils appstream man-db)
# Mesa's software GL driver: WebKit draws through EGL, under Xvfb with this driver, and aborts where
# no EGL display can be made. WebKit only recommends it, and recommendations are not installed.
window_pkgs+=(libgl1-mesa-dri)
# The accessibility test: a session bus of its own, the AT-SPI bus it starts, and the system
# Python's AT-SPI bindings that read the window's accessible tree.
window_pkgs+=(dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0)

case "$profile" in
  run) pkgs=("${run_pkgs[@]}") ;;
  test) pkgs=("${run_pkgs[@]}" "${test_pkgs[@]}" "${browser_pkgs[@]}" "${window_pkgs[@]}") ;;
  bench) pkgs=("${run_pkgs[@]}" "${bench_pkgs[@]}") ;;
  browser) pkgs=("${run_pkgs[@]}" "${test_pkgs[@]}" "${browser_pkgs[@]}") ;;
  window) pkgs=("${run_pkgs[@]}" "${test_pkgs[@]}" "${window_pkgs[@]}") ;;
  all) pkgs=("${run_pkgs[@]}" "${test_pkgs[@]}" "${bench_pkgs[@]}" "${browser_pkgs[@]}" "${window_pkgs[@]}") ;;
  darwin) pkgs=("${run_pkgs[@]}" "${darwin_pkgs[@]}") ;;
  *) echo "usage: $0 [run|test|bench|browser|window|darwin|all]" >&2; exit 2 ;;
esac
case "$profile" in
  test|all) pkgs+=("${darwin_pkgs[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#pkgs[@]} packages present"
else
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The locales that the tests of locale independence switch to (case folding, day and month names).
if [[ " ${pkgs[*]} " == *" locales "* ]]; then
  for l in tr_TR de_DE zh_CN; do
    locale -a | grep -qix "$l.utf8" || $sudo localedef -i "$l" -f UTF-8 "$l.UTF-8"
  done
fi
