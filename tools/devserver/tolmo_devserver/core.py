# SPDX-License-Identifier: MIT
"""The listeners of the demo services and the routing to service modules.

Each listener (account, content, update) is an HTTPS server on loopback
with its own port, served by a list of service modules. A module is a
Python module in this package with

    create(context) -> service     # once, after every port is known
    service.handle(request) -> Response or None

and optionally add_arguments(parser) for its own command-line options.
handle() answers a request or returns None to pass it to the next module;
a request no module takes gets 404. Requests run on threads of their own,
so a service guards its shared state itself.

Nothing secret is logged: one line per request on standard error, with the
listener, method, path and status only.
"""

import email.message
import email.utils
import http.server
import importlib
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from . import certs


class Request:
    """One request as a service module sees it."""

    def __init__(self, method, target, headers, body, listener):
        parts = urllib.parse.urlsplit(target)
        self.method = method
        self.target = target
        self.path = parts.path
        self.query = urllib.parse.parse_qs(parts.query)
        self.headers = headers  # case-insensitive lookup: headers.get("Authorization")
        self.body = body
        self.listener = listener

    def json(self):
        """The body as JSON, or None when it is not JSON."""
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None

    def bearer_token(self):
        """The text after "Bearer " in Authorization, or None without one."""
        value = self.headers.get("Authorization")
        if value is None or not value.startswith("Bearer "):
            return None
        return value[len("Bearer "):]


class Response:
    """A status, headers and a body: bytes, or a file path sent in chunks."""

    def __init__(self, status=200, body=b"", headers=None, file=None, rate=0):
        self.status = status
        self.body = body
        self.file = file
        self.headers = list(headers or [])
        self.rate = rate  # bytes per second for a file body; 0: as fast as it goes

    @staticmethod
    def json(value, status=200):
        body = json.dumps(value, separators=(",", ":")).encode("utf-8")
        return Response(status, body, [("Content-Type", "application/json")])


