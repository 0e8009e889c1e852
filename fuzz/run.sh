#!/usr/bin/env bash
# Builds a libFuzzer target with clang and runs it on a scratch copy of its seed corpus.
#   fuzz/run.sh TARGET [SECONDS] [FUZZER OPTIONS...]     e.g. fuzz/run.sh zip 600
# TARGET is the name before _fuzz (zip for zip_fuzz.cpp). The build directory is $BUILD_DIR or
# build-fuzz; inputs that crash are kept in <build>/fuzz-artifacts/TARGET/.
set -euo pipefail

target=${1:?usage: fuzz/run.sh TARGET [SECONDS] [FUZZER OPTIONS...]}
target=${target%_fuzz}
seconds=${2:-60}
shift $(($# >= 2 ? 2 : 1))

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DDAZUVURAR_FUZZ=ON -DDAZUVURAR_TESTS=OFF
fi
cmake --build "$build" --target "${target}_fuzz"

work=$(mktemp -d "${TMPDIR:-/tmp}/dz-fuzz-$target.XXXXXX")
trap 'rm -rf "$work"' EXIT
seed=$root/fuzz/corpus-seed/$target
if [ -d "$seed" ]; then
  cp -R "$seed/." "$work/"
fi
artifacts=$build/fuzz-artifacts/$target
mkdir -p "$artifacts"

"$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$artifacts/" "$@" "$work"
