#!/usr/bin/env bash
# Load benchmark: dazuvurar against nginx serving the same generated docs site.
# Loopback only, bounded in time; every process it starts is stopped on exit.
# See bench/README.md for what it measures and the knobs below.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)

if [[ -z ${DAZUVURAR:-} ]]; then       # the program, or the first build of it found
  for DAZUVURAR in "$REPO"/build-bench/dazuvurar "$REPO"/build-bench/cmd/dazuvurar/dazuvurar \
                   "$REPO"/build/dazuvurar; do
    [[ -x $DAZUVURAR ]] && break
  done
fi
SERVERS=${SERVERS:-"nginx dazuvurar"}   # which servers to measure
ROUNDS=${ROUNDS:-2}                     # every scenario is measured this many times per server
DURATION=${DURATION:-4}                 # seconds per measured run
WARMUP=${WARMUP:-1}                     # seconds of unmeasured load before each run
THREADS=${THREADS:-4}                   # wrk threads, all scenarios
CONNS=${CONNS:-64}                      # wrk connections, all scenarios but the large file
LARGE_CONNS=${LARGE_CONNS:-4}           # wrk connections for the 50 MB file
LARGE_MB=${LARGE_MB:-50}
SERVER_CPUS=${SERVER_CPUS:-14,15}       # both servers are pinned here
WRK_CPUS=${WRK_CPUS:-10-13}             # the load generator runs here
NGINX_WORKERS=${NGINX_WORKERS:-2}
MAX_SECONDS=${MAX_SECONDS:-240}         # hard limit for the whole run
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}                         # 1 keeps the work directory (site, configs, logs)

for tool in nginx wrk taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is required" >&2; exit 1; }
done
if [[ " $SERVERS " == *" dazuvurar "* && ! -x $DAZUVURAR ]]; then
  echo "run.sh: no dazuvurar binary at $DAZUVURAR (set DAZUVURAR=..., or SERVERS=nginx)" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/dazuvurar-bench.XXXXXX)
chmod 755 "$WORK"          # nginx workers run as an unprivileged user when started by root
PIDS=()                     # every long-lived process started here

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ $KEEP == 1 ]]; then echo "work directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Watchdog: the whole run never outlives MAX_SECONDS.
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep "$MAX_SECONDS" & nap=$!
  wait "$nap"
  echo "run.sh: time limit of ${MAX_SECONDS}s reached" >&2
  kill -TERM $$
) &
PIDS+=($!)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() { # port
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "run.sh: nothing answers on port $1" >&2
  return 1
}

# ---------------------------------------------------------------- the site
SITE=$WORK/site
echo "generating the site in $SITE"
python3 "$HERE/gensite.py" "$SITE" --large-mb "$LARGE_MB"
chmod -R a+rX "$SITE"
python3 "$HERE/check-links.py" "$SITE" >/dev/null || { echo "run.sh: the generated site has broken links" >&2; exit 1; }
cat "$SITE"/pdf/* >/dev/null   # both servers start with the large file in the page cache

# ----------------------------------------------------------------- servers
declare -A PORT MAINPID

start_nginx() {
  local p prefix=$WORK/nginx
  p=$(free_port)
  mkdir -p "$prefix/tmp"
  sed -e "s#@PREFIX@#$prefix#g" -e "s#@SITE@#$SITE#g" -e "s#@PORT@#$p#g" \
      -e "s#@WORKERS@#$NGINX_WORKERS#g" "$HERE/nginx.conf.in" > "$prefix/nginx.conf"
  taskset -c "$SERVER_CPUS" nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" \
    2>>"$prefix/error.log" &
  PIDS+=($!)
  PORT[nginx]=$p MAINPID[nginx]=$!
  wait_listening "$p"
}

start_dazuvurar() {
  local p
  p=$(free_port)
  taskset -c "$SERVER_CPUS" "$DAZUVURAR" -dir "$SITE" -open=false -port "$p" 2>"$WORK/dazuvurar.log" &
  PIDS+=($!)
  PORT[dazuvurar]=$p MAINPID[dazuvurar]=$!
  wait_listening "$p"
}

# The server's processes: the main one and its children (nginx workers).
server_pids() { # server
  local main=${MAINPID[$1]}
  echo "$main"
  cat "/proc/$main/task/"*/children 2>/dev/null | tr ' ' '\n' | sed '/^$/d' || true
}

reset_peak() { # server; the kernel restarts VmHWM from the current RSS
  local pid
  for pid in $(server_pids "$1"); do echo 5 > "/proc/$pid/clear_refs" 2>/dev/null || true; done
}

peak_rss_mb() { # server: sum of VmHWM over its processes
  local pid kb=0 v
  for pid in $(server_pids "$1"); do
    v=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    kb=$((kb + ${v:-0}))
  done
  awk -v kb="$kb" 'BEGIN { printf "%.1f", kb / 1024 }'
}

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
for s in $SERVERS; do "start_$s"; echo "$s listening on 127.0.0.1:${PORT[$s]} (pid ${MAINPID[$s]}, cpus $SERVER_CPUS)"; done

# --------------------------------------------------------------- scenarios
# name | path | connections | extra header (empty for none)
first=${SERVERS%% *}
LASTMOD=$(curl -sI "http://127.0.0.1:${PORT[$first]}/guide/page-12" | tr -d '\r' | sed -n 's/^[Ll]ast-[Mm]odified: //p')
[[ -n $LASTMOD ]] || { echo "run.sh: no Last-Modified from $first" >&2; exit 1; }
SCENARIOS=(
  "small page|/guide/page-12|$CONNS|"
  "nested asset|/zh/guide/assets/app.css|$CONNS|"
  "fallback|/no/such/page|$CONNS|"
  "304 revalidation|/guide/page-12|$CONNS|If-Modified-Since: $LASTMOD"
  "large file (${LARGE_MB} MB)|/pdf/tavrin-handbook.pdf|$LARGE_CONNS|"
  "connection churn|/guide/page-12|$CONNS|Connection: close"
)

