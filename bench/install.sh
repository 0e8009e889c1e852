#!/usr/bin/env bash
# Content update install: the application build installs a package of about 200 MB (unpacked)
# from the stand-in update server over loopback HTTPS, next to curl, sha256sum, xz and sync
# doing the same work, and with wrk measuring the site while the install runs.
# Loopback only, bounded in time; every process it starts is stopped on exit.
# See bench/README.md for what it measures and the knobs below.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
PROG=install.sh
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

find_app
PAYLOAD_MB=${PAYLOAD_MB:-192}           # MiB of payload files added to the example site
PRESET=${PRESET:-6}                     # xz preset of the package
ROUNDS=${ROUNDS:-2}                     # rounds of (tools, install alone, install under load)
IDLE_SECONDS=${IDLE_SECONDS:-5}         # the idle throughput run
THREADS=${THREADS:-4}                   # wrk threads
CONNS=${CONNS:-64}                      # wrk connections
PAGE=${PAGE:-/guide/install}            # the small page wrk fetches (in the built-in site and the package)
SERVER_CPUS=${SERVER_CPUS:-$(top_cpus 0 2)}   # the app, and the tools when they do its work: the last two CPUs
WRK_CPUS=${WRK_CPUS:-$(top_cpus 2 4)}         # wrk: the four below
STANDIN_CPUS=${STANDIN_CPUS:-$(top_cpus 6 2)} # the stand-in update server: the two below those
MAX_SECONDS=${MAX_SECONDS:-240}         # hard limit for the whole run
PERF=${PERF:-0}                         # 1: perf record of the first install alone, to OUT/install-perf.txt
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}                         # 1 keeps the work directory (package, logs)
VERSION=20991231235959                  # newer than the built-in content

need_tools wrk taskset curl python3 xz sha256sum sync
[[ $PERF != 1 ]] || need_tools perf
find_update_build

bench_start dazuvurar-install

# ------------------------------------------------------------------- package
PKG=$WORK/package DIST=$WORK/dist
echo "writing the package folder: the example site and $PAYLOAD_MB MiB of payload"
cp -r "$REPO/examples/site" "$PKG"
python3 - "$PKG/payload" "$PAYLOAD_MB" <<'EOF'
# Files of 1 MiB pieces, two of three random words (xz shrinks them to about a fifth, with
# real work), the third random bytes (no gain); no piece repeats, so the dictionary finds
# only what the words give.
import os, random, sys
folder, total = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
rng = random.Random(20991231)
words = ("job run schedule retry lock state config reload backup report worker queue timeout "
         "interval cron status log follow service machine deploy agent host history export "
         "import token secret policy window trigger output exit").split()
table = [(rng.choice(words) + rng.choice(["", "s", "ed", "ing"]) +
          rng.choice([" ", " ", " ", ", ", ". ", "\n"])).encode() for _ in range(256)]
