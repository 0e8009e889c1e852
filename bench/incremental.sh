#!/usr/bin/env bash
# Incremental update against the full package: an application that serves one release of a
# 20 000-file site installs the next one, which changes 3 % of the files, once from the full
# package and once incrementally, from the stand-in update server over loopback HTTPS.
# Loopback only, bounded in time; every process it starts is stopped on exit.
# See bench/README.md for what it measures and the knobs below.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
PROG=incremental.sh
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

find_app
FILES=${FILES:-20000}                   # files of the site
PERCENT=${PERCENT:-3}                   # of them changed by the new release
PRESET=${PRESET:-6}                     # xz preset of the packages and entry files
ROUNDS=${ROUNDS:-2}                     # rounds of (full, incremental), in turns
SERVER_CPUS=${SERVER_CPUS:-$(top_cpus 0 2)}   # the app: the last two CPUs
STANDIN_CPUS=${STANDIN_CPUS:-$(top_cpus 2 2)} # the stand-in update server: the two below
MAX_SECONDS=${MAX_SECONDS:-600}         # hard limit for the whole run
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}                         # 1 keeps the work directory
OLD=20990101000000                      # the release the app serves
NEW=20991231235959                      # the release it installs

need_tools taskset curl python3 xz
find_update_build
bench_start dazuvurar-incremental

# ------------------------------------------------------------------- releases
SITE=$WORK/site DIST=$WORK/dist
echo "writing a site of $FILES files"
python3 "$HERE/update_site.py" make "$SITE" --files "$FILES"
t0=$EPOCHREALTIME
"$PACK" -version "$OLD" -preset "$PRESET" "$SITE" "$DIST" 2>&1 | tail -1
read -r CHANGED CHANGED_BYTES < <(python3 "$HERE/update_site.py" change "$SITE" --percent "$PERCENT")
echo "changed $CHANGED files ($CHANGED_BYTES bytes)"
"$PACK" -version "$NEW" -previous "$OLD" -preset "$PRESET" "$SITE" "$DIST" 2>&1 | tail -2
PACK_SECONDS=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
read -r SIZE UNPACKED INDEX_SIZE < <(python3 -c 'import json,sys; m=json.load(open(sys.argv[1]))
print(m["size"], m["unpackedSize"], m["incremental"]["indexSize"])' "$DIST/latest.json")
# The same release without its incremental form, for the full installs.
FULL_MANIFEST=$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); del m["incremental"]
print(json.dumps({"latest.json": {"body": json.dumps(m)}}))' "$DIST/latest.json")
xz -dc "$DIST/$OLD.zip.xz" >"$WORK/$OLD.zip"
start_stand_in "$DIST"
echo "stand-in at $BASE_URL (cpus $STANDIN_CPUS); package $SIZE bytes, archive $UNPACKED bytes, index $INDEX_SIZE bytes"

# ------------------------------------------------------------------ the app
APP_N=0 APP_PID='' APP_PORT=''
control() { # operation [curl args...]
  local op=$1
  shift
  curl -s --max-time 300 -X POST -H 'X-Tavrin-Docs: update' -H "Origin: http://127.0.0.1:$APP_PORT" "$@" \
    "http://127.0.0.1:$APP_PORT/__tavrin_docs_update/$op"
}

