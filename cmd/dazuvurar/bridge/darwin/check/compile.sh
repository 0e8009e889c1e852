#!/usr/bin/env bash
# Compiles the macOS shell (docs_reader.mm) to an object file, without linking, against GNUstep's
# AppKit and Foundation headers and our declaration of WebKit's interface, with clang's
# Objective-C++ and ARC as the Mac build uses them. Warnings are errors. See ../README.md for what
# this proves and what it does not. Usage: compile.sh [REPOSITORY_ROOT]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "${1:-$here/../../../../..}" && pwd)"

for tool in clang++ gnustep-config gcc; do
  if ! command -v "$tool" >/dev/null; then
    echo "compile.sh: $tool is missing (scripts/setup.sh test installs it)" >&2
    exit 1
  fi
done

# GNUstep's own defines and header folders; its folders are system headers, so that only our code
# has to be warning-free.
gnustep=()
for flag in $(gnustep-config --objc-flags); do
  case "$flag" in
    -D*) gnustep+=("$flag") ;;
    -I.) ;;
    -I*) [ -d "${flag#-I}" ] && gnustep+=(-isystem "${flag#-I}") ;;
  esac
done
# GNUstep on Debian is built for GCC's Objective-C runtime, whose headers live in GCC's own include
# folder; searched last, so that clang's builtin headers come first.
gcc_include="$(gcc -print-file-name=include)"

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
clang++ -x objective-c++ -std=c++20 -fobjc-runtime=gnustep-2.0 -fobjc-arc -fblocks \
  -fexceptions -fobjc-exceptions -Wall -Wextra -Werror \
  "${gnustep[@]}" -isystem "$here/include" -idirafter "$gcc_include" \
  -include "$here/appkit_additions.h" -I "$root" \
  -c "$root/cmd/dazuvurar/bridge/darwin/docs_reader.mm" -o "$out/docs_reader.o"
echo "docs_reader.mm compiles against GNUstep's AppKit and the declared WebKit interface"
