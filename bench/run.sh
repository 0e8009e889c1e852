#!/usr/bin/env bash
# Load benchmark: dazuvurar against nginx and lighttpd serving the same generated docs site, and
# against an earlier build of dazuvurar when BASELINE names one.
# Loopback only, bounded in time; every process it starts is stopped on exit.
# See bench/README.md for what it measures and the knobs below.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
PROG=run.sh
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

find_dazuvurar                          # the program, or the first build of it found
BASELINE=${BASELINE:-}                  # an earlier dazuvurar binary to measure beside it
SERVERS=${SERVERS:-"nginx lighttpd dazuvurar${BASELINE:+ baseline}"}   # which servers to measure
ROUNDS=${ROUNDS:-2}                     # every scenario is measured this many times per server
DURATION=${DURATION:-4}                 # seconds per measured run
WARMUP=${WARMUP:-1}                     # seconds of unmeasured load before each run
THREADS=${THREADS:-4}                   # wrk threads, all scenarios
CONNS=${CONNS:-64}                      # wrk connections, all scenarios but the large file
LARGE_CONNS=${LARGE_CONNS:-4}           # wrk connections for the 50 MB file
LARGE_MB=${LARGE_MB:-50}
# CPU placement by default: the servers on the last two CPUs this script may use, wrk on up to four
# below them (see bench/README.md, "CPU placement").
default_cpus() {
  local cpus=()
  mapfile -t cpus < <(allowed_cpus)
  local n=${#cpus[@]} servers=2
  ((n >= 4)) || servers=1
  local others=$((n - servers)) wrk=4
  ((wrk <= others)) || wrk=$others
  DEFAULT_SERVER_CPUS=$(IFS=,; echo "${cpus[*]:n-servers}")
  if ((wrk > 0)); then
    DEFAULT_WRK_CPUS=$(IFS=,; echo "${cpus[*]:others-wrk:wrk}")
  else
    DEFAULT_WRK_CPUS=$DEFAULT_SERVER_CPUS   # one CPU: nothing to keep apart
  fi
}
default_cpus
SERVER_CPUS=${SERVER_CPUS:-$DEFAULT_SERVER_CPUS}   # both servers are pinned here
WRK_CPUS=${WRK_CPUS:-$DEFAULT_WRK_CPUS}            # the load generator runs here
NGINX_WORKERS=${NGINX_WORKERS:-2}
MAX_SECONDS=${MAX_SECONDS:-480}         # hard limit for the whole run
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}                         # 1 keeps the work directory (site, configs, logs)

need_tools nginx wrk taskset curl python3
[[ " $SERVERS " == *" lighttpd "* ]] && need_tools lighttpd
if [[ " $SERVERS " == *" dazuvurar "* && ! -x $DAZUVURAR ]]; then
  echo "run.sh: no dazuvurar binary at $DAZUVURAR (set DAZUVURAR=..., or SERVERS=nginx)" >&2
  exit 1
fi

bench_start dazuvurar-bench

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

start_lighttpd() {
  local p prefix=$WORK/lighttpd
  p=$(free_port)
  mkdir -p "$prefix"
  sed -e "s#@PREFIX@#$prefix#g" -e "s#@SITE@#$SITE#g" -e "s#@PORT@#$p#g" \
      "$HERE/lighttpd.conf.in" > "$prefix/lighttpd.conf"
  taskset -c "$SERVER_CPUS" lighttpd -D -f "$prefix/lighttpd.conf" 2>>"$prefix/stderr.log" &
  PIDS+=($!)
  PORT[lighttpd]=$p MAINPID[lighttpd]=$!
  wait_listening "$p"
}

start_dazuvurar_as() { # server name, binary
  local p
  p=$(free_port)
  taskset -c "$SERVER_CPUS" "$2" -dir "$SITE" -open=false -port "$p" 2>"$WORK/$1.log" &
  PIDS+=($!)
  PORT[$1]=$p MAINPID[$1]=$!
  wait_listening "$p"
}
start_dazuvurar() { start_dazuvurar_as dazuvurar "$DAZUVURAR"; }
start_baseline() { start_dazuvurar_as baseline "$BASELINE"; }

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

# Each server's requests/s and p99 as ratios to `base`'s, one column a server.
peers_table() { # base
  local b=$1 sc name s head="| scenario | $1 req/s |" rule="|---|---:|" row
  for s in $SERVERS; do [[ $s == "$b" ]] || { head+=" $s |"; rule+="---:|"; }; done
  echo "$head"; echo "$rule"
  for sc in "${SCENARIOS[@]}"; do
    IFS='|' read -r name _ <<<"$sc"
    row="| $name | ${RPS[$name,$b]:-—} |"
    for s in $SERVERS; do
      [[ $s == "$b" ]] && continue
      row+=" $(ratio "${RPS[$name,$s]:-}" "${RPS[$name,$b]:-}") ($(ratio "${P99[$name,$s]:-}" "${P99[$name,$b]:-}")) |"
    done
    echo "$row"
  done
}

log_lines() {
  local s f out=()
  for s in $SERVERS; do
    case $s in
      nginx) f=$WORK/nginx/access.log ;;
      lighttpd) f=$WORK/lighttpd/access.log ;;
      *) f=$WORK/$s.log ;;
    esac
    out+=("$s $(cat "$f" 2>/dev/null | wc -l)")
  done
  local IFS=,; echo "${out[*]}" | sed "s/,/, /g"
}

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
for s in $SERVERS; do "start_$s"; echo "$s listening on 127.0.0.1:${PORT[$s]} (pid ${MAINPID[$s]}, cpus $SERVER_CPUS)"; done

# --------------------------------------------------------------- scenarios
# name | path | connections | extra header (empty for none)
small_scenarios "${SERVERS%% *}"
SCENARIOS+=(
  "large file (${LARGE_MB} MB)|/pdf/tavrin-handbook.pdf|$LARGE_CONNS|"
  "connection churn|/guide/page-12|$CONNS|Connection: close"
)

mkdir -p "$OUT/raw"
declare -A RPS P99 RSS ERR CHECK

measure_rounds

# ----------------------------------------------------------------- report
{
  echo "# dazuvurar against its peers ($SERVERS)"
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
  compare_table nginx dazuvurar
  echo
  echo "Every server against nginx: req/s ratio (p99 ratio)."
  echo
  peers_table nginx
  echo
  echo "Request log lines written: $(log_lines)."
} > "$OUT/results.md"

echo
cat "$OUT/results.md"
echo
echo "written to $OUT/results.md (raw wrk output in $OUT/raw/)"
