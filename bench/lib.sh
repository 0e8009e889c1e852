# Shared pieces of the benchmark scripts (sourced, not run). The sourcing script sets PROG
# (its name, for messages), MAX_SECONDS and KEEP, then calls bench_start.
# bench_start makes WORK, arms the clean-up and the watchdog; every long-lived process the
# script starts goes into PIDS and is stopped on exit, however the script ends.

# CPU placement. The CPUs this script may run on (its affinity list, Cpus_allowed_list), in order.
allowed_cpus() {
  local list parts=() part i
  list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status 2>/dev/null)
  [[ -n $list ]] || list="0-$(( $(nproc) - 1 ))"
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      for ((i = ${part%-*}; i <= ${part#*-}; i++)); do echo "$i"; done
    else
      echo "$part"
    fi
  done
}

# A default placement, as a taskset list: the COUNT allowed CPUs just below the top SKIP ones. The
# CPUs at the top of the range are taken because other load on shared machines tends to take the
# low ones. With too few CPUs the list keeps what is there, down to the lowest CPU alone.
top_cpus() { # skip count
  local cpus n start end
  mapfile -t cpus < <(allowed_cpus)
  n=${#cpus[@]} end=$((n - $1)) start=$((n - $1 - $2))
  ((start >= 0)) || start=0
  ((end > start)) || { start=0; end=1; }
  (IFS=,; echo "${cpus[*]:start:end-start}")
}

bench_start() { # work-directory name prefix
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$WORK"        # nginx workers run as an unprivileged user when started by root
  PIDS=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # Watchdog: the whole run never outlives MAX_SECONDS.
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$MAX_SECONDS" & nap=$!
    wait "$nap"
    echo "$PROG: time limit of ${MAX_SECONDS}s reached" >&2
    kill -TERM $$
  ) &
  PIDS+=($!)
}

bench_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if declare -F bench_before_stop >/dev/null; then bench_before_stop || true; fi   # the script's own first step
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

# Stops one process of PIDS now (TERM, then KILL after 5 s) and forgets it.
stop_pid() { # pid
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}

forget_pid() { # pid: a process of PIDS that has ended and been waited for
  local keep=() p
  for p in "${PIDS[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

need_tools() { # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$PROG: $tool is required (scripts/setup.sh bench installs what the benchmarks need)" >&2; exit 1; }
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() { # port
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "$PROG: nothing answers on port $1" >&2
  return 1
}

to_ms() { # wrk latency such as 812.00us, 2.31ms, 1.02s, 1.50m
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.2f", n }'
}

# Figures from one wrk output file.
wrk_rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$1"; }
wrk_p99() { to_ms "$(awk '$1 == "99%" {print $2}' "$1")"; }
wrk_errors() { # non-2xx/3xx replies plus socket errors
  awk '/Non-2xx or 3xx/ {e += $NF} /Socket errors/ {gsub(/,/, ""); e += $4 + $6 + $8 + $10} END {print e + 0}' "$1"
}

slug() { tr -c 'a-z0-9\n' '-' <<<"${1,,}" | sed 's/--*/-/g; s/-$//'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "—"; else printf "%.2f", a / b }'; }

# Memory of one process, in kB: the kernel restarts VmHWM from the current RSS on "5".
reset_peak_pid() { echo 5 > "/proc/$1/clear_refs" 2>/dev/null || true; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || true; } # pid field
kb_to_mb() { awk -v kb="${1:-0}" 'BEGIN { printf "%.1f", kb / 1024 }'; }

machine_line() { # program: one line about the machine, the program and the checkout, for a report's head
  echo "$(date -u '+%Y-%m-%d %H:%M UTC') · $(nproc) CPUs ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo))" \
       "· program ${1#"$REPO"/} · checkout $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')"
}

# Each round measures every scenario on every server, the servers taking turns in
# the other order in the next round. A server's figures for a scenario come from its
# round with the most requests/s (interference from other work on the machine only
# ever slows a run down); its peak RSS is the highest of all rounds, its errors the sum.
# Uses SERVERS, ROUNDS, SCENARIOS ("name|path|connections|header"), PORT and MAINPID (by server),
# THREADS, WARMUP, DURATION, WRK_CPUS, WORK and OUT, and the script's reset_peak and peak_rss_mb
# (by server), and HEADER; fills the script's RPS, P99, RSS, ERR and CHECK (by "scenario,server").
# The small-request scenarios ("name|path|connections|extra header"), into SCENARIOS; the 304 one
# revalidates with the Last-Modified that the given server sends.
small_scenarios() { # server
  local lastmod
  lastmod=$(curl -sI "http://127.0.0.1:${PORT[$1]}/guide/page-12" | tr -d '\r' | sed -n 's/^[Ll]ast-[Mm]odified: //p')
  [[ -n $lastmod ]] || { echo "$PROG: no Last-Modified from $1" >&2; exit 1; }
  SCENARIOS=(
    "small page|/guide/page-12|$CONNS|"
    "nested asset|/zh/guide/assets/app.css|$CONNS|"
    "fallback|/no/such/page|$CONNS|"
    "304 revalidation|/guide/page-12|$CONNS|If-Modified-Since: $lastmod"
  )
}

# A scenario's header can differ by server: HEADER["scenario,server"], when set, replaces it.
declare -A HEADER=()
measure_rounds() {
  local order round sc name path conns header hdr s url raw rss rps p99 err
  order=($SERVERS)
  for ((round = 1; round <= ROUNDS; round++)); do
    echo "round $round of $ROUNDS"
    for sc in "${SCENARIOS[@]}"; do
      IFS='|' read -r name path conns header <<<"$sc"
      for s in "${order[@]}"; do
        hdr=()
        [[ -n ${HEADER[$name,$s]:-$header} ]] && hdr=(-H "${HEADER[$name,$s]:-$header}")
        url="http://127.0.0.1:${PORT[$s]}$path"
        # What one request gets, so that both servers are seen doing the same work.
        CHECK[$name,$s]=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "${hdr[@]}" "$url" || true)
        taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$conns" -d"${WARMUP}s" --timeout 5s "${hdr[@]}" "$url" >/dev/null || true
        reset_peak "$s"
        raw=$WORK/wrk.txt
        taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" --timeout 5s --latency "${hdr[@]}" "$url" >"$raw" 2>&1 || true
        if ! kill -0 "${MAINPID[$s]}" 2>/dev/null; then
          echo "$PROG: $s is no longer running (during: $name); its log is in $WORK" >&2
          KEEP=1
          exit 1
        fi
        rss=$(peak_rss_mb "$s")
        rps=$(wrk_rps "$raw") p99=$(wrk_p99 "$raw") err=$(wrk_errors "$raw")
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
}

# The comparison table of measure_rounds' figures: base, then subject, then subject / base, for
# requests/s, p99 and peak RSS; errors and one request's reply for both.
compare_table() { # base subject
  local b=$1 t=$2 sc name
  echo "| scenario | $b req/s | $t req/s | ratio | $b p99 ms | $t p99 ms | ratio | $b RSS MB | $t RSS MB | ratio | errors ${b:0:1}/${t:0:1} | reply ${b:0:1} / ${t:0:1} |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
  for sc in "${SCENARIOS[@]}"; do
    IFS='|' read -r name _ <<<"$sc"
    echo "| $name | ${RPS[$name,$b]:-—} | ${RPS[$name,$t]:-—} | $(ratio "${RPS[$name,$t]:-}" "${RPS[$name,$b]:-}")" \
         "| ${P99[$name,$b]:-—} | ${P99[$name,$t]:-—} | $(ratio "${P99[$name,$t]:-}" "${P99[$name,$b]:-}")" \
         "| ${RSS[$name,$b]:-—} | ${RSS[$name,$t]:-—} | $(ratio "${RSS[$name,$t]:-}" "${RSS[$name,$b]:-}")" \
         "| ${ERR[$name,$b]:-—}/${ERR[$name,$t]:-—} | ${CHECK[$name,$b]:-—} / ${CHECK[$name,$t]:-—} |"
  done
}

# The first executable of the candidates given, or nothing (a status of 0 either way, so that a
# caller under set -e goes on to its own message).
first_executable() { # path...
  local p
  for p in "$@"; do
    if [[ -x $p ]]; then echo "$p"; return 0; fi
  done
  return 0
}

# DAZUVURAR, unless set: the plain program, from the first build directory that has one.
find_dazuvurar() {
  [[ -n ${DAZUVURAR:-} ]] && return
  DAZUVURAR=$(first_executable "$REPO"/build-bench/dazuvurar "$REPO"/build/dazuvurar "$REPO"/build-app/dazuvurar)
  [[ -n $DAZUVURAR ]] || {
    echo "$PROG: no dazuvurar program found in build-bench/, build/ or build-app/. Install the benchmark" \
         "tools and build it first: scripts/setup.sh bench && cmake -S . -B build -G Ninja" \
         "-DCMAKE_BUILD_TYPE=Release && cmake --build build (or set DAZUVURAR=...)" >&2
    exit 1
  }
}

# DAZUVURAR_APP, unless set: the application build's program inside its app folder (where it
# finds its built-in site), from the first build directory that has one.
find_app() {
  [[ -n ${DAZUVURAR_APP:-} ]] && return
  local folder
  for folder in "$REPO"/build-bench-app "$REPO"/build-docapp "$REPO"/build-app "$REPO"/build; do
    DAZUVURAR_APP=$(first_executable "$folder"/*.app/Contents/MacOS/dazuvurar)
    [[ -z $DAZUVURAR_APP ]] || return 0
  done
  echo "$PROG: no application build found (an app folder in build-bench-app/, build-docapp/, build-app/" \
       "or build/). Install the benchmark tools and build it first: scripts/setup.sh bench, then the" \
       "application build's cmake lines in bench/README.md (or set DAZUVURAR_APP=...)" >&2
  exit 1
}

# The application build's program (DAZUVURAR_APP) with its packer beside it, and the port of the
# stand-in update server that build looks for: sets BUILD_DIR, PACK, UPDATE_PORT and BASE_URL.
find_update_build() {
  BUILD_DIR=$(cd "$(dirname "$DAZUVURAR_APP")/../../.." 2>/dev/null && pwd || true)   # the app folder's build
  PACK=${PACK:-$BUILD_DIR/dazuvurar-pack}   # the packer of the same build
  [[ -x $DAZUVURAR_APP && -x $PACK ]] || {
    echo "$PROG: no application build at $DAZUVURAR_APP with its packer beside it (configure with" \
         "-DDAZUVURAR_DOCAPP=ON -DDAZUVURAR_WINDOW=headless -DDAZUVURAR_UPDATE_BASE_URL=https://127.0.0.1:PORT/offline-docs/resources/v1/," \
         "build dazuvurar-pack and docapp-folder, or set DAZUVURAR_APP=... and PACK=...)" >&2
    exit 1
  }
  # The update server is fixed at build time; the stand-in must listen where the build looks:
  # UPDATE_PORT, or the port of the build's update base URL (its CMake cache, else the program).
  if [[ -z ${UPDATE_PORT:-} ]]; then
    UPDATE_PORT=$( { sed -n 's#^DAZUVURAR_UPDATE_BASE_URL:[A-Z]*=##p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null
                     grep -aoE -m1 'https://127\.0\.0\.1:[0-9]+/offline-docs/' "$DAZUVURAR_APP"; } |
                   sed -nE 's#^https://127\.0\.0\.1:([0-9]+)/offline-docs/.*#\1#p' | head -1 || true)
  fi
  [[ -n $UPDATE_PORT ]] || {
    echo "$PROG: $DAZUVURAR_APP was not built with an update base URL on 127.0.0.1" \
         "(-DDAZUVURAR_UPDATE_BASE_URL=https://127.0.0.1:PORT/offline-docs/resources/v1/; or set UPDATE_PORT)" >&2
    exit 1
  }
  BASE_URL=https://127.0.0.1:$UPDATE_PORT/offline-docs/resources/v1/
  if python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$UPDATE_PORT" 2>/dev/null; then :; else
    echo "$PROG: port $UPDATE_PORT (the build's update server) is taken; stop what listens there" >&2
    exit 1
  fi
}

# Starts the stand-in update server over DIST on UPDATE_PORT (CPUs STANDIN_CPUS); sets CA (its CA
# certificate) and CONTROL_URL (its control port), and arms its stop for the clean-up.
start_stand_in() { # dist
  local DIST=$1
  # It ends when its stdin closes: a FIFO whose only writer this shell holds, closed first on the
  # way out so that the stand-in shuts down on its own (and removes its certificates).
  mkfifo "$WORK/stand-in.stdin"
  taskset -c "$STANDIN_CPUS" python3 "$REPO/tests/browser/stand_in.py" "$UPDATE_PORT" --root "$DIST" \
    <"$WORK/stand-in.stdin" >"$WORK/stand-in.json" 2>"$WORK/stand-in.log" &
  PIDS+=($!)
  STANDIN_PID=$!
  exec 7>"$WORK/stand-in.stdin"
  bench_before_stop() {
    exec 7>&-
    for _ in $(seq 50); do kill -0 "$STANDIN_PID" 2>/dev/null || break; sleep 0.1; done
  }
  for _ in $(seq 100); do [[ -s $WORK/stand-in.json ]] && break; sleep 0.1; done
  CA=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["ca"])' "$WORK/stand-in.json") || {
    echo "$PROG: the stand-in did not start: $(cat "$WORK/stand-in.log")" >&2; exit 1; }
  CONTROL_URL=http://127.0.0.1:$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["control_port"])' "$WORK/stand-in.json")
}

# dazuvurar and nginx (WORKERS workers) over SITE, both on SERVER_CPUS, each on a free port, armed
# for the clean-up: sets DZ_PORT, DZ_PID, NGINX_PORT and NGINX_PID once both answer. For the
# scripts that compare one program with nginx on a small site of their own (idle.sh, turns.sh).
start_pair() { # site workers
  mkdir -p "$WORK/nginx/tmp"
  DZ_PORT=$(free_port)
  taskset -c "$SERVER_CPUS" "$DAZUVURAR" -dir "$1" -open=false -port "$DZ_PORT" 2>"$WORK/dazuvurar.log" &
  DZ_PID=$!
  PIDS+=("$DZ_PID")
  NGINX_PORT=$(free_port)
  sed -e "s#@PREFIX@#$WORK/nginx#g" -e "s#@SITE@#$1#g" -e "s#@PORT@#$NGINX_PORT#g" -e "s#@WORKERS@#$2#g" \
    "$HERE/nginx.conf.in" >"$WORK/nginx/nginx.conf"
  taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  wait_listening "$DZ_PORT"
  wait_listening "$NGINX_PORT"
}
