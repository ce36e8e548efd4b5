#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A loopback HTTP content host that answers single range requests.

    range_server.py ROOT MODES_JSON

Serves the files under ROOT with Content-Length; a request with a header
"Range: bytes=FIRST-LAST" gets 206 with those bytes and a Content-Range,
except for the paths named in MODES_JSON ({"/path": mode}):
    "no-ranges"    ignores Range and answers 200 with the whole file
    "wrong-bytes"  answers the range with its right length and header, but
                   with every byte of the body inverted
    "slow"         sends each answer in 256-byte pieces, 20 ms apart
    "status:N"     answers status N with a short body
GET /_served answers {"bytes": N, "requests": N}: the body bytes and the
requests served so far, itself not counted.
Prints the chosen port on one line once listening; runs until killed.
"""

import http.server
import json
import os
import re
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def send_body(self, body, slow):
        if not slow:
            self.wfile.write(body)
            return
        try:
            for start in range(0, len(body), 256):
                self.wfile.write(body[start:start + 256])
                self.wfile.flush()
                time.sleep(0.02)
        except OSError:
            self.close_connection = True

    def do_GET(self):
        server = self.server
        if self.path == "/_served":
            with server.lock:
                body = json.dumps({"bytes": server.bytes, "requests": server.requests}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        mode = server.modes.get(self.path, "")
        if mode.startswith("status:"):
            body = b"refused\n"
            self.send_response(int(mode.split(":", 1)[1]))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        try:
            with open(os.path.join(server.root, self.path.lstrip("/")), "rb") as source:
                data = source.read()
        except OSError:
            self.send_error(404)
            return
        wanted = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if wanted and mode != "no-ranges":
            first, last = int(wanted.group(1)), min(int(wanted.group(2)), len(data) - 1)
            body = data[first:last + 1]
            if mode == "wrong-bytes":
                body = bytes(b ^ 0xFF for b in body)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        else:
            body = data
            self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        with server.lock:
            server.bytes += len(body)
            server.requests += 1
        self.send_body(body, mode == "slow")

    def log_message(self, format, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = sys.argv[1]
    server.modes = json.loads(sys.argv[2])
    server.lock = threading.Lock()
    server.bytes = 0
    server.requests = 0
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
