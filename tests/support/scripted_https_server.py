#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An HTTPS server on loopback whose answers a test scripts as it goes.

    scripted_https_server.py --cert-dir DIR [--plain]

Certificates come from the demo services' CA in DIR (made there if
missing). Once listening it prints {"ready":true,"port":N,"ca":PATH}.
With --plain it speaks plain http instead, for tests of what must never
reach such a server.

Standard input takes one JSON command per line:
  {"op":"answer","path":P,"status":S,"headers":[[N,V],...],"body":TEXT}
      later requests to path P get this answer; "body_size":N instead of
      "body" sends N bytes of the pattern i % 251, "truncate":true declares
      100 bytes more than it sends and then closes the connection,
      "endless":true declares no length and sends blanks until the client
      hangs up; "body_file":PATH sends the bytes of that file; "drip_ms":N
      sends the body a byte at a time, N milliseconds apart
  {"op":"sync","id":N}
      answered with {"ack":N} after every request line written before it
Every request is reported on standard output before it is answered:
  {"request":{"method","path","headers":[[N,V],...],"body","client_port"}}
A path without a scripted answer gets 404 with {"error":"not scripted"}.
The server ends when standard input closes.
"""

import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..",
                                "tools", "devserver"))
from tolmo_devserver import certs  # noqa: E402

_output_lock = threading.Lock()
_answers_lock = threading.Lock()
_answers = {}


def emit(value):
    with _output_lock:
        sys.stdout.write(json.dumps(value, separators=(",", ":")) + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        emit({"request": {"method": self.command, "path": self.path,
                          "headers": [[k, v] for k, v in self.headers.items()],
                          "body": body.decode("utf-8", "replace"),
                          "client_port": self.client_address[1]}})
        with _answers_lock:
            answer = _answers.get(self.path.split("?")[0])
        if answer is None:
            answer = {"status": 404, "headers": [["Content-Type", "application/json"]],
                      "body": '{"error":"not scripted"}'}
        if answer.get("endless"):
            self.send_response(answer.get("status", 200))
            for name, value in answer.get("headers", []):
                self.send_header(name, value)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b" " * 65536
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
            return
        if "body_size" in answer:
            payload = bytes(i % 251 for i in range(answer["body_size"]))
        elif "body_file" in answer:
            with open(answer["body_file"], "rb") as source:
                payload = source.read()
        else:
            payload = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        declared = len(payload) + (100 if answer.get("truncate") else 0)
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        if "drip_ms" in answer:
            try:
                for at in range(len(payload)):
                    if at > 0:
                        time.sleep(answer["drip_ms"] / 1000)
                    self.wfile.write(payload[at:at + 1])
                    self.wfile.flush()
            except OSError:
                self.close_connection = True
            return
        self.wfile.write(payload)
        if answer.get("truncate"):
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, tls):
        self.tls = tls
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--plain", action="store_true")
    options = parser.parse_args()
    ca_pem, server_pem, server_key = certs.ensure_certificates(options.cert_dir)
    tls = None
    if not options.plain:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(server_pem, server_key)
    server = Server(tls)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit({"ready": True, "port": server.server_address[1], "ca": ca_pem})
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        if command["op"] == "answer":
            with _answers_lock:
                _answers[command["path"]] = command
        emit({"ack": command.get("id", 0)})


if __name__ == "__main__":
    main()
