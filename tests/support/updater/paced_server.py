#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A loopback HTTP server that sends archives slowly, for tests that act
while a download is under way.

    paced_server.py ROOT SECONDS_PER_64K

Serves the files under ROOT with Content-Length; the body of a path ending
in ".zip" goes out in pieces of 16 KiB, a quarter of SECONDS_PER_64K apart.
Prints the chosen port on one line once listening; runs until killed.
"""

import http.server
import os
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = os.path.join(self.server.root, self.path.lstrip("/"))
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if not self.path.endswith(".zip"):
                self.wfile.write(body)
                return
            for start in range(0, len(body), 16384):
                self.wfile.write(body[start:start + 16384])
                self.wfile.flush()
                time.sleep(self.server.pause)
        except OSError:
            self.close_connection = True

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = sys.argv[1]
    server.pause = float(sys.argv[2]) / 4
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