piece, per_file = 1 << 20, 32
for i in range((total + per_file - 1) // per_file):
    with open(os.path.join(folder, f"part-{i:02d}.bin"), "wb") as f:
        for k in range(min(per_file, total - i * per_file)):
            if k % 3 == 2:
                f.write(rng.randbytes(piece))
            else:
                text = bytearray()
                while len(text) < piece:
                    text += b"".join(table[b] for b in rng.randbytes(65536))
                f.write(text[:piece])
EOF
echo "packing with $PACK (preset $PRESET)"
t0=$EPOCHREALTIME
"$PACK" -version "$VERSION" -preset "$PRESET" -allow-future "$PKG" "$DIST" 2>&1 | tail -1
PACK_SECONDS=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
PACKAGE=$DIST/$VERSION.zip.xz
read -r SIZE UNPACKED SHA < <(python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); print(m["size"], m["unpackedSize"], m["sha256"])' "$DIST/latest.json")
XZ_LIST=$(xz -lvv "$PACKAGE")
DICT=$(grep -oE 'dict=[0-9]+[KMG]iB' <<<"$XZ_LIST" | sort -u | sed 's/dict=//' | paste -sd/)
MEMNEED=$(sed -n 's/^ *Memory needed: *//p' <<<"$XZ_LIST" | head -1)
DICT_KB=$(grep -oE 'dict=[0-9]+[KMG]iB' <<<"$XZ_LIST" | sed 's/dict=//' | awk '
  { n = $0 + 0; if ($0 ~ /KiB/) k = n; else if ($0 ~ /MiB/) k = n * 1024; else k = n * 1048576; if (k > m) m = k }
  END { print m + 0 }')
GOAL_KB=$((DICT_KB + 16 * 1024))
echo "package $SIZE bytes, unpacked $UNPACKED bytes, xz dictionary $DICT, memory to decompress $MEMNEED"

# ------------------------------------------------------------------- stand-in
start_stand_in "$DIST"
echo "stand-in at $BASE_URL (cpus $STANDIN_CPUS)"

# --------------------------------------------------------------- the tools
TOOLS_ROWS=()
tools_run() { # round
  local d=$WORK/tools t0 t1 t2 t3 t4 sum
  rm -rf "$d" && mkdir -p "$d"
  t0=$EPOCHREALTIME
  taskset -c "$SERVER_CPUS" curl -s --fail --cacert "$CA" -o "$d/download.xz" "$BASE_URL$VERSION.zip.xz"
  t1=$EPOCHREALTIME
  sum=$(taskset -c "$SERVER_CPUS" sha256sum "$d/download.xz" | cut -d' ' -f1)
  t2=$EPOCHREALTIME
  taskset -c "$SERVER_CPUS" xz -dc "$d/download.xz" >"$d/content.zip"
  t3=$EPOCHREALTIME
  sync "$d/content.zip"
  t4=$EPOCHREALTIME
  [[ $sum == "$SHA" && $(stat -c %s "$d/content.zip") == "$UNPACKED" ]] ||
    { echo "$PROG: the tools did not get the package right" >&2; exit 1; }
  TOOLS_TOTAL=$(awk -v a="$t0" -v b="$t4" 'BEGIN { printf "%.2f", b - a }')
  TOOLS_ROWS[$1]=$(awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v e="$t4" \
    'BEGIN { printf "%.2f | %.2f | %.2f | %.2f | **%.2f**", b - a, c - b, d - c, e - d, e - a }')
  echo "round $1: tools $TOOLS_TOTAL s (curl | sha256sum | xz -dc | sync | total: ${TOOLS_ROWS[$1]//\*/})"
  rm -rf "$d"
}

# ------------------------------------------------------------------ the app
APP_PID='' APP_PORT='' APP_N=0
start_app() {
  APP_N=$((APP_N + 1))
  local cache=$WORK/cache-$APP_N
  APP_PORT=$(free_port)
  # A home of its own: the installed release is remembered there, beside the language file.
  mkdir -p "$WORK/home-$APP_N"
  HOME=$WORK/home-$APP_N XDG_CONFIG_HOME= XDG_CACHE_HOME=$cache SSL_CERT_FILE=$CA taskset -c "$SERVER_CPUS" \
    "$DAZUVURAR_APP" -open=false -port "$APP_PORT" 2>"$WORK/app-$APP_N.log" &
  PIDS+=($!)
  APP_PID=$!
  wait_listening "$APP_PORT"
  for _ in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:$APP_PORT$PAGE"; done
}

control() { # operation [curl args...]: POST to the control endpoint
  local op=$1
  shift
  curl -s --max-time 120 -X POST -H 'X-Tavrin-Docs: update' -H "Origin: http://127.0.0.1:$APP_PORT" "$@" \
    "http://127.0.0.1:$APP_PORT/__tavrin_docs_update/$op"
}

# Check, then install with the progress stream; sets T_POST, T_APPLYING, T_DONE (the times the
# request left and the "applying" and "done" lines arrived). Fails unless the new version is served.
install_now() {
  local stream=$WORK/stream-$APP_N.txt latest
  latest=$(control check | sed -n 's/.*"latest":"\([0-9]*\)".*/\1/p')
  [[ $latest == "$VERSION" ]] || { echo "$PROG: the check does not offer $VERSION (log: $WORK/app-$APP_N.log)" >&2; KEEP=1; exit 1; }
  install_stream "$stream"
  T_APPLYING=$(awk '/"phase":"applying"/ {print $1; exit}' "$stream")
  T_DONE=$(awk '/"phase":"done"/ {print $1; exit}' "$stream")
  [[ -n $T_DONE && -n $T_APPLYING ]] && grep -q "\"current\":\"$VERSION\"" "$stream" ||
    { echo "$PROG: the install did not finish: $(tail -1 "$stream") (log: $WORK/app-$APP_N.log)" >&2; KEEP=1; exit 1; }
  [[ $(curl -sI "http://127.0.0.1:$APP_PORT$PAGE" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p') == "\"docs-$VERSION\"" ]] ||
    { echo "$PROG: the installed version is not served" >&2; exit 1; }
}
install_stream() { # file: the stream's lines, each after the time it arrived
  local line
  T_POST=$EPOCHREALTIME
  while IFS= read -r line; do
    echo "$EPOCHREALTIME $line"
  done < <(control "install?version=$VERSION" -N -H 'Accept: application/x-ndjson') >"$1"
}
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# CPU seconds the process has used, user and system, from /proc/PID/stat: "user sys".
cpu_seconds() { # pid
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f %.2f\n", $12 / hz, $13 / hz }' "/proc/$1/stat"
}

INSTALL_ROWS=() MEM_ROWS=() LOAD_ROWS=() CPU_ROWS=()
install_alone() { # round
  local idle peak cpu0 cpu1 perf_pid=''
  start_app
  idle=$(status_kb "$APP_PID" VmRSS)
  reset_peak_pid "$APP_PID"
  cpu0=$(cpu_seconds "$APP_PID")
  if [[ $PERF == 1 && $1 == 1 ]]; then
    perf record -q -F 999 -e cpu-clock -p "$APP_PID" -o "$WORK/perf.data" 2>"$WORK/perf.log" &
    perf_pid=$!
    sleep 0.5
  fi
  install_now
  cpu1=$(cpu_seconds "$APP_PID")
  if [[ -n $perf_pid ]]; then
    kill -TERM "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    { perf report -q -i "$WORK/perf.data" --sort dso 2>/dev/null
      echo
      perf report -q -i "$WORK/perf.data" --sort dso,symbol --percent-limit 1 2>/dev/null; } | sed 's/ *$//' >"$OUT/install-perf.txt" || true
  fi
  peak=$(status_kb "$APP_PID" VmHWM)
  local dl apply total user sys
  dl=$(secs "$T_POST" "$T_APPLYING") apply=$(secs "$T_APPLYING" "$T_DONE") total=$(secs "$T_POST" "$T_DONE")
  read -r user sys < <(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.2f %.2f\n", y[1] - x[1], y[2] - x[2] }')
  INSTALL_ROWS[$1]="$dl | $apply | **$total** | $(ratio "$total" "$TOOLS_TOTAL")"
  # With the app's two CPUs saturated, an install of this CPU time that takes at most 1.5 times its
  # time alone leaves the site at most 1 - cpu / (2 CPUs x 1.5 x alone) of its rate.
  CPU_ROWS+=("| $1 | $user | $sys | $(awk -v u="$user" -v s="$sys" -v t="$total" 'BEGIN { printf "%.2f | %.2f", (u + s) / t, 1 - (u + s) / (3 * t) }') |")
  MEM_ROWS+=("| $1 | alone | $(kb_to_mb "$idle") | $(kb_to_mb "$peak") | **$(kb_to_mb $((peak - idle)))** | $(kb_to_mb "$GOAL_KB") | $( ((peak - idle <= GOAL_KB)) && echo yes || echo no) |")
  echo "round $1: install $total s (download $dl s, then $apply s to done), RSS idle $(kb_to_mb "$idle") MB, peak $(kb_to_mb "$peak") MB"
  stop_pid "$APP_PID"
}

# The machine's own noise can move a run by more than the install does, so the idle figure is the
# mean of two runs that bracket the install: one on this instance just before it, one on a fresh
# instance (same built-in site, empty cache) just after it.
idle_run() { # file
  local url="http://127.0.0.1:$APP_PORT$PAGE"
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNS" -d1s --timeout 5s "$url" >/dev/null 2>&1 || true
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"${IDLE_SECONDS}s" --timeout 5s --latency "$url" >"$1" 2>&1 || true
}

install_loaded() { # round
  local before=$WORK/wrk-before.txt busy=$WORK/wrk-busy.txt after=$WORK/wrk-after.txt wrk_pid idle peak
  start_app
  idle_run "$before"
  idle=$(status_kb "$APP_PID" VmRSS)
  reset_peak_pid "$APP_PID"
  # wrk runs from just before the install request until its "done" line, then stops (SIGINT makes
  # it print its figures for the time it ran).
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNS" -d120s --timeout 5s --latency \
    "http://127.0.0.1:$APP_PORT$PAGE" >"$busy" 2>&1 &
  wrk_pid=$!
  PIDS+=($wrk_pid)
  install_now
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" 2>/dev/null || true
  forget_pid "$wrk_pid"
  peak=$(status_kb "$APP_PID" VmHWM)
  stop_pid "$APP_PID"
  start_app
  idle_run "$after"
  stop_pid "$APP_PID"
  local rb ra rd mean pb pd f
  rb=$(wrk_rps "$before") ra=$(wrk_rps "$after") rd=$(wrk_rps "$busy") pb=$(wrk_p99 "$before") pd=$(wrk_p99 "$busy")
  mean=$(awk -v a="$rb" -v b="$ra" 'BEGIN { printf "%.0f", (a + b) / 2 }')
  for f in before busy after; do cp "$WORK/wrk-$f.txt" "$OUT/raw/install-$f-$1.txt"; done
  f="$(wrk_errors "$before")/$(wrk_errors "$busy")/$(wrk_errors "$after")"
  LOAD_ROWS+=("| $1 | $rb | $ra | $rd | **$(ratio "$rd" "$mean")** | $pb | $pd | $(secs "$T_POST" "$T_DONE") | $f |")
  MEM_ROWS+=("| $1 | under wrk | $(kb_to_mb "$idle") | $(kb_to_mb "$peak") | **$(kb_to_mb $((peak - idle)))** | $(kb_to_mb "$GOAL_KB") | $( ((peak - idle <= GOAL_KB)) && echo yes || echo no) |")
  echo "round $1: site idle $rb and $ra req/s (before, after), during the install $rd req/s (p99 $pb ms idle," \
       "$pd ms during), install $(secs "$T_POST" "$T_DONE") s, RSS idle $(kb_to_mb "$idle") MB, peak $(kb_to_mb "$peak") MB"
}

mkdir -p "$OUT/raw"
LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
for ((round = 1; round <= ROUNDS; round++)); do
  tools_run "$round"
  install_alone "$round"
  install_loaded "$round"
done

# --------------------------------------------------------------------- report
{
  echo "# dazuvurar: installing a content update"
  echo
  echo "$(machine_line "$DAZUVURAR_APP") · app and tools on CPUs $SERVER_CPUS, wrk on CPUs $WRK_CPUS, stand-in on CPUs $STANDIN_CPUS" \
       "· load average at start $LOAD_AT_START"
  echo
  echo "Package: the example site plus $PAYLOAD_MB MiB of payload (two thirds random words, one third random"
  echo "bytes), packed by dazuvurar-pack -preset $PRESET in ${PACK_SECONDS}s: $SIZE bytes, unpacking to $UNPACKED bytes."
  echo "xz dictionary $DICT; xz -lvv: $MEMNEED needed to decompress. $(xz --version | head -1)."
  echo "Served by tests/browser/stand_in.py at $BASE_URL (HTTPS, loopback)."
  echo
  echo "## Wall time: the app's install against the same work done by tools"
  echo
  echo "Tools: curl -o, sha256sum, xz -dc >, sync (of the unpacked file), one after the other. App: from"
  echo "sending POST install (after a check) to the \"done\" line of the progress stream; *download* up to"
  echo "the \"applying\" line, *rest* the digest check, xz decompression, flush, archive check, rename and"
  echo "activation. Ratio app / tools: below 1 is faster. No other load on the app."
  echo
  echo "| round | curl s | sha256sum s | xz -dc s | sync s | tools total s | app download s | app rest s | app total s | ratio |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for ((round = 1; round <= ROUNDS; round++)); do echo "| $round | ${TOOLS_ROWS[$round]} | ${INSTALL_ROWS[$round]} |"; done
  echo
  echo "## Where the install's time goes"
  echo
  echo "CPU seconds the app used during the install alone (from /proc/PID/stat), its share of the install's"
  echo "wall time, and the most of its idle rate the site can keep while an install of this CPU time runs"
  echo "beside it on two saturated CPUs and takes at most 1.5 times its time alone: 1 - cpu / (3 x wall)."
  [[ $PERF == 1 ]] && echo "Where the user time goes: $OUT/install-perf.txt (perf record, cpu-clock)."
  echo
  echo "| round | user s | system s | CPU / wall | site's best ratio at 1.5x |"
  echo "|---|---:|---:|---:|---:|"
  printf '%s\n' "${CPU_ROWS[@]}"
  echo
  echo "## Memory during the install"
  echo
  echo "Idle: VmRSS of a fresh app after a few requests; peak: VmHWM (restarted just before) at the end of"
  echo "the install. Goal: growth at most the dictionary ($DICT) plus 16 MB."
  echo
  echo "| round | load | idle RSS MB | peak RSS MB | growth MB | goal MB | met |"
  echo "|---|---|---:|---:|---:|---:|---|"
  printf '%s\n' "${MEM_ROWS[@]}"
  echo
  echo "## The site while the install runs"
  echo
  echo "wrk -t$THREADS -c$CONNS on GET $PAGE: *during* from just before the install request until its \"done\""
  echo "line; *idle* for ${IDLE_SECONDS}s on the same instance just before, and on a fresh one (same site, no"
  echo "install) just after. Ratio: during / mean of the two idle runs; goal at least 0.90. Install s is the"
  echo "install's wall time under this load (compare with the table above)."
  echo
  echo "| round | idle before req/s | idle after req/s | during req/s | ratio | idle p99 ms | during p99 ms | install s | errors before/during/after |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${LOAD_ROWS[@]}"
} > "$OUT/install.md"

echo
cat "$OUT/install.md"
echo
echo "written to $OUT/install.md (raw wrk output in $OUT/raw/)"