ROWS=()
declare -A SUM_BYTES=() SUM_SECONDS=() MAX_GROWTH=()
install_once() { # full|incremental round
  local mode=$1 round=$2 cache stream idle peak t_post t_done bytes secs growth latest
  APP_N=$((APP_N + 1))
  cache=$WORK/cache-$APP_N/Tavrin/OfflineDocs/content-v1
  mkdir -p "$cache" "$WORK/home"
  cp "$WORK/$OLD.zip" "$cache/"
  if [[ $mode == full ]]; then
    curl -s -X PUT --data-binary "$FULL_MANIFEST" "$CONTROL_URL/faults" >/dev/null
  else
    curl -s -X DELETE "$CONTROL_URL/faults" >/dev/null
  fi
  APP_PORT=$(free_port)
  HOME=$WORK/home XDG_CACHE_HOME=$WORK/cache-$APP_N SSL_CERT_FILE=$CA taskset -c "$SERVER_CPUS" \
    "$DAZUVURAR_APP" -open=false -port "$APP_PORT" 2>"$WORK/app-$APP_N.log" &
  PIDS+=($!)
  APP_PID=$!
  wait_listening "$APP_PORT"
  latest=$(control check)
  [[ $latest == *"\"current\":\"$OLD\""*"\"latest\":\"$NEW\""* ]] ||
    { echo "$PROG: the check does not offer $NEW to an app serving $OLD: $latest" >&2; KEEP=1; exit 1; }
  curl -s -X DELETE "$CONTROL_URL/requests" >/dev/null
  idle=$(status_kb "$APP_PID" VmRSS)
  reset_peak_pid "$APP_PID"
  stream=$WORK/stream-$APP_N.txt
  t_post=$EPOCHREALTIME
  control "install?version=$NEW" -N -H 'Accept: application/x-ndjson' >"$stream"
  t_done=$EPOCHREALTIME
  peak=$(status_kb "$APP_PID" VmHWM)
  grep -q "\"current\":\"$NEW\",\"latest\":\"$NEW\",\"phase\":\"done\"" "$stream" ||
    { echo "$PROG: the $mode install did not finish: $(tail -1 "$stream") (log: $WORK/app-$APP_N.log)" >&2; KEEP=1; exit 1; }
  ! grep -q '增量更新未完成' "$WORK/app-$APP_N.log" ||
    { echo "$PROG: the incremental install fell back: $(cat "$WORK/app-$APP_N.log")" >&2; KEEP=1; exit 1; }
  # Bytes fetched: the sizes of the files the stand-in served for this install.
  bytes=$(curl -s "$CONTROL_URL/requests" | python3 -c 'import json,os,sys
print(sum(os.path.getsize(os.path.join(sys.argv[1], r["path"].split("/v1/", 1)[1])) for r in json.load(sys.stdin)))' "$DIST")
  if [[ $mode == full ]]; then
    [[ $bytes == "$SIZE" ]] || { echo "$PROG: the full install fetched $bytes bytes, not the package's $SIZE" >&2; exit 1; }
  fi
  secs=$(awk -v a="$t_post" -v b="$t_done" 'BEGIN { printf "%.2f", b - a }')
  growth=$((peak - idle))
  ROWS+=("| $round | $mode | $bytes | $(awk -v a="$bytes" -v b="$SIZE" 'BEGIN { printf "%.2f", 100 * a / b }') | $secs | $(kb_to_mb "$idle") | $(kb_to_mb "$peak") | $(kb_to_mb "$growth") |")
  SUM_BYTES[$mode]=$(( ${SUM_BYTES[$mode]:-0} + bytes ))
  SUM_SECONDS[$mode]=$(awk -v a="${SUM_SECONDS[$mode]:-0}" -v b="$secs" 'BEGIN { print a + b }')
  (( growth > ${MAX_GROWTH[$mode]:-0} )) && MAX_GROWTH[$mode]=$growth
  echo "round $round: $mode install $secs s, $bytes bytes fetched, RSS idle $(kb_to_mb "$idle") MB, peak $(kb_to_mb "$peak") MB"
  stop_pid "$APP_PID"
  rm -rf "$WORK/cache-$APP_N"
}

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
for ((round = 1; round <= ROUNDS; round++)); do
  if ((round % 2)); then install_once full "$round"; install_once incremental "$round"
  else install_once incremental "$round"; install_once full "$round"; fi
done

# --------------------------------------------------------------------- report
mean() { awk -v a="$1" -v n="$ROUNDS" 'BEGIN { printf "%.2f", a / n }'; }
BYTES_PCT=$(awk -v a="${SUM_BYTES[incremental]}" -v b="${SUM_BYTES[full]}" 'BEGIN { printf "%.2f", 100 * a / b }')
TIME_RATIO=$(ratio "${SUM_SECONDS[incremental]}" "${SUM_SECONDS[full]}")
mkdir -p "$OUT"
{
  echo "# dazuvurar: an incremental content update against the full package"
  echo
  echo "$(machine_line "$DAZUVURAR_APP") · app on CPUs $SERVER_CPUS, stand-in on CPUs $STANDIN_CPUS · load average at start $LOAD_AT_START"
  echo
  echo "Site: bench/update_site.py, $FILES files ($(du -sb "$SITE" | cut -f1) bytes); the new release rewrites $CHANGED"
  echo "of them ($PERCENT %, the search index among them; $CHANGED_BYTES bytes). Packed by dazuvurar-pack -preset $PRESET"
  echo "(both releases, the second with -previous, ${PACK_SECONDS}s): package $SIZE bytes, archive $UNPACKED bytes,"
  echo "index $INDEX_SIZE bytes. The app serves the old release from its cache and installs the new one"
  echo "(check, then POST install with the progress stream until its \"done\" line); *full* with the"
  echo "manifest's incremental key removed, *incremental* with it. Bytes: the files the stand-in served"
  echo "for the install. RSS: VmRSS before, VmHWM (restarted just before) after."
  echo
  echo "| round | install | bytes fetched | % of the package | wall s | idle RSS MB | peak RSS MB | growth MB |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${ROWS[@]}"
  echo
  echo "Means over $ROUNDS rounds: full $(mean "${SUM_SECONDS[full]}") s, incremental $(mean "${SUM_SECONDS[incremental]}") s"
  echo "(ratio $TIME_RATIO; goal below 1); incremental bytes $BYTES_PCT % of the full package's (goal at most 5 %);"
  echo "largest growth: full $(kb_to_mb "${MAX_GROWTH[full]:-0}") MB, incremental $(kb_to_mb "${MAX_GROWTH[incremental]:-0}") MB."
} >"$OUT/incremental.md"
echo
cat "$OUT/incremental.md"
echo
echo "written to $OUT/incremental.md"