mkdir -p "$OUT/raw"
declare -A RPS P99 RSS ERR CHECK

to_ms() { # wrk latency such as 812.00us, 2.31ms, 1.02s, 1.50m
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.2f", n }'
}

slug() { tr -c 'a-z0-9\n' '-' <<<"${1,,}" | sed 's/--*/-/g; s/-$//'; }

# Each round measures every scenario on every server, the servers taking turns in
# the other order in the next round. A server's figures for a scenario come from its
# round with the most requests/s (interference from other work on the machine only
# ever slows a run down); its peak RSS is the highest of all rounds, its errors the sum.
order=($SERVERS)
for ((round = 1; round <= ROUNDS; round++)); do
  echo "round $round of $ROUNDS"
  for sc in "${SCENARIOS[@]}"; do
    IFS='|' read -r name path conns header <<<"$sc"
    hdr=()
    [[ -n $header ]] && hdr=(-H "$header")
    for s in "${order[@]}"; do
      url="http://127.0.0.1:${PORT[$s]}$path"
      # What one request gets, so that both servers are seen doing the same work.
      CHECK[$name,$s]=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "${hdr[@]}" "$url" || true)
      taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$conns" -d"${WARMUP}s" --timeout 5s "${hdr[@]}" "$url" >/dev/null || true
      reset_peak "$s"
      raw=$WORK/wrk.txt
      taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" --timeout 5s --latency "${hdr[@]}" "$url" >"$raw" 2>&1 || true
      if ! kill -0 "${MAINPID[$s]}" 2>/dev/null; then
        echo "run.sh: $s is no longer running (during: $name); its log is in $WORK" >&2
        KEEP=1
        exit 1
      fi
      rss=$(peak_rss_mb "$s")
      rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$raw")
      p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$raw")")
      err=$(awk '/Non-2xx or 3xx/ {e += $NF} /Socket errors/ {gsub(/,/, ""); e += $4 + $6 + $8 + $10} END {print e + 0}' "$raw")
      printf '%-22s %-10s %10s req/s  p99 %8s ms  peak RSS %7s MB  errors %s  (one request: %s)\n' \
        "$name" "$s" "${rps:-?}" "$p99" "$rss" "$err" "${CHECK[$name,$s]}"
      if [[ -n $rps ]] && (( rps > ${RPS[$name,$s]:-0} )); then
        RPS[$name,$s]=$rps P99[$name,$s]=$p99
        cp "$raw" "$OUT/raw/$(slug "$name")-$s.txt"
      fi
      RSS[$name,$s]=$(awk -v a="$rss" -v b="${RSS[$name,$s]:-0}" 'BEGIN { print (a + 0 > b + 0) ? a : b }')
      ERR[$name,$s]=$(( ${ERR[$name,$s]:-0} + err ))
    done
  done
  order=($(printf '%s\n' "${order[@]}" | tac))
done

# ----------------------------------------------------------------- report
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "—"; else printf "%.2f", a / b }'; }

{
  echo "# dazuvurar vs nginx"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC') · $(nproc) CPUs ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo))" \
       "· servers on CPUs $SERVER_CPUS, wrk on CPUs $WRK_CPUS · wrk -t$THREADS -c$CONNS (large file -c$LARGE_CONNS)" \
       "· best of $ROUNDS runs of ${DURATION}s, each after ${WARMUP}s warm-up · nginx $(nginx -v 2>&1 | sed 's#.*/##'), $NGINX_WORKERS workers" \
       "· dazuvurar $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')" \
       "· load average at start $LOAD_AT_START"
  echo
  echo "Ratios are dazuvurar / nginx: above 1 is better for req/s, below 1 is better for p99 and RSS."
  echo "Peak RSS is the sum of VmHWM over all of a server's processes during a measured run (highest of all rounds)."
  echo
  echo "| scenario | nginx req/s | dazuvurar req/s | ratio | nginx p99 ms | dazuvurar p99 ms | ratio | nginx RSS MB | dazuvurar RSS MB | ratio | errors n/d | reply n / d |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
  for sc in "${SCENARIOS[@]}"; do
    IFS='|' read -r name _ <<<"$sc"
    n=nginx d=dazuvurar
    echo "| $name | ${RPS[$name,$n]:-—} | ${RPS[$name,$d]:-—} | $(ratio "${RPS[$name,$d]:-}" "${RPS[$name,$n]:-}")" \
         "| ${P99[$name,$n]:-—} | ${P99[$name,$d]:-—} | $(ratio "${P99[$name,$d]:-}" "${P99[$name,$n]:-}")" \
         "| ${RSS[$name,$n]:-—} | ${RSS[$name,$d]:-—} | $(ratio "${RSS[$name,$d]:-}" "${RSS[$name,$n]:-}")" \
         "| ${ERR[$name,$n]:-—}/${ERR[$name,$d]:-—} | ${CHECK[$name,$n]:-—} / ${CHECK[$name,$d]:-—} |"
  done
  echo
  echo "Request log lines written: nginx $(cat "$WORK/nginx/access.log" 2>/dev/null | wc -l)," \
       "dazuvurar $(cat "$WORK/dazuvurar.log" 2>/dev/null | wc -l)."
} > "$OUT/results.md"

echo
cat "$OUT/results.md"
echo
echo "written to $OUT/results.md (raw wrk output in $OUT/raw/)"
