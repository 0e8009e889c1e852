#!/usr/bin/env bash
# What hostile and unlucky clients cost the server: slow readers of many-range replies (memory,
# threads) and of multi-range replies larger than a socket's buffers (threads), bodies trickled in (threads), downloads cut off mid-file (descriptors left). dazuvurar,
# and beside it an earlier build when BASELINE names one.
# Loopback only, bounded in time; every process it starts is stopped on exit.
# See bench/README.md ("Hostile clients") for what it measures and the knobs below.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
PROG=hostile.sh
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

find_dazuvurar                      # the program, or the first build of it found
BASELINE=${BASELINE:-}              # an earlier dazuvurar binary to measure beside it
BIG_MB=${BIG_MB:-50}                # the file the readers ask for
export READERS=${READERS:-10} RANGES=${RANGES:-200000} PARTS=${PARTS:-100} BODIES=${BODIES:-1000} CUT=${CUT:-300}
SERVER_CPUS=${SERVER_CPUS:-$(top_cpus 0 2)}  # the servers: the last two CPUs
MAX_SECONDS=${MAX_SECONDS:-300}
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}

need_tools taskset python3 curl
[[ -x $DAZUVURAR ]] || { echo "$PROG: no dazuvurar binary at $DAZUVURAR (set DAZUVURAR=...)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

bench_start dazuvurar-hostile

SITE=$WORK/site
mkdir -p "$SITE"
printf '<!doctype html><title>start</title><p>start page\n' >"$SITE/index.html"
head -c "$((BIG_MB << 20))" /dev/zero >"$SITE/big.bin"
chmod -R a+rX "$SITE"

mkdir -p "$OUT"
{
  echo "$(machine_line "$DAZUVURAR")"
  for name in dazuvurar ${BASELINE:+baseline}; do
    bin=$DAZUVURAR
    [[ $name == baseline ]] && bin=$BASELINE
    port=$(free_port)
    taskset -c "$SERVER_CPUS" "$bin" -dir "$SITE" -open=false -port "$port" 2>/dev/null &
    pid=$!
    PIDS+=("$pid")
    wait_listening "$port"
    echo "## $name (${bin#"$REPO"/})"
    python3 "$HERE/hostile.py" "$pid" "$port" "$(readlink -f "$SITE/big.bin")"
    stop_pid "$pid"
  done
} | tee "$OUT/hostile.md"
