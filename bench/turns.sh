#!/usr/bin/env bash
# Turns benchmark: how long a small request waits while a fast reader downloads a large file from
# the same event loop (nginx: the same worker), against nginx in the same run; the reader's rate and
# the server's peak thread count beside it. Loopback only, bounded in time; every process it starts
# is stopped on exit. See bench/README.md ("A fast reader beside small requests: turns.sh").
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
PROG=turns.sh
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

find_dazuvurar                                 # the program, or the first build of it found
ROUNDS=${ROUNDS:-2}                            # runs per server, the servers taking turns
DURATION=${DURATION:-5}                        # seconds per run
FILE_MB=${FILE_MB:-32}                         # the large file
SERVER_CPUS=${SERVER_CPUS:-$(top_cpus 0 1)}    # both servers: the last CPU (one loop, one worker)
CLIENT_CPUS=${CLIENT_CPUS:-$(top_cpus 1 2)}    # the reader and the prober: the two CPUs below it
MAX_SECONDS=${MAX_SECONDS:-120}
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}

need_tools nginx taskset python3 curl
[[ -x $DAZUVURAR ]] || { echo "$PROG: no dazuvurar binary at $DAZUVURAR (set DAZUVURAR=...)" >&2; exit 1; }

bench_start dazuvurar-turns

SITE=$WORK/site
mkdir -p "$SITE"
printf '<!doctype html><title>start</title><p>start page\n' >"$SITE/index.html"
head -c $((FILE_MB << 20)) /dev/urandom >"$SITE/big.bin"
chmod -R a+rX "$SITE"
WORKERS=$(taskset -c "$SERVER_CPUS" nproc)

start_pair "$SITE" "$WORKERS"

# The client: for each server in turn, a reader that downloads the large file again and again on
# one keep-alive connection as fast as it can take it, and beside it a prober that asks for the
# start page every 5 ms on another and times each reply; the server's threads (all its processes)
# are counted every 20 ms. A run's figures: the reader's MB/s, the prober's median, 99th percentile
# and worst wait, the most threads seen.
taskset -c "$CLIENT_CPUS" env PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 python3 - "$ROUNDS" "$DURATION" "$((FILE_MB << 20))" \
  "dazuvurar:$DZ_PORT:$DZ_PID" "nginx:$NGINX_PORT:$NGINX_PID" >"$WORK/figures.txt" <<'EOF2' &
import os, signal, socket, statistics, sys, threading, time

from procs import pids_of

signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
rounds, duration, size = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
servers = [s.split(":") for s in sys.argv[4:]]

def threads(pids):
    n = 0
    for p in pids:
        try:
            n += len(os.listdir("/proc/%s/task" % p))
        except OSError:
            pass
    return n

def reply(sock, buf, view):
    """Reads one reply with a Content-Length; returns its body length."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed")
        head += chunk
    head, _, rest = head.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    got = len(rest)
    while got < length:
        n = sock.recv_into(view, min(len(buf), length - got))
        if n == 0:
            raise OSError("closed")
        got += n
    return length

def run(port, pid):
    stop = threading.Event()
    received = [0]
    def reader():
        s = socket.create_connection(("127.0.0.1", int(port)))
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while not stop.is_set():
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            received[0] += reply(s, buf, view)
        s.close()
    t = threading.Thread(target=reader)
    t.start()
    time.sleep(0.2)  # the reader under way
    probe = socket.create_connection(("127.0.0.1", int(port)))
    probe.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = bytearray(65536)
    waits, most = [], 0
    pids = pids_of(pid)
    start = time.perf_counter()
    from_bytes = received[0]
    next_count = start
    while time.perf_counter() - start < duration:
        t0 = time.perf_counter()
        probe.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        reply(probe, buf, memoryview(buf))
        waits.append(time.perf_counter() - t0)
        now = time.perf_counter()
        if now >= next_count:
            most = max(most, threads(pids))
            next_count = now + 0.02
        time.sleep(0.005)
    rate = (received[0] - from_bytes) / (time.perf_counter() - start) / (1 << 20)
    stop.set()
    t.join()
    probe.close()
    waits.sort()
    ms = lambda x: x * 1000
    return rate, ms(statistics.median(waits)), ms(waits[int(len(waits) * 0.99) - 1]), ms(waits[-1]), most

best = {}
for r in range(rounds):
    for name, port, pid in (servers if r % 2 == 0 else servers[::-1]):
        fig = run(port, pid)
        # The run with the shortest worst wait counts: other work on the machine only adds to it.
        if name not in best or fig[3] < best[name][3]:
            best[name] = fig
        time.sleep(0.5)
for name, (rate, p50, p99, worst, most) in best.items():
    print(name, "%.0f" % rate, "%.2f" % p50, "%.2f" % p99, "%.2f" % worst, most)
EOF2
PIDS+=($!)
wait "$!"
forget_pid "$!"

read -r _ RD P50D P99D MAXD TD < <(grep '^dazuvurar ' "$WORK/figures.txt")
read -r _ RN P50N P99N MAXN TN < <(grep '^nginx ' "$WORK/figures.txt")

mkdir -p "$OUT"
{
  echo "# dazuvurar vs nginx: a fast reader beside small requests"
  echo
  echo "$(machine_line "$DAZUVURAR") · nginx $(nginx -v 2>&1 | sed 's#.*/##'), $WORKERS worker(s)" \
       "· servers on CPU $SERVER_CPUS, client on CPU $CLIENT_CPUS · load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "A reader downloads a ${FILE_MB} MB file again and again on one connection while a prober asks for a" \
       "small page every 5 ms on another, ${DURATION} s per run, the run with the shortest worst wait of" \
       "$ROUNDS counting. Waits in ms; the ratio is dazuvurar / nginx (below 1 is better, except for the" \
       "reader's rate)."
  echo
  echo "| measure | nginx | dazuvurar | ratio |"
  echo "|---|---:|---:|---:|"
  echo "| reader's rate, MB/s | $RN | $RD | $(ratio "$RD" "$RN") |"
  echo "| small request, median | $P50N | $P50D | $(ratio "$P50D" "$P50N") |"
  echo "| small request, 99th percentile | $P99N | $P99D | $(ratio "$P99D" "$P99N") |"
  echo "| small request, worst | $MAXN | $MAXD | $(ratio "$MAXD" "$MAXN") |"
  echo "| most threads seen | $TN | $TD | $(ratio "$TD" "$TN") |"
} >"$OUT/turns.md"

cat "$OUT/turns.md"
echo
echo "written to $OUT/turns.md"
