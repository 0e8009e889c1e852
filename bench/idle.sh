#!/usr/bin/env bash
# Idle benchmark: the CPU time dazuvurar takes once its clients go quiet, against nginx in the same
# run. Loopback only, bounded in time; every process it starts is stopped on exit.
# See bench/README.md ("A quiet server: idle.sh") for what it measures and the knobs below.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
PROG=idle.sh
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

find_dazuvurar                                 # the program, or the first build of it found
ROUNDS=${ROUNDS:-3}                            # bursts per server, the servers taking turns
CONNS=${CONNS:-16}                             # keep-alive connections, all left open afterwards
REQUESTS=${REQUESTS:-20}                       # requests per connection in a burst
QUIET_SECONDS=${QUIET_SECONDS:-5}              # the steady quiet stretch measured after the first second
SERVER_CPUS=${SERVER_CPUS:-$(top_cpus 0 4)}    # both servers: the last four CPUs
CLIENT_CPUS=${CLIENT_CPUS:-$(top_cpus 4 1)}    # the client: the CPU below them
MAX_SECONDS=${MAX_SECONDS:-180}
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}

need_tools nginx taskset python3 curl
[[ -x $DAZUVURAR ]] || { echo "$PROG: no dazuvurar binary at $DAZUVURAR (set DAZUVURAR=...)" >&2; exit 1; }

bench_start dazuvurar-idle

SITE=$WORK/site
mkdir -p "$SITE"
printf '<!doctype html><title>start</title><p>start page\n' >"$SITE/index.html"
chmod -R a+rX "$SITE"
LOOPS=$(taskset -c "$SERVER_CPUS" nproc)

start_pair "$SITE" "$LOOPS"

# The client: for each server in turn, CONNS keep-alive connections each sending REQUESTS requests
# one after the other (all connections at once), then nothing; the server's CPU time (all its
# processes and threads, from /proc) is read at the end of the burst, one second later and
# QUIET_SECONDS after that. The connections stay open throughout. A thread that ends meanwhile
# takes its time with it: the figures count the threads that are there at both reads.
taskset -c "$CLIENT_CPUS" env PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 python3 - "$ROUNDS" "$CONNS" "$REQUESTS" "$QUIET_SECONDS" \
  "dazuvurar:$DZ_PORT:$DZ_PID" "nginx:$NGINX_PORT:$NGINX_PID" >"$WORK/figures.txt" <<'EOF' &
import os, signal, socket, statistics, sys, time

from procs import pids_of

signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
rounds, conns, requests, quiet = (int(a) for a in sys.argv[1:5])
servers = [s.split(":") for s in sys.argv[5:]]
tick_ms = 1000 / os.sysconf("SC_CLK_TCK")

def thread_ms(p, t):
    """A thread's run time: to the microsecond from the scheduler where the kernel shows it, else
    in clock ticks."""
    try:
        with open("/proc/%s/task/%s/sched" % (p, t)) as f:
            for line in f:
                if line.startswith("se.sum_exec_runtime"):
                    return float(line.split(":")[1])
    except OSError:
        pass
    with open("/proc/%s/task/%s/stat" % (p, t)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * tick_ms  # utime, stime

def cpu_ms(pids):
    total = 0.0
    for p in pids:
        for t in os.listdir("/proc/%s/task" % p):
            try:
                total += thread_ms(p, t)
            except OSError:
                pass  # a thread that has just ended
    return total

def burst(port):
    socks = [socket.create_connection(("127.0.0.1", int(port))) for _ in range(conns)]
    req = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for _ in range(requests):
        for s in socks:
            s.sendall(req)
        for s in socks:
            got = b""
            while b"start page\n" not in got:
                chunk = s.recv(65536)
                if not chunk:
                    sys.exit("port %s closed a connection" % port)
                got += chunk
    return socks

figures = {name: ([], []) for name, _, _ in servers}
for r in range(rounds):
    for name, port, pid in (servers if r % 2 == 0 else servers[::-1]):
        pids = pids_of(pid)
        socks = burst(port)
        t0 = cpu_ms(pids)
        time.sleep(1)
        t1 = cpu_ms(pids)
        time.sleep(quiet)
        t2 = cpu_ms(pids)
        for s in socks:
            s.close()
        figures[name][0].append(t1 - t0)
        figures[name][1].append(t2 - t1)
        time.sleep(0.5)
for name, (first, steady) in figures.items():
    print(name, "%.2f" % statistics.median(first), "%.2f" % statistics.median(steady))
EOF
PIDS+=($!)
wait "$!"
forget_pid "$!"

read -r _ FD SD < <(grep '^dazuvurar ' "$WORK/figures.txt")
read -r _ FN SN < <(grep '^nginx ' "$WORK/figures.txt")

mkdir -p "$OUT"
{
  echo "# dazuvurar vs nginx: a quiet server"
  echo
  echo "$(machine_line "$DAZUVURAR") · nginx $(nginx -v 2>&1 | sed 's#.*/##'), $LOOPS workers" \
       "· servers on CPU $SERVER_CPUS, client on CPU $CLIENT_CPUS · load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "CPU time of the server (all its threads and processes) after a burst of $CONNS keep-alive connections" \
       "× $REQUESTS requests, the connections left open; medians of $ROUNDS rounds, in ms (the scheduler's" \
       "run time of each thread, or clock ticks where the kernel does not show it). The ratio is" \
       "dazuvurar / nginx, below 1 is better (— where nginx took none)."
  echo
  echo "| stretch | nginx | dazuvurar | ratio |"
  echo "|---|---:|---:|---:|"
  echo "| the first second after the burst | $FN | $FD | $(ratio "$FD" "$FN") |"
  echo "| the next $QUIET_SECONDS s | $SN | $SD | $(ratio "$SD" "$SN") |"
} >"$OUT/idle.md"

cat "$OUT/idle.md"
echo
echo "written to $OUT/idle.md"
