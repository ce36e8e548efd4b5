#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A loopback content host for updates fetched entry by entry.

    entry_host.py ROOT MODES_JSON LOG

Serves the files under ROOT with Content-Length and answers one range per
request, "Range: bytes=FIRST-LAST", "bytes=FIRST-" and "bytes=-LENGTH", with
206 and its Content-Range (416 when FIRST lies past the end), except for
the paths named in MODES_JSON ({"/path": mode}):
    "no-ranges"    Range is ignored: 200 with the whole file
    "other-bytes"  the range asked for, its length and header, but every byte
                   of the body inverted
    "other-range"  206 with the bytes and Content-Range of the range one byte
                   further on
    "no-suffix"    a suffix range ("bytes=-N") gets 416
A request with more than one range gets 200 with the whole file, as common
hosts answer it. Every request appends one JSON line to LOG: {"path",
"range", "accept_encoding", "status", "sent"} (sent: the body's length, also when the client went away
before taking all of it).
Prints the chosen port on one line once listening; runs until killed.
"""

import http.server
import json
import os
import re
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle(self):
        try:
            super().handle()
        except ConnectionResetError:
            pass  # a client that dropped an answer it did not take

    def answer(self, status, body, content_range=None):
        self.send_response(status)
        if content_range:
            self.send_header("Content-Range", content_range)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            # The client stopped reading (an answer it does not take).
            self.close_connection = True
        server = self.server
        with server.lock:
            with open(server.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"path": self.path, "range": self.headers.get("Range"),
                                      "accept_encoding": self.headers.get("Accept-Encoding"),
                                      "status": status, "sent": len(body)}) + "\n")

    def do_GET(self):
        mode = self.server.modes.get(self.path, "")
        try:
            with open(os.path.join(self.server.root, self.path.lstrip("/")), "rb") as source:
                data = source.read()
        except OSError:
            self.answer(404, b"not found\n")
            return
        asked = self.headers.get("Range")
        wanted = re.fullmatch(r"bytes=(\d*)-(\d*)", asked or "")
        if asked is None or mode == "no-ranges" or not wanted or wanted.group(0) == "bytes=-":
            self.answer(200, data)
            return
        first, last = wanted.group(1), wanted.group(2)
        if first == "":
            if mode == "no-suffix":
                self.answer(416, b"", f"bytes */{len(data)}")
                return
            first, last = max(0, len(data) - int(last)), len(data) - 1
        else:
            first = int(first)
            last = len(data) - 1 if last == "" else min(int(last), len(data) - 1)
        if first >= len(data) or last < first:
            self.answer(416, b"", f"bytes */{len(data)}")
            return
        if mode == "other-range" and last + 1 < len(data):
            first, last = first + 1, last + 1
        body = data[first:last + 1]
        if mode == "other-bytes":
            body = bytes(b ^ 0xFF for b in body)
        self.answer(206, body, f"bytes {first}-{last}/{len(data)}")

    def log_message(self, format, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = sys.argv[1]
    server.modes = json.loads(sys.argv[2])
    server.log = sys.argv[3]
    server.lock = threading.Lock()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
