#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A loopback HTTP server for fault tests of the download run.

    fault_server.py ROOT FAULTS_JSON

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
Prints the chosen port on one line once listening; runs until killed.
"""

import http.server
import json
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        fault = self.server.faults.get(self.path)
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

    def log_message(self, format, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = sys.argv[1]
    server.faults = json.loads(sys.argv[2])
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
