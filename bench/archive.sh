#!/usr/bin/env bash
# Archive serving against directory serving: the application build serves the same generated
# site once from a stored zip in its content cache and once from the site directory.
# Loopback only, bounded in time; every process it starts is stopped on exit.
# See bench/README.md for what it measures and the knobs below.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
PROG=archive.sh
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

find_app
ROUNDS=${ROUNDS:-2}                     # every scenario is measured this many times per server
DURATION=${DURATION:-4}                 # seconds per measured run
WARMUP=${WARMUP:-1}                     # seconds of unmeasured load before each run
THREADS=${THREADS:-4}                   # wrk threads
CONNS=${CONNS:-64}                      # wrk connections
SERVER_CPUS=${SERVER_CPUS:-$(top_cpus 0 2)}   # the server is pinned here: the last two CPUs
WRK_CPUS=${WRK_CPUS:-$(top_cpus 2 4)}         # wrk and the curl clients run here: the four below
ENTRY_MB=${ENTRY_MB:-"20 100 127"}      # sizes of the large stored entries, MiB (an entry may hold 128 MiB)
CLIENTS=${CLIENTS:-64}                  # clients fetching one large entry at once
SLOW_RATE=${SLOW_RATE:-1M}              # per-client rate of the slow readers (curl --limit-rate)
SLOW_SECONDS=${SLOW_SECONDS:-3}         # how long the slow readers read
MAX_SECONDS=${MAX_SECONDS:-240}         # hard limit for the whole run
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}                         # 1 keeps the work directory (site, archive, logs)
VERSION=20991231235959                  # newer than the built-in content, so the archive is served

need_tools wrk taskset curl python3
[[ -x $DAZUVURAR_APP ]] || {
  echo "$PROG: no application build at $DAZUVURAR_APP (configure with -DDAZUVURAR_DOCAPP=ON" \
       "-DDAZUVURAR_WINDOW=headless and build the docapp-folder target, or set DAZUVURAR_APP=...)" >&2
  exit 1
}

bench_start dazuvurar-archive

# ---------------------------------------------------------- site and archive
SITE=$WORK/site CACHE=$WORK/cache
ARCHIVE=$CACHE/Tavrin/OfflineDocs/content-v1/$VERSION.zip
echo "generating the site in $SITE"
python3 "$HERE/gensite.py" "$SITE" --large-mb 1
# The files an archive must hold besides what the generator writes, and the large entries.
mkdir -p "$SITE/docs/handbook" "$SITE/updates" "$WORK/home" "$(dirname "$ARCHIVE")"
cp "$SITE/docs/topic-0/index.html" "$SITE/docs/handbook/index.html"
cp "$SITE/guide.html" "$SITE/updates/index.html"
python3 - "$SITE" "$ARCHIVE" $ENTRY_MB <<'EOF'
import os, sys, zipfile
site, archive, sizes = sys.argv[1], sys.argv[2], [int(n) for n in sys.argv[3:]]
block = os.urandom(1 << 20)
for n in sizes:
    with open(os.path.join(site, "pdf", f"entry-{n}mb.bin"), "wb") as f:
        for _ in range(n):
            f.write(block)
names = sorted(os.path.relpath(os.path.join(d, f), site).replace(os.sep, "/")
               for d, _, files in os.walk(site) for f in files)
with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:   # file entries only, all stored
    for name in names:
        z.write(os.path.join(site, name), name)
