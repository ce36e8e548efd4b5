#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A loopback HTTP server for fault tests of the download run.

    fault_server.py ROOT FAULTS_JSON [LOG]

Serves the files under ROOT with Content-Length, except for the paths named
in FAULTS_JSON ({"/path": fault}), where fault is one of
    "close-mid-body"  declares the full length, sends half, closes
    "stall"           declares the full length, sends 16 bytes, then sends
                      nothing more until the client goes away
    "status:N"        answers status N with a short body
    "empty-location"  answers 302 with an empty Location and a short body
    "endless"         answers 200 without a declared length and sends blanks
                      until the client goes away
    "huge-length"     answers 200 declaring 10^18 bytes, sends 16, then
                      nothing more until the client goes away
or an object that makes the path a content host with ranges:
    "validator"    "etag" (the default; like nginx's, made of the file's
                   modification time and length), "last-modified", "both"
                   or "none"
    "ranges"       false: Range is ignored, every answer is 200 (default true)
    "cut_at"       a list: the i-th request to the path is cut (the full
                   length declared, the connection closed) once the body
                   reaches that byte of the file; null for no cut
    "stall_at"     the same, but the body stops there and the connection
                   stays open until the client goes away
    "corrupt_continuation"  true: a 206 answer's first byte is flipped
    "no_length"    true: no Content-Length, the connection closes at the end
A "Range: bytes=N-" is answered 206 with its Content-Range unless If-Range
names another validator than the file's (then 200 with the whole file);
N at or past the end gets 416.
With LOG, every request to a host path appends one JSON line there:
{"path", "range", "if_range", "status", "sent"} (sent: body bytes written).
Prints the chosen port on one line once listening; runs until killed.
"""

import email.utils
import http.server
import json
import os
import re
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        fault = self.server.faults.get(self.path)
        if isinstance(fault, dict):
            self.serve_host(fault)
            return
        if fault and fault.startswith("status:"):
            body = b"refused\n"
            self.send_response(int(fault.split(":", 1)[1]))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if fault == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b" " * 65536)
            except OSError:
                pass
            self.close_connection = True
            return
        if fault == "huge-length":
            self.send_response(200)
            self.send_header("Content-Length", str(10**18))
            self.end_headers()
            try:
                self.wfile.write(b"PK" * 8)
                self.wfile.flush()
                self.rfile.read(1)  # returns when the client hangs up
            except OSError:
                pass
            self.close_connection = True
            return
        if fault == "empty-location":
            body = b"server bytes\n"
            self.send_response(302)
            self.send_header("Location", "")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        path = os.path.join(self.server.root, self.path.lstrip("/"))
        try:
            with open(path, "rb") as source:
                body = source.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if fault == "close-mid-body":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if fault == "stall":
            self.wfile.write(body[:16])
            self.wfile.flush()
            try:
                self.rfile.read(1)  # returns when the client hangs up
            except OSError:
                pass
            self.close_connection = True
            return
        self.wfile.write(body)

    def serve_host(self, fault):
        path = os.path.join(self.server.root, self.path.lstrip("/"))
        try:
            with open(path, "rb") as source:
                body = source.read()
            info = os.stat(path)
        except OSError:
            self.send_error(404)
            return
        with self.server.lock:
            count = self.server.counts.get(self.path, 0)
            self.server.counts[self.path] = count + 1
        kind = fault.get("validator", "etag")
        etag = '"%x-%x"' % (int(info.st_mtime), len(body))
        modified = email.utils.formatdate(info.st_mtime, usegmt=True)
        validators = []
        if kind in ("etag", "both"):
            validators.append(("ETag", etag))
        if kind in ("last-modified", "both"):
            validators.append(("Last-Modified", modified))
        asked = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        status, start = 200, 0
        match = re.fullmatch(r"bytes=(\d+)-", asked or "")
        if match and fault.get("ranges", True):
            if if_range is None or if_range in [value for _, value in validators]:
                start = int(match.group(1))
                status = 206 if start < len(body) else 416
        sent = 0
        try:
            if status == 416:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(body))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            payload = body[start:]
            if status == 206 and fault.get("corrupt_continuation") and payload:
                payload = bytes([payload[0] ^ 0xFF]) + payload[1:]
            self.send_response(status)
            for name, value in validators:
                self.send_header(name, value)
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
            if fault.get("no_length"):
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(payload)))
            self.end_headers()

            def nth(name):
                values = fault.get(name) or []
                return values[count] if count < len(values) else None
            cut, stall = nth("cut_at"), nth("stall_at")
            stop = cut if cut is not None else stall
            if stop is not None:
                payload = payload[: max(0, stop - start)]
            self.wfile.write(payload)
            self.wfile.flush()
            sent = len(payload)
            if cut is not None:
                self.close_connection = True
            elif stall is not None:
                self.rfile.read(1)  # returns when the client hangs up
                self.close_connection = True
        except OSError:
            self.close_connection = True
        finally:
            if self.server.log:
                line = json.dumps({"path": self.path, "range": asked, "if_range": if_range,
                                   "status": status, "sent": sent})
                with self.server.lock, open(self.server.log, "a") as log:
                    log.write(line + "\n")

    def log_message(self, format, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = sys.argv[1]
    server.faults = json.loads(sys.argv[2])
    server.log = sys.argv[3] if len(sys.argv) > 3 else None
    server.lock = threading.Lock()
    server.counts = {}
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
