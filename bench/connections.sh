#!/usr/bin/env bash
# Memory per connection: what COUNT idle keep-alive connections cost a server, and what it still
# holds a few seconds after they have all closed (a burst). dazuvurar against nginx and lighttpd in
# the same run, and against an earlier build of dazuvurar when BASELINE names one.
# Loopback only, bounded in time; every process it starts is stopped on exit.
# See bench/README.md ("Memory per connection") for what it measures and the knobs below.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
PROG=connections.sh
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

find_dazuvurar                      # the program, or the first build of it found
BASELINE=${BASELINE:-}              # an earlier dazuvurar binary to measure beside it
COUNT=${COUNT:-10000}               # idle connections
ROUNDS=${ROUNDS:-1}                 # runs per server, taking turns
AFTER=${AFTER:-"1 3 5"}             # seconds after the close at which RSS is read
SERVER_CPUS=${SERVER_CPUS:-$(top_cpus 0 2)}  # the servers: the last two CPUs
MAX_SECONDS=${MAX_SECONDS:-300}
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}

need_tools taskset python3 curl
[[ -x $DAZUVURAR ]] || { echo "$PROG: no dazuvurar binary at $DAZUVURAR (set DAZUVURAR=...)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
(( $(ulimit -n) > COUNT + 100 )) || { echo "$PROG: the descriptor limit $(ulimit -n) is too low for $COUNT connections" >&2; exit 1; }

bench_start dazuvurar-connections

SITE=$WORK/site
mkdir -p "$SITE"
printf '<!doctype html><title>start</title><p>start page\n' >"$SITE/index.html"
chmod -R a+rX "$SITE"

SERVERS=(dazuvurar)
[[ -n $BASELINE ]] && SERVERS+=(baseline)
command -v nginx >/dev/null && SERVERS+=(nginx)
command -v lighttpd >/dev/null && SERVERS+=(lighttpd)

# Starts one server; sets SPORT and SPID.
start_server() { # name
  SPORT=$(free_port)
  case $1 in
    dazuvurar | baseline)
      local bin=$DAZUVURAR
      [[ $1 == baseline ]] && bin=$BASELINE
      taskset -c "$SERVER_CPUS" "$bin" -dir "$SITE" -open=false -port "$SPORT" 2>/dev/null &
      ;;
    nginx)
      local prefix=$WORK/nginx
      mkdir -p "$prefix/tmp"
      sed -e "s#@PREFIX@#$prefix#g" -e "s#@SITE@#$SITE#g" -e "s#@PORT@#$SPORT#g" -e "s#@WORKERS@#1#g" \
          -e "s#worker_connections [0-9]*;#worker_connections $((COUNT + 100));#" \
          -e "s#access_log [^;]*;#access_log off;#" "$HERE/nginx.conf.in" >"$prefix/nginx.conf"
      taskset -c "$SERVER_CPUS" nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" 2>>"$prefix/error.log" &
      ;;
    lighttpd)
      local prefix=$WORK/lighttpd
      mkdir -p "$prefix"
      sed -e "s#@PREFIX@#$prefix#g" -e "s#@SITE@#$SITE#g" -e "s#@PORT@#$SPORT#g" \
          -e "s#^server.max-connections = .*#server.max-connections = $((COUNT + 100))#" \
          -e "s#^server.max-fds = .*#server.max-fds = $((2 * COUNT + 200))#" \
          -e '/^accesslog.filename/d' -e 's#, "mod_accesslog"##' "$HERE/lighttpd.conf.in" >"$prefix/lighttpd.conf"
      taskset -c "$SERVER_CPUS" lighttpd -D -f "$prefix/lighttpd.conf" 2>>"$prefix/stderr.log" &
      ;;
  esac
  SPID=$!
  PIDS+=("$SPID")
  wait_listening "$SPORT"
}

rss_kb() { # main pid: VmRSS summed over it and its children (nginx's worker)
  local kb=0 pid v
  for pid in "$1" $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    v=$(status_kb "$pid" VmRSS)
    kb=$((kb + ${v:-0}))
  done
  echo "$kb"
}

declare -A BASE IDLE LATER
measure() { # name round
  local name=$1 key="$1,$2" t prev=0
  start_server "$name"
  for _ in $(seq 20); do curl -s -o /dev/null "http://127.0.0.1:$SPORT/"; done
  sleep 0.5
  BASE[$key]=$(rss_kb "$SPID")
  coproc CLIENT { exec python3 "$HERE/connections.py" "$SPORT" "$COUNT"; }
  local line
  read -r line <&"${CLIENT[0]}"
  [[ $line == open ]] || { echo "$PROG: the client failed against $name" >&2; exit 1; }
  sleep 0.5
  IDLE[$key]=$(rss_kb "$SPID")
  echo close >&"${CLIENT[1]}"
  read -r line <&"${CLIENT[0]}"
  wait "$CLIENT_PID" 2>/dev/null || true
  for t in $AFTER; do
    sleep "$(awk -v a="$t" -v b="$prev" 'BEGIN { print a - b }')"
    prev=$t
    LATER[$key,$t]=$(rss_kb "$SPID")
  done
  stop_pid "$SPID"
}

for ((round = 1; round <= ROUNDS; round++)); do
  order=("${SERVERS[@]}")
  ((round % 2 == 0)) && order=($(printf '%s\n' "${SERVERS[@]}" | tac))
  for name in "${order[@]}"; do measure "$name" "$round"; done
done

mkdir -p "$OUT"
{
  echo "$(machine_line "$DAZUVURAR") · $COUNT connections"
  echo
  header="| server | round | RSS before (MB) | $COUNT idle (MB) | per idle connection (kB) |"
  rule="|---|---:|---:|---:|---:|"
  for t in $AFTER; do header+=" ${t} s after the close (MB) |"; rule+="---:|"; done
  echo "$header"
  echo "$rule"
  for name in "${SERVERS[@]}"; do
    for ((round = 1; round <= ROUNDS; round++)); do
      key="$name,$round"
      row="| $name | $round | $(kb_to_mb "${BASE[$key]}") | $(kb_to_mb "${IDLE[$key]}") |"
      row+=" $(awk -v a="${IDLE[$key]}" -v b="${BASE[$key]}" -v n="$COUNT" 'BEGIN { printf "%.2f", (a - b) / n }') |"
      for t in $AFTER; do row+=" $(kb_to_mb "${LATER[$key,$t]}") |"; done
      echo "$row"
    done
  done
} | tee "$OUT/connections.md"