print(f"{len(names)} files stored in {archive} ({os.path.getsize(archive) >> 20} MiB)")
EOF
cat "$ARCHIVE" "$SITE"/pdf/* >/dev/null   # both start with their files in the page cache

# -------------------------------------------------------------------- servers
declare -A PORT MAINPID

# archive: the default -dir, so the update layer is on and serves the newer archive;
# directory: -dir names the site, so there is no update layer.
start_server() { # archive | directory
  local p args=()
  p=$(free_port)
  [[ $1 == directory ]] && args=(-dir "$SITE")
  HOME=$WORK/home XDG_CACHE_HOME=$CACHE taskset -c "$SERVER_CPUS" \
    "$DAZUVURAR_APP" "${args[@]}" -open=false -port "$p" 2>>"$WORK/$1.log" &
  PIDS+=($!)
  PORT[$1]=$p MAINPID[$1]=$!
  wait_listening "$p"
}

reset_peak() { reset_peak_pid "${MAINPID[$1]}"; }
peak_rss_mb() { kb_to_mb "$(status_kb "${MAINPID[$1]}" VmHWM)"; }
etag() { curl -sI "http://127.0.0.1:${PORT[$1]}$2" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p'; }

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
SERVERS="archive directory"
for s in $SERVERS; do start_server "$s"; echo "$s listening on 127.0.0.1:${PORT[$s]} (pid ${MAINPID[$s]}, cpus $SERVER_CPUS)"; done

# Make sure each serves what it should: the archive (its tag names the archive's version), and
# the directory without the update layer (no tag); both give the same bytes.
[[ $(etag archive /) == "\"docs-$VERSION\"" ]] || {
  echo "$PROG: the archive is not served (ETag $(etag archive /)); the log is in $WORK" >&2; KEEP=1; exit 1; }
[[ -z $(etag directory /) ]] || { echo "$PROG: the directory instance has an update layer" >&2; exit 1; }
for path in /guide/page-12 /zh/guide/assets/app.css /no/such/page; do
  cmp -s <(curl -s "http://127.0.0.1:${PORT[archive]}$path") <(curl -s "http://127.0.0.1:${PORT[directory]}$path") ||
    { echo "$PROG: the two differ for $path" >&2; exit 1; }
done

# ------------------------------------------------------------------ scenarios
small_scenarios directory   # the archive revalidates by its tag instead:
HEADER["304 revalidation,archive"]="If-None-Match: \"docs-$VERSION\""

mkdir -p "$OUT/raw"
declare -A RPS P99 RSS ERR CHECK
measure_rounds
for s in $SERVERS; do stop_pid "${MAINPID[$s]}"; done

# ------------------------------------------------- memory with large entries
# Three loads per entry, each on a fresh instance (memory once touched stays resident, so a
# later load on the same instance would show nothing): its VmRSS after one small request is the
# idle figure, its VmHWM after the load the peak.
#   wrk: CLIENTS keep-alive connections fetch the entry over and over for LOAD_SECONDS;
#   curl: CLIENTS curl processes fetch it once, at the same moment (all must get every byte);
#   slow: CLIENTS curl processes read it at SLOW_RATE for SLOW_SECONDS (the server cannot send).
LOAD_SECONDS=${LOAD_SECONDS:-5}

fetch_all() { # url extra-curl-args...: one line "status size" per client
  local url=$1 i pids=()
  shift
  for ((i = 0; i < CLIENTS; i++)); do
    taskset -c "$WRK_CPUS" curl -s -o /dev/null --max-time 60 -w '%{http_code} %{size_download}\n' "$@" "$url" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
}

load_once() { # server entry-MiB load: sets IDLE_KB, PEAK_KB and NOTE
  local s=$1 mb=$2 pid url t0 t1 note raw=$WORK/wrk-entry.txt
  start_server "$s" >/dev/null
  pid=${MAINPID[$s]}
  url="http://127.0.0.1:${PORT[$s]}/pdf/entry-${mb}mb.bin"
  curl -s -o /dev/null "http://127.0.0.1:${PORT[$s]}/guide/page-12"
  IDLE_KB=$(status_kb "$pid" VmRSS)
  reset_peak_pid "$pid"
  case $3 in
    wrk)
      taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CLIENTS" -d"${LOAD_SECONDS}s" --timeout 30s "$url" >"$raw" 2>&1 || true
      note="$(awk '/ requests in / {sub(/,$/, "", $4); print $1 " replies in " $4}' "$raw"), errors $(wrk_errors "$raw")" ;;
    curl)
      t0=$EPOCHREALTIME
      note=$(fetch_all "$url" | grep -c "^200 $((mb << 20))\$" || true)
      t1=$EPOCHREALTIME
      note="$note/$CLIENTS complete in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s" ;;
    slow)
      fetch_all "$url" --limit-rate "$SLOW_RATE" --max-time "$SLOW_SECONDS" >/dev/null
      note="" ;;
  esac
  kill -0 "$pid" 2>/dev/null || { echo "$PROG: $s is no longer running; its log is in $WORK" >&2; KEEP=1; exit 1; }
  PEAK_KB=$(status_kb "$pid" VmHWM) NOTE=$note
  stop_pid "$pid"
}

MEM_ROWS=()
memory_row() { # server entry-MiB
  local row="| $1 | $2" load idle peak note
  for load in wrk curl slow; do
    load_once "$1" "$2" "$load"
    idle=$IDLE_KB peak=$PEAK_KB note=$NOTE
    printf '%-10s %4s MiB entry, %-4s: idle %6s MB, peak %6s MB, growth %5s MB  %s\n' "$1" "$2" "$load" \
      "$(kb_to_mb "$idle")" "$(kb_to_mb "$peak")" "$(kb_to_mb $((peak - idle)))" "$note"
    row+=" | $(kb_to_mb "$idle") | $(kb_to_mb "$peak") | **$(kb_to_mb $((peak - idle)))**"
    [[ -n $note ]] && row+=" | $note"
  done
  MEM_ROWS+=("$row |")
}

echo "memory with $CLIENTS clients on one large entry"
for mb in $ENTRY_MB; do memory_row archive "$mb"; done
largest=$(tr ' ' '\n' <<<"$ENTRY_MB" | sort -n | tail -1)
memory_row directory "$largest"

# --------------------------------------------------------------------- report
{
  echo "# dazuvurar: archive serving vs directory serving"
  echo
  echo "$(machine_line "$DAZUVURAR_APP") · server on CPUs $SERVER_CPUS, wrk and curl on CPUs $WRK_CPUS · wrk -t$THREADS -c$CONNS" \
       "· best of $ROUNDS runs of ${DURATION}s, each after ${WARMUP}s warm-up · load average at start $LOAD_AT_START"
  echo
  echo "The same site (gensite.py plus the files an archive must hold) served by the application build:"
  echo "*archive* from the stored zip $VERSION.zip in its content cache (default -dir, update layer on),"
  echo "*directory* with -dir naming the site (no update layer). Ratios are archive / directory:"
  echo "above 1 is better for req/s, below 1 is better for p99 and RSS."
  echo "The 304 scenario sends If-None-Match with the archive's tag \"docs-$VERSION\" to the archive and"
  echo "If-Modified-Since with the file's Last-Modified to the directory."
  echo
  compare_table directory archive
  echo
  echo "## Memory while $CLIENTS clients fetch one large entry at once"
  echo
  echo "Each load on a fresh instance. Idle: VmRSS after start-up and one small request. Peak: VmHWM"
  echo "(restarted before the load) during it. *wrk*: wrk -c$CLIENTS fetches the entry over and over for"
  echo "${LOAD_SECONDS}s (replies completed and errors shown). *curl*: $CLIENTS curl processes fetch it once at the same"
  echo "moment (how many got status 200 and every byte, and how long all took). *slow*: $CLIENTS curl"
  echo "processes read it at $SLOW_RATE/s each for ${SLOW_SECONDS}s, so the server can send only that much."
  echo "Goal for the archive: growth under 16 MB whatever the entry size. The directory row is a reference."
  echo
  echo "| served from | entry MiB | wrk: idle MB | peak MB | growth MB | wrk | curl: idle MB | peak MB | growth MB | curl | slow: idle MB | peak MB | growth MB |"
  echo "|---|---:|---:|---:|---:|---|---:|---:|---:|---|---:|---:|---:|"
  printf '%s\n' "${MEM_ROWS[@]}"
} > "$OUT/archive.md"

echo
cat "$OUT/archive.md"
echo
echo "written to $OUT/archive.md (raw wrk output in $OUT/raw/)"
