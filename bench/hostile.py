#!/usr/bin/env python3
"""The clients of hostile.sh against the server PID listening on 127.0.0.1:PORT, whose site holds
big.bin (BIG bytes). Prints one line of figures per scenario, "name key=value ...":

- ranges: READERS slow readers each ask for big.bin with RANGES ranges of its last byte ("-1"),
  then read nothing for a while: the server's peak RSS over its RSS before, and its threads;
- parts: PARTS slow readers each ask for big.bin in 8 ranges of a sixteenth of it each (a reply
  larger than a socket's buffers), then read nothing for a while: the server's threads;
- bodies: BODIES clients each send a request with a 1000-byte body of which they trickle 10 bytes,
  and wait: the server's threads while they wait, and whether the replies came before the bodies;
- cut: CUT readers of big.bin cut their downloads off after 64 kB: the descriptors left on the file
  two seconds later."""
import os
import socket
import struct
import sys
import time


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def ranges(pid, port, readers, count):
    header = "bytes=" + ",".join(["-1"] * count)
    request = ("GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: %s\r\n\r\n" % header).encode()
    before = status(pid, "VmRSS")
    reset_peak(pid)
    conns = [connect(port, 4096) for _ in range(readers)]
    for s in conns:
        s.sendall(request)
    time.sleep(2)
    peak, threads = status(pid, "VmHWM"), status(pid, "Threads")
    first = conns[0].recv(4096).split(b"\r\n", 1)[0].decode()
    for s in conns:
        s.close()
    time.sleep(2)
    print("ranges readers=%d ranges=%d status=%r rss_before_mb=%.1f peak_mb=%.1f threads=%d rss_after_mb=%.1f"
          % (readers, count, first, before / 1024, peak / 1024, threads, status(pid, "VmRSS") / 1024))


def parts(pid, port, readers, path):
    step = os.path.getsize(path) // 8
    header = "bytes=" + ",".join("%d-%d" % (i * step, i * step + step // 2 - 1) for i in range(8))
    request = ("GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: %s\r\n\r\n" % header).encode()
    before = status(pid, "Threads")
    conns = [connect(port, 4096) for _ in range(readers)]
    for s in conns:
        s.sendall(request)
    time.sleep(2)
    threads = status(pid, "Threads")
    first = conns[0].recv(4096).split(b"\r\n", 1)[0].decode()
    for s in conns:
        s.close()
    time.sleep(1)
    print("parts readers=%d status=%r threads_before=%d threads=%d" % (readers, first, before, threads))


def bodies(pid, port, count):
    before = status(pid, "Threads")
    conns = [connect(port) for _ in range(count)]
    for s in conns:
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + b"b" * 10)
    time.sleep(1)
    answered = 0
    for s in conns:
        s.setblocking(False)
        try:
            answered += s.recv(65536).startswith(b"HTTP/1.1 200")
        except BlockingIOError:
            pass
    threads = status(pid, "Threads")
    for s in conns:
        s.close()
    print("bodies clients=%d threads_before=%d threads_waiting=%d answered_before_the_body=%d"
          % (count, before, threads, answered))


def cut(pid, port, count, path):
    conns = [connect(port, 4096) for _ in range(count)]
    for s in conns:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    for s in conns:
        got = 0
        while got < 65536:
            got += len(s.recv(65536))
    for s in conns:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    time.sleep(2)
    fds = "/proc/%d/fd" % pid
    left = 0
    for fd in os.listdir(fds):
        try:
            left += os.readlink(os.path.join(fds, fd)) == path
        except OSError:
            pass
    print("cut downloads=%d descriptors_left=%d" % (count, left))


def main():
    pid, port, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    env = os.environ
    ranges(pid, port, int(env.get("READERS", "10")), int(env.get("RANGES", "200000")))
    parts(pid, port, int(env.get("PARTS", "100")), path)
    bodies(pid, port, int(env.get("BODIES", "1000")))
    cut(pid, port, int(env.get("CUT", "300")), path)


if __name__ == "__main__":
    main()
