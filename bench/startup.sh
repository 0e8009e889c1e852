#!/usr/bin/env bash
# Start-up benchmark: how soon dazuvurar is of use after exec, against nginx in the same run.
# Loopback only, bounded in time; every process it starts is stopped on exit.
# See bench/README.md ("Start-up") for what it measures and the knobs below.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
PROG=startup.sh
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

find_dazuvurar                          # the program, or the first build of it found
VERSION_RUNS=${VERSION_RUNS:-200}   # `-version` / `nginx -v` runs per program
START_RUNS=${START_RUNS:-40}        # fresh starts per server
SERVER_CPUS=${SERVER_CPUS:-$(top_cpus 0 1)}  # both servers (and both version runs): the last CPU (a list such as 8-15 too)
CLIENT_CPUS=${CLIENT_CPUS:-$(top_cpus 2 1)}  # the timing client: the third from the top
MAX_SECONDS=${MAX_SECONDS:-120}
OUT=${OUT:-$HERE/out}
KEEP=${KEEP:-0}

need_tools nginx taskset python3 ldd
[[ -x $DAZUVURAR ]] || { echo "$PROG: no dazuvurar binary at $DAZUVURAR (set DAZUVURAR=...)" >&2; exit 1; }
NGINX=$(command -v nginx)

bench_start dazuvurar-startup

SITE=$WORK/site
mkdir -p "$SITE" "$WORK/nginx/tmp"
printf '<!doctype html><title>start</title><p>start page\n' >"$SITE/index.html"
chmod -R a+rX "$SITE"
# nginx with the benchmark's own configuration, one worker: the first reply needs the worker.
sed -e "s#@PREFIX@#$WORK/nginx#g" -e "s#@SITE@#$SITE#g" -e "s#@PORT@#@PORT@#g" -e "s#@WORKERS@#1#g" \
  "$HERE/nginx.conf.in" >"$WORK/nginx/nginx.conf.in"

libs() { ldd "$1" | wc -l; }
LIBS_D=$(libs "$DAZUVURAR") LIBS_N=$(libs "$NGINX")

# The timing client: posix_spawn, then connect and GET / as fast as it can until a whole 200
# status line arrives; the time from spawn to that reply is one start. Servers take turns, run by run.
# It runs in the background so that the watchdog's stop reaches it; a TERM ends it through its
# clean-up, which stops the server it has started.
taskset -c "$CLIENT_CPUS" python3 - "$DAZUVURAR" "$NGINX" "$WORK" "$SERVER_CPUS" "$VERSION_RUNS" "$START_RUNS" \
  >"$WORK/figures.txt" <<'EOF' &
import os, signal, socket, statistics, sys, time

signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

dz, nginx, work, cpus, version_runs, start_runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
devnull = os.open(os.devnull, os.O_RDWR)
server_cpus = set()
for part in cpus.split(","):   # taskset's list form: 3,5-7
    lo, _, hi = part.partition("-")
    server_cpus.update(range(int(lo), int(hi or lo) + 1))
client_cpus = os.sched_getaffinity(0)
os.sched_setaffinity(0, server_cpus)   # what a child is spawned with; the client's own waits are on its CPUs

def spawn(argv):
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    os.sched_setaffinity(0, client_cpus)
    return pid

def run_once(argv):
    t0 = time.perf_counter()
    pid = spawn(argv)
    _, status = os.waitpid(pid, 0)
    os.sched_setaffinity(0, server_cpus)
    t = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s exited with status %d" % (argv, os.waitstatus_to_exitcode(status)))
    return t

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def first_reply(argv, port, stop_signal):
    t0 = time.perf_counter()
    pid = spawn(argv)
    try:
        deadline = t0 + 10
        while time.perf_counter() < deadline:
            c = socket.socket()
            try:
                c.connect(("127.0.0.1", port))
                c.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                head = b""
                while b"\r\n" not in head:
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                if head.startswith(b"HTTP/1.1 200"):
                    return time.perf_counter() - t0
            except OSError:
                pass
            finally:
                c.close()
        sys.exit("%s gave no 200 reply within 10 s" % argv)
    finally:
        os.kill(pid, stop_signal)
        os.waitpid(pid, 0)
        os.sched_setaffinity(0, server_cpus)

def nginx_conf(port):
    path = os.path.join(work, "nginx", "nginx.conf")
    with open(os.path.join(work, "nginx", "nginx.conf.in")) as f:
        text = f.read().replace("@PORT@", str(port))
    with open(path, "w") as f:
        f.write(text)
    return path

version = {"dazuvurar": [], "nginx": []}
start = {"dazuvurar": [], "nginx": []}
for i in range(version_runs):
    for name in (("dazuvurar", "nginx") if i % 2 == 0 else ("nginx", "dazuvurar")):
        version[name].append(run_once([dz, "-version"] if name == "dazuvurar" else [nginx, "-v"]))
for i in range(start_runs):
    for name in (("dazuvurar", "nginx") if i % 2 == 0 else ("nginx", "dazuvurar")):
        port = free_port()
        if name == "dazuvurar":
            argv = [dz, "-dir", os.path.join(work, "site"), "-open=false", "-port", str(port)]
            start[name].append(first_reply(argv, port, signal.SIGINT))
        else:
            conf = nginx_conf(port)
            argv = [nginx, "-p", os.path.join(work, "nginx"), "-c", conf, "-e", os.path.join(work, "nginx", "error.log")]
            start[name].append(first_reply(argv, port, signal.SIGTERM))

ms = lambda xs: "%.2f" % (statistics.median(xs) * 1000)
for name in ("dazuvurar", "nginx"):
    print(name, ms(version[name]), "%.2f" % (min(version[name]) * 1000), ms(start[name]), "%.2f" % (min(start[name]) * 1000))
EOF
PIDS+=($!)
wait "$!"
forget_pid "$!"

read -r _ VD VDMIN SD SDMIN < <(grep '^dazuvurar ' "$WORK/figures.txt")
read -r _ VN VNMIN SN SNMIN < <(grep '^nginx ' "$WORK/figures.txt")

mkdir -p "$OUT"
{
  echo "# dazuvurar vs nginx: start-up"
  echo
  echo "$(machine_line "$DAZUVURAR") · nginx $(nginx -v 2>&1 | sed 's#.*/##'), one worker" \
       "· programs on CPU $SERVER_CPUS, client on CPU $CLIENT_CPUS · load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "Times are medians (minimum in brackets) from spawn, in ms; the ratio is dazuvurar / nginx, below 1 is better."
  echo
  echo "| measure | runs | nginx | dazuvurar | ratio |"
  echo "|---|---:|---:|---:|---:|"
  echo "| \`-version\` (\`nginx -v\`) to exit | $VERSION_RUNS | $VN ($VNMIN) | $VD ($VDMIN) | $(ratio "$VD" "$VN") |"
  echo "| start to first 200 reply | $START_RUNS | $SN ($SNMIN) | $SD ($SDMIN) | $(ratio "$SD" "$SN") |"
  echo "| shared libraries (\`ldd\` lines) | | $LIBS_N | $LIBS_D | $(ratio "$LIBS_D" "$LIBS_N") |"
} >"$OUT/startup.md"

cat "$OUT/startup.md"
echo
echo "written to $OUT/startup.md"
