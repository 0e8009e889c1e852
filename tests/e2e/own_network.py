#!/usr/bin/env python3
"""own_network.py ARGS...: runs `python3 ARGS...` in a network namespace of its own, with only the
loopback interface, up; own_network.py --exec COMMAND ARGS... runs COMMAND instead. It also has a
mount namespace of its own, in which a test may mount a small file system (see tests that call
`mount`) without touching the machine's.

Tests of the application build start the stand-in update server on the fixed port that the
build's update base URL names; in a namespace of their own nothing else can hold that port and
they hold it from nobody. Where no namespace can be made (no unshare, or user namespaces turned
off) the command runs in the machine's own network.
"""
import fcntl
import os
import socket
import struct
import subprocess
import sys

MARK = "DZ_OWN_NETWORK"


def loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, struct.pack("16sh", b"lo", 0)))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def main():
    if os.environ.get(MARK) == "1":
        loopback_up()
    else:
        try:
            usable = subprocess.run(["unshare", "-rnm", "true"], capture_output=True).returncode == 0
        except OSError:
            usable = False
        if usable:
            os.environ[MARK] = "1"
            os.execvp("unshare", ["unshare", "-rnm", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
        sys.stderr.write("own_network: no network namespace; running in the machine's network\n")
    if sys.argv[1:2] == ["--exec"]:
        os.execvp(sys.argv[2], sys.argv[2:])
    os.execv(sys.executable, [sys.executable] + sys.argv[1:])


if __name__ == "__main__":
    main()