class Context:
    """What modules are told at start: where state lives and the listeners' URLs."""

    def __init__(self, state_dir, options, urls):
        self.state_dir = state_dir
        self.options = options
        self.urls = urls  # listener name -> "https://localhost:PORT"
        self.ca_file = None  # the CA that signed the listeners' certificate


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tolmo-devserver"
    sys_version = ""

    def _serve(self):
        length = self.headers.get("Content-Length")
        try:
            body = self.rfile.read(int(length)) if length else b""
        except ValueError:
            self.send_error(400)
            return
        request = Request(self.command, self.path, self.headers, body, self.server.listener_name)
        response = None
        try:
            for service in self.server.services:
                response = service.handle(request)
                if response is not None:
                    break
        except Exception as error:  # a fault in a module answers 500, the server stays up
            print(f"{self.server.listener_name}: {type(error).__name__}: {error}", file=sys.stderr)
            response = Response.json({"error": "Internal server error."}, 500)
        if response is None:
            response = Response.json({"error": "Not found."}, 404)
        self._send(response)

    def _send(self, response):
        if response.file:
            self._send_file(response)
            return
        self.send_response(response.status)
        for name, value in response.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(response.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(response.body)

    def _send_file(self, response):
        """A file body with its validators, whole or one range of it.

        The ETag (strong: size and modification time) and Last-Modified
        let a client continue a body by range; a Range of one span is
        answered 206 with its Content-Range (If-Range: only while the
        validator it names still holds), a span past the end 416, anything
        else (several spans, a malformed header) with the whole body.
        """
        info = os.stat(response.file)
        size = info.st_size
        etag = '"%x-%x"' % (size, info.st_mtime_ns)
        last_modified = email.utils.formatdate(info.st_mtime, usegmt=True)
        status, start, end = response.status, 0, size
        wanted = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if wanted is not None and if_range is not None and if_range not in (etag, last_modified):
            wanted = None  # the client's copy is of another version: send it whole
        span = _single_range(wanted, size) if response.status == 200 else None
        if span == "unsatisfiable":
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if span is not None:
            status, (start, end) = 206, span
        self.send_response(status)
        for name, value in response.headers:
            self.send_header(name, value)
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", last_modified)
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        if self.command == "HEAD":
            return
        chunk_size = 1 << 16 if not response.rate else max(1024, response.rate // 20)
        with open(response.file, "rb") as source:
            source.seek(start)
            left = end - start
            while left > 0 and (chunk := source.read(min(chunk_size, left))):
                self.wfile.write(chunk)
                left -= len(chunk)
                if response.rate:
                    self.wfile.flush()
                    time.sleep(len(chunk) / response.rate)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

    def log_request(self, code="-", size="-"):
        method = self.command or "-"
        path = urllib.parse.urlsplit(self.path or "").path
        print(f"{self.server.listener_name} {method} {path} {code}", file=sys.stderr, flush=True)

    def log_message(self, format, *args):
        pass  # errors of the framework may carry request text; keep the log to one line each


def _single_range(header, size):
    """(start, end) of a "bytes=" Range of one span within `size` bytes,
    "unsatisfiable" for a span that starts past the end, None when the
    header is absent, malformed or asks for several spans (the whole body
    is then sent, as RFC 9110 lets a server do)."""
    if header is None or not header.startswith("bytes=") or "," in header:
        return None
    first, dash, last = header[len("bytes="):].strip().partition("-")
    if not dash or not (first.isdigit() or last.isdigit()):
        return None
    if (first and not first.isdigit()) or (last and not last.isdigit()):
        return None
    if not first:  # the last N bytes
        length = int(last)
        if length == 0:
            return "unsatisfiable"
        return (max(0, size - length), size)
    start = int(first)
    if start >= size:
        return "unsatisfiable"
    end = size if not last else min(size, int(last) + 1)
    if end <= start:
        return None
    return (start, end)


class _TlsServer(http.server.ThreadingHTTPServer):
    """Handshakes on the request's own thread, so a silent client holds up nobody."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, family, tls, listener_name):
        self.address_family = family
        self.tls = tls
        self.listener_name = listener_name
        self.services = []
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-answer is no fault of ours


def _bind(port, tls, name):
    """Listens on 127.0.0.1 and, where it exists, on ::1 at the same port."""
    servers = [_TlsServer(("127.0.0.1", port), socket.AF_INET, tls, name)]
    port = servers[0].server_address[1]
    try:
        servers.append(_TlsServer(("::1", port), socket.AF_INET6, tls, name))
    except OSError:
        pass
    return servers


def _import_services(names, quiet=False):
    modules = []
    for name in names:
        try:
            modules.append(importlib.import_module(f"{__package__}.{name}"))
        except ModuleNotFoundError as error:
            if error.name != f"{__package__}.{name}":
                raise  # the module exists but something it imports does not
            if not quiet:
                print(f"tolmo-devserver: no module {name}, skipped", file=sys.stderr)
    return modules


def add_arguments(parser, listeners):
    for module in {m for names in listeners.values() for m in _import_services(names, quiet=True)}:
        if hasattr(module, "add_arguments"):
            module.add_arguments(parser)


def serve(listeners, ports, state_dir, options, cert_dir=None, ready=None):
    """Starts every listener and serves until the process ends.

    listeners: name -> list of module names; ports: name -> port (0: any);
    cert_dir: where the certificates live (default: state_dir).
    Prints one JSON line on standard output once all are listening:
    {"ready":true,"ports":{...},"ca":PATH,"cert":PATH}.
    """
    os.makedirs(state_dir, exist_ok=True)
    ca_pem, server_pem, server_key = certs.ensure_certificates(cert_dir or state_dir)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(server_pem, server_key)

    bound = {name: _bind(ports[name], tls, name) for name in listeners}
    chosen = {name: servers[0].server_address[1] for name, servers in bound.items()}
    context = Context(state_dir, options,
                      {name: f"https://localhost:{port}" for name, port in chosen.items()})
    context.ca_file = ca_pem
    for name, module_names in listeners.items():
        services = [module.create(context) for module in _import_services(module_names)]
        for server in bound[name]:
            server.services = services

    threads = []
    for servers in bound.values():
        for server in servers:
            thread = threading.Thread(target=server.serve_forever, daemon=True)
            thread.start()
            threads.append(thread)
    line = {"ready": True, "ports": chosen, "ca": ca_pem, "cert": server_pem}
    print(json.dumps(line, separators=(",", ":")), flush=True)
    if ready:
        ready(context)
    for thread in threads:
        thread.join()
