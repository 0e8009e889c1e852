#!/usr/bin/env bash
# Full package, entry files and patch side by side: an application that serves one release installs
# the next, from the stand-in update server over loopback HTTPS, on two sites: a real site built by
# mkdocs whose release edits two pages, and a synthetic site of many files whose release rewrites a
# share of them. Each site is installed from the release in the cache and from the built-in site.
# Loopback only, bounded in time; every process it starts is stopped on exit.
# See bench/README.md for what it measures and the knobs below.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
PROG=incremental.sh
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

find_app
SITES=${SITES:-mkdocs synthetic}        # which sites
PAGES=${PAGES:-150}                     # Markdown pages of the mkdocs site
FILES=${FILES:-5000}                    # files of the synthetic site
PERCENT=${PERCENT:-3}                   # of them changed by its new release
PRESET=${PRESET:-6}                     # xz preset of the packages and entry files
PATCH_LEVEL=${PATCH_LEVEL:-19}          # zstd level of the patches
ROUNDS=${ROUNDS:-2}                     # rounds of every install, in turns
SERVER_CPUS=${SERVER_CPUS:-$(top_cpus 0 2)}   # the app: the last two CPUs
STANDIN_CPUS=${STANDIN_CPUS:-$(top_cpus 2 2)} # the stand-in update server: the two below
MAX_SECONDS=${MAX_SECONDS:-900}         # hard limit for the whole run
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}                         # 1 keeps the work directory

need_tools taskset curl python3 xz
[[ " $SITES " != *" mkdocs "* ]] || need_tools mkdocs
find_update_build
BUILTIN=$("$DAZUVURAR_APP" -version)    # the version of the app's built-in site
bench_start dazuvurar-incremental

# ------------------------------------------------------------------- releases
# Per site: the old release (in the cache, and as the built-in site of an app folder of its own)
# and the new one, all in one folder that the stand-in serves. The versions differ per site.
DIST=$WORK/dist
declare -A OLD_OF=() NEW_OF=() DESC_OF=()
old_site() { # kind dir
  case $1 in
    mkdocs) python3 "$HERE/mkdocs_site.py" make "$WORK/mkdocs-src" --pages "$PAGES"
            mkdocs build -q -f "$WORK/mkdocs-src/mkdocs.yml" -d "$2" ;;
    synthetic) python3 "$HERE/update_site.py" make "$2" --files "$FILES" ;;
  esac
}
new_site() { # kind old-dir new-dir
  case $1 in
    mkdocs) python3 "$HERE/mkdocs_site.py" edit "$WORK/mkdocs-src" "${NEW_OF[$1]}"
            mkdocs build -q -f "$WORK/mkdocs-src/mkdocs.yml" -d "$3"
            DESC_OF[$1]="mkdocs $(mkdocs --version | awk '{print $3}') (Debian's), bench/mkdocs_site.py with $PAGES pages; the release edits two pages" ;;
    synthetic) cp -a "$2" "$3"
               read -r changed bytes < <(python3 "$HERE/update_site.py" change "$3" --percent "$PERCENT")
               DESC_OF[$1]="bench/update_site.py, $FILES files; the release rewrites $changed of them ($PERCENT %, $bytes bytes)" ;;
  esac
}
n=0
for kind in $SITES; do
  n=$((n + 1))
  OLD_OF[$kind]=2099010${n}000000 NEW_OF[$kind]=2099122${n}235959
  echo "$kind: writing the old site"
  old_site "$kind" "$WORK/$kind-old"
  # The folder is shared: a later site's old release is below the release the one before announced.
  "$PACK" -version "${OLD_OF[$kind]}" -preset "$PRESET" -allow-no-updates -allow-future -allow-older \
    "$WORK/$kind-old" "$DIST" 2>&1 | tail -1
  # An application folder whose built-in site is the old site, with the index the build installs.
  app=$WORK/$kind-app/Contents
  mkdir -p "$app/MacOS" "$app/Resources"
  cp "$DAZUVURAR_APP" "$app/MacOS/dazuvurar"
  cp -a "$WORK/$kind-old" "$app/Resources/site"
  "$PACK" -version "$BUILTIN" -describe "$app/Resources/site.index.json" "$app/Resources/site"
  new_site "$kind" "$WORK/$kind-old" "$WORK/$kind-new"
  t0=$EPOCHREALTIME
  "$PACK" -version "${NEW_OF[$kind]}" -previous "${OLD_OF[$kind]}" -builtin "$app/Resources/site" \
    -builtin-version "$BUILTIN" -preset "$PRESET" -patch-level "$PATCH_LEVEL" -allow-no-updates -allow-future \
    "$WORK/$kind-new" "$DIST" 2>&1 | tail -4
  echo "$kind: packed the new release in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
  cp "$DIST/latest.json" "$WORK/$kind-latest.json"
  xz -dc "$DIST/${OLD_OF[$kind]}.zip.xz" >"$WORK/$kind-old.zip"
