#!/usr/bin/env python3
"""A stand-in update server for tests: HTTPS on 127.0.0.1 with a throwaway certificate.

Serves the files of --root under --base (default /offline-docs/resources/v1/). Faults are set per
file name (the part of the path after the base) in a JSON object, from --faults FILE (read again
whenever the file changes) or through the control port (plain HTTP on 127.0.0.1):

  PUT    /faults          body: {"name": {...fault...}, ...}   replaces the whole table
  PUT    /faults/NAME     body: {...fault...}                  sets one entry
  DELETE /faults                                               clears the table
  GET    /requests        the requests served so far: [{"method","path","headers":[[k,v],...]}]
  DELETE /requests        forgets them

A fault is an object with any of these keys:
  status        reply status instead of 200 (the body is then a short text unless "body" is set)
  redirect      a URL: answer 302 with this Location
  headers       extra reply headers, {"Name": "value"}
  body          reply body text instead of the file (for manifests); the file need not exist
  pad_to        pad the body with blanks at its end up to this many bytes
  extra         append this many bytes ("x") after the body; Content-Length covers them
  short         declare the full Content-Length but send only this many bytes, then close
  stall         after the headers (and "stall_after" bytes, default 0), send nothing more until
                the client goes away
  throttle      deliver the body at this many bytes per second
  no_length     send no Content-Length; the end of the body is the end of the connection
  delay         seconds to wait before the status line
  no_range      ignore Range and If-Range: always the whole file with status 200
  no_validator  send neither ETag nor Last-Modified with a file
  etag          the ETag to send with a file (default: a digest of its bytes, so it changes with them)

Files are served with Accept-Ranges, an ETag and a Last-Modified date, and a request for bytes
"N-" or "N-M" gets them with 206 and Content-Range; with If-Range only when it names the file's
ETag or Last-Modified date (otherwise the whole file with 200); 416 when N is past the end.

The first line on stdout is a JSON object: {"port", "control_port", "ca", "ca_dir", "base", "url"}.
The server ends when its stdin closes or on SIGTERM, and removes the certificates it made.
"""

import argparse
import email.utils
import hashlib
import http.server
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

STOP = threading.Event()


def make_certificates(folder):
    """A CA and a leaf for 127.0.0.1 and localhost signed by it, plus a hashed CA folder."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("leaf.key", "leaf.csr", "leaf.pem"))
    ext = os.path.join(folder, "leaf.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=update test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    ca_dir = os.path.join(folder, "ca-dir")
    os.mkdir(ca_dir)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True,
                            capture_output=True, text=True).stdout.strip()
    shutil.copy(ca, os.path.join(ca_dir, digest + ".0"))
    return cert, key, ca, ca_dir


class Faults:
    """The fault table, shared by all connections."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.table = {}
        self.path = path
        self.mtime = None

    def _reload(self):
        if not self.path:
            return
        try:
            mtime = os.stat(self.path).st_mtime_ns
        except FileNotFoundError:
            return
        if mtime != self.mtime:
            with open(self.path) as f:
                self.table = json.load(f)
            self.mtime = mtime

    def get(self, name):
        with self.lock:
            self._reload()
            return dict(self.table.get(name, {}))

    def replace(self, table):
        with self.lock:
            self.table = dict(table)

    def put(self, name, fault):
        with self.lock:
            self.table[name] = fault


class RequestLog:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def add(self, handler):
        with self.lock:
            self.entries.append({"method": handler.command, "path": handler.path,
                                 "headers": [[k, v] for k, v in handler.headers.items()]})

    def dump(self):
        with self.lock:
            return json.dumps(self.entries)

    def clear(self):
        with self.lock:
            self.entries = []


def client_gone(sock, timeout):
    """Waits up to timeout seconds; True when the peer has closed or reset the connection."""
    readable, _, _ = select.select([sock], [], [], timeout)
    if not readable:
        return False
    try:
        return sock.recv(1) == b""
    except ssl.SSLWantReadError:
        return False
    except OSError:
        return True


class UpdateHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "update-stand-in"

    def setup(self):
        # The handshake runs on this connection's thread so that a client that never completes it
        # does not hold up the others.
        self.request.settimeout(10)
        # Headers and body go out in separate writes; without this each reply waits for a delayed ACK.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        self.request.settimeout(None)
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("update_server: " + (fmt % args) + "\n")

    def do_GET(self):
        self.server.requests.add(self)
        path = urllib.parse.urlsplit(self.path).path
        base = self.server.base
        name = path[len(base):] if path.startswith(base) else None
        fault = self.server.faults.get(name) if name else {}
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))

        status = int(fault.get("status", 200))
        headers = dict(fault.get("headers", {}))
        if "redirect" in fault:
            status = int(fault.get("status", 302))
            headers["Location"] = fault["redirect"]
        if "body" in fault:
            body = fault["body"].encode()
        elif status != 200:
            body = b"status %d\n" % status
        else:
            body = self._file(name)
            if body is None:
                status, body = 404, b"404 page not found\n"
            else:
                status, body = self._ranged(name, body, fault, headers)
        if "pad_to" in fault:
            body = body.ljust(int(fault["pad_to"]), b" ")
        body += b"x" * int(fault.get("extra", 0))

        self.send_response(status)
        if status in (200, 206) and "body" not in fault:
            headers.setdefault("Content-Type", "application/octet-stream")
        for k, v in headers.items():
            self.send_header(k, v)
        if fault.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()

        if "short" in fault:
            self._send(body[:int(fault["short"])], fault)
            self.close_connection = True
        elif fault.get("stall"):
            self._send(body[:int(fault.get("stall_after", 0))], fault)
            while not STOP.is_set() and not client_gone(self.connection, 0.2):
                pass
            self.close_connection = True
        else:
            self._send(body, fault)

    def _ranged(self, name, body, fault, headers):
        """The status and the part of a file's bytes that the request's Range asks for."""
        headers.setdefault("Accept-Ranges", "bytes")
        etag = fault.get("etag", '"%s"' % hashlib.sha256(body).hexdigest()[:32])
        mtime = os.stat(os.path.join(self.server.root, *name.split("/"))).st_mtime
        modified = email.utils.formatdate(mtime, usegmt=True)
        if not fault.get("no_validator"):
            headers.setdefault("ETag", etag)
            headers.setdefault("Last-Modified", modified)
        wanted = self.headers.get("Range", "")
        if fault.get("no_range") or not wanted.startswith("bytes=") or "," in wanted:
            return 200, body
        condition = self.headers.get("If-Range")
        if condition is not None and (fault.get("no_validator") or condition not in (etag, modified)):
            return 200, body
        first, _, last = wanted[len("bytes="):].partition("-")
        try:
            start = int(first)
            end = min(int(last), len(body) - 1) if last else len(body) - 1
        except ValueError:
            return 200, body
        if start >= len(body):
            headers["Content-Range"] = "bytes */%d" % len(body)
            return 416, b""
        headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, len(body))
        return 206, body[start:end + 1]

    def _file(self, name):
        parts = name.split("/") if name else []
        if not parts or any(p in ("", ".", "..") for p in parts):
            return None
        try:
            with open(os.path.join(self.server.root, *parts), "rb") as f:
                return f.read()
        except OSError:
            return None

    def _send(self, data, fault):
        rate = int(fault.get("throttle", 0))
        try:
            if rate <= 0:
                self.wfile.write(data)
            else:
                # Ten pieces a second, each sent on its own.
                piece = max(1, rate // 10)
                for i in range(0, len(data), piece):
                    if STOP.is_set():
                        return
                    self.wfile.write(data[i:i + piece])
                    self.wfile.flush()
                    time.sleep(len(data[i:i + piece]) / rate)
            self.wfile.flush()
        except OSError:
            self.close_connection = True


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(body)

    def _json_body(self):
        length = int(self.headers.get("Content-Length", 0))
        return json.loads(self.rfile.read(length) or b"null")

    def do_PUT(self):
        state = self.server.state
        try:
            value = self._json_body()
        except ValueError as e:
            return self._reply(400, str(e).encode())
        if self.path == "/faults":
            state.faults.replace(value or {})
        elif self.path.startswith("/faults/"):
            state.faults.put(urllib.parse.unquote(self.path[len("/faults/"):]), value or {})
        else:
            return self._reply(404)
        self._reply(200, b"{}")

    do_POST = do_PUT

    def do_DELETE(self):
        state = self.server.state
        if self.path == "/faults":
            state.faults.replace({})
        elif self.path == "/requests":
            state.requests.clear()
        else:
            return self._reply(404)
        self._reply(200, b"{}")

    def do_GET(self):
        if self.path == "/requests":
            return self._reply(200, self.server.state.requests.dump().encode())
        self._reply(404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that reject the certificate or go away midway are part of the tests.
        if self.verbose:
            super().handle_error(request, client_address)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True, help="folder whose files are served")
    p.add_argument("--base", default="/offline-docs/resources/v1/")
    p.add_argument("--faults", help="JSON file with the fault table")
    p.add_argument("--cert", help="server certificate (PEM); with --key and --ca, none is generated")
    p.add_argument("--key")
    p.add_argument("--ca")
    p.add_argument("--verbose", action="store_true", help="log requests and errors to stderr")
    args = p.parse_args()

    temp = None
    if args.cert and args.key and args.ca:
        cert, key, ca, ca_dir = args.cert, args.key, args.ca, ""
    else:
        temp = tempfile.mkdtemp(prefix="update-server-")
        cert, key, ca, ca_dir = make_certificates(temp)

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)

    httpd = Server(("127.0.0.1", 0), UpdateHandler)
    httpd.tls, httpd.verbose = tls, args.verbose
    httpd.root, httpd.base = os.path.abspath(args.root), args.base
    httpd.faults, httpd.requests = Faults(args.faults), RequestLog()
    control = Server(("127.0.0.1", 0), ControlHandler)
    control.state, control.verbose = httpd, args.verbose

    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
               for s in (httpd, control)]
    for t in threads:
        t.start()

    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    port = httpd.server_address[1]
    print(json.dumps({"port": port, "control_port": control.server_address[1], "ca": ca, "ca_dir": ca_dir,
                      "base": args.base, "url": "https://127.0.0.1:%d%s" % (port, args.base)}), flush=True)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            STOP.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    while not STOP.wait(0.2):
        pass
    for s in (httpd, control):
        s.shutdown()
        s.server_close()
    if temp:
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()