done
start_stand_in "$DIST"
echo "stand-in at $BASE_URL (cpus $STANDIN_CPUS)"

# The manifest of one install: "full" without the incremental key and the patches, "entries"
# without the patches, "patch" whole.
manifest_fault() { # kind mode
  python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); mode=sys.argv[2]
for k in {"full": ("incremental", "patches", "archiveSha256"), "entries": ("patches", "archiveSha256"), "patch": ()}[mode]:
    m.pop(k, None)
print(json.dumps({"latest.json": {"body": json.dumps(m)}}))' "$WORK/$1-latest.json" "$2"
}
field() { python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$@"; }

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
install_once() { # kind start mode round
  local kind=$1 start=$2 mode=$3 round=$4 cache stream idle peak t_post t_done bytes secs growth reply
  local old=${OLD_OF[$kind]} new=${NEW_OF[$kind]} size binary served
  size=$(field "$WORK/$kind-latest.json" 'm["size"]')
  APP_N=$((APP_N + 1))
  cache=$WORK/cache-$APP_N/Tavrin/OfflineDocs/content-v1
  mkdir -p "$cache" "$WORK/home-$APP_N"   # a home of its own: the installed release is remembered there
  served=$BUILTIN binary=$WORK/$kind-app/Contents/MacOS/dazuvurar
  if [[ $start == cached ]]; then cp "$WORK/$kind-old.zip" "$cache/$old.zip"; served=$old; fi
  curl -s -X PUT --data-binary "$(manifest_fault "$kind" "$mode")" "$CONTROL_URL/faults" >/dev/null
  APP_PORT=$(free_port)
  HOME=$WORK/home-$APP_N XDG_CONFIG_HOME= XDG_CACHE_HOME=$WORK/cache-$APP_N SSL_CERT_FILE=$CA taskset -c "$SERVER_CPUS" \
    "$binary" -open=false -port "$APP_PORT" 2>"$WORK/app-$APP_N.log" &
  PIDS+=($!)
  APP_PID=$!
  wait_listening "$APP_PORT"
  reply=$(control check)
  [[ $reply == *"\"current\":\"$served\""*"\"latest\":\"$new\""* ]] ||
    { echo "$PROG: the check does not offer $new to an app serving $served: $reply" >&2; KEEP=1; exit 1; }
  curl -s -X DELETE "$CONTROL_URL/requests" >/dev/null
  idle=$(status_kb "$APP_PID" VmRSS)
  reset_peak_pid "$APP_PID"
  stream=$WORK/stream-$APP_N.txt
  t_post=$EPOCHREALTIME
  control "install?version=$new" -N -H 'Accept: application/x-ndjson' >"$stream"
  t_done=$EPOCHREALTIME
  peak=$(status_kb "$APP_PID" VmHWM)
  grep -q "\"current\":\"$new\",.*\"phase\":\"done\"" "$stream" ||
    { echo "$PROG: the $mode install did not finish: $(tail -1 "$stream") (log: $WORK/app-$APP_N.log)" >&2; KEEP=1; exit 1; }
  ! grep -q '更新未完成' "$WORK/app-$APP_N.log" ||
    { echo "$PROG: the $mode install fell back: $(cat "$WORK/app-$APP_N.log")" >&2; KEEP=1; exit 1; }
  # Bytes fetched: the sizes of the files the stand-in served for this install.
  bytes=$(curl -s "$CONTROL_URL/requests" | python3 -c 'import json,os,sys
print(sum(os.path.getsize(os.path.join(sys.argv[1], r["path"].split("/v1/", 1)[1])) for r in json.load(sys.stdin)))' "$DIST")
  if [[ $mode == full && $bytes != "$size" ]]; then
    echo "$PROG: the full install fetched $bytes bytes, not the package's $size" >&2; exit 1
  fi
  if [[ $mode == patch && $reply != *"\"download\":$bytes,"* ]]; then
    echo "$PROG: the patch install fetched $bytes bytes, not what the check announced: $reply" >&2; exit 1
  fi
  secs=$(awk -v a="$t_post" -v b="$t_done" 'BEGIN { printf "%.2f", b - a }')
  growth=$((peak - idle))
  ROWS+=("| $kind | $start | $round | $mode | $bytes | $(awk -v a="$bytes" -v b="$size" 'BEGIN { printf "%.2f", 100 * a / b }') | $secs | $(kb_to_mb "$idle") | $(kb_to_mb "$peak") | $(kb_to_mb "$growth") |")
  local key="$kind $start $mode"
  SUM_BYTES[$key]=$(( ${SUM_BYTES[$key]:-0} + bytes ))
  SUM_SECONDS[$key]=$(awk -v a="${SUM_SECONDS[$key]:-0}" -v b="$secs" 'BEGIN { print a + b }')
  (( growth > ${MAX_GROWTH[$key]:-0} )) && MAX_GROWTH[$key]=$growth
  echo "$kind from $start, round $round: $mode install $secs s, $bytes bytes fetched, RSS idle $(kb_to_mb "$idle") MB, peak $(kb_to_mb "$peak") MB"
  stop_pid "$APP_PID"
  rm -rf "$WORK/cache-$APP_N"
}

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
for kind in $SITES; do
  for start in cached builtin; do
    # Entry files need an archive in the cache to take the unchanged entries from.
    modes=(full entries patch)
    [[ $start == cached ]] || modes=(full patch)
    for ((round = 1; round <= ROUNDS; round++)); do
      if ((round % 2)); then order=("${modes[@]}"); else order=(); for ((i = ${#modes[@]} - 1; i >= 0; i--)); do order+=("${modes[i]}"); done; fi
      for mode in "${order[@]}"; do install_once "$kind" "$start" "$mode" "$round"; done
    done
  done
done

# --------------------------------------------------------------------- report
mean() { awk -v a="$1" -v n="$ROUNDS" 'BEGIN { printf "%.2f", a / n }'; }
mkdir -p "$OUT"
{
  echo "# dazuvurar: full package, entry files and patch"
  echo
  echo "$(machine_line "$DAZUVURAR_APP") · app on CPUs $SERVER_CPUS, stand-in on CPUs $STANDIN_CPUS · load average at start $LOAD_AT_START"
  echo
  for kind in $SITES; do
    echo "- $kind: ${DESC_OF[$kind]}; package $(field "$WORK/$kind-latest.json" 'm["size"]') bytes, archive $(field "$WORK/$kind-latest.json" 'm["unpackedSize"]') bytes."
  done
  echo
  echo "Packed by dazuvurar-pack -preset $PRESET -patch-level $PATCH_LEVEL. The app serves the old release from"
  echo "its cache (*cached*) or has it as its built-in site (*builtin*: an app folder of its own with the"
  echo "packer's index beside the site) and installs the new one (check, then POST install with the"
  echo "progress stream until its \"done\" line); *full* with the manifest's incremental key and patches"
  echo "removed, *entries* with the patches removed, *patch* with the whole manifest. Bytes: the files the"
  echo "stand-in served for the install. RSS: VmRSS before, VmHWM (restarted just before) after."
  echo
  echo "| site | from | round | install | bytes fetched | % of the package | wall s | idle RSS MB | peak RSS MB | growth MB |"
  echo "|---|---|---:|---|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${ROWS[@]}"
  echo
  echo "Means over $ROUNDS rounds (bytes as % of the full package, wall time against the full install's):"
  echo
  for kind in $SITES; do
    for start in cached builtin; do
      for mode in entries patch; do
        key="$kind $start $mode" full="$kind $start full"
        [[ -n ${SUM_BYTES[$key]:-} ]] || continue
        echo "- $kind from $start, $mode: $(awk -v a="${SUM_BYTES[$key]}" -v b="${SUM_BYTES[$full]}" 'BEGIN { printf "%.2f", 100 * a / b }') % of the bytes," \
             "$(mean "${SUM_SECONDS[$key]}") s against $(mean "${SUM_SECONDS[$full]}") s (ratio $(ratio "${SUM_SECONDS[$key]}" "${SUM_SECONDS[$full]}"))," \
             "largest growth $(kb_to_mb "${MAX_GROWTH[$key]:-0}") MB (full $(kb_to_mb "${MAX_GROWTH[$full]:-0}") MB)"
      done
    done
  done
  echo
  echo "Goal: a two-page edit of the mkdocs site downloads at most 2 % of the full package as a patch,"
  echo "from the cached release and from the built-in site. A patch install's peak memory grows by at"
  echo "most 32 MB for a 200 MB archive (FILES=20000 gives the synthetic site one)."
} >"$OUT/incremental.md"
echo
cat "$OUT/incremental.md"
echo
echo "written to $OUT/incremental.md"
