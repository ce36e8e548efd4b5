#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A content host on loopback for the updater's tests: serves the files
under ROOT as a plain host does, or with the faults a test sets per path.

    content_host.py ROOT [--modes JSON] [--tls CERT_DIR]

Once listening it prints {"ready": true, "port": N} on one line (with --tls
also "ca": PATH, the CA file that certifies it as "localhost"). It answers
GET and HEAD over plain http, or over https with --tls (certificates from
the demo services' CA kept in CERT_DIR). It ends when its standard input
closes.

MODES maps a path, or an fnmatch pattern ("/mac/*.zip", "*"), to a mode. A
request takes the mode of its exact path, else of the first pattern that
matches it in the order given, else the empty mode: the file with
Content-Length, single ranges honoured, no validators. A mode's members,
all optional:

  What is served
    "status"         N: a fixed answer of that status with "body" (default
                     "refused\\n") and "headers"; no file, ranges or validators
    "body"           TEXT served in place of the file (ranges apply to it)
    "headers"        {NAME: VALUE, ...} or [[NAME, VALUE], ...], added to
                     every answer of the path
    "endless"        true: 200 without a length, blanks until the client
                     goes away
  Validators (none unless asked)
    "etag"           "strong" (made like nginx's, of the file's modification
                     time and length), "weak" (the same with W/), or the
                     literal value to send
    "last_modified"  "file" (the file's modification time), "now" (the
                     answer's own Date, so a weak one), or a literal date
  Ranges: "bytes=A-B", "bytes=A-" and "bytes=-N" get 206 with Content-Range;
  a range that starts at or past the end gets 416; several ranges, or a header
  that is not a range, get 200 with everything
    "ranges"         false: Range is ignored, every answer is 200
    "suffix"         what "bytes=-N" gets: "honour" (the default), "ignore"
                     (200 with everything) or "refuse" (416)
    "if_range"       "check" (the default: a range is honoured only without
                     If-Range or when it names the strong ETag or the
                     Last-Modified the answer would carry) or "ignore"
    "content_range"  the Content-Range a 206 carries, a template of {first},
                     {last} and {size}; default "bytes {first}-{last}/{size}",
                     "" sends none
    "corrupt"        "first" (the body's first byte flipped) or "all" (every
                     byte inverted), in 206 answers, and in 200 answers too
                     with "corrupt_whole": true
  Length, cuts, stalls and pace
    "length"         "none": no Content-Length, the connection closes after
                     the body; N: N declared whatever is sent
    "cut_at"         B: the body ends once it reaches byte B of the file
                     (or "body"), whatever was declared, and the connection
                     closes
    "stall_at"       B: the body stops at byte B of the file (or "body"); the
                     connection stays open until the client goes away
    "piece", "pause" the body goes out in writes of "piece" bytes (default
                     65536) with "pause" seconds after each (default 0)
  "status", "cut_at" and "stall_at" may each be a list: its i-th value
  applies to the i-th request of the path (counted from 0; null, or past the
  list's end: none).

Standard input takes one JSON command per line, each answered by one line:
  {"op": "requests"}  ->  {"requests": [R, ...], "served": {"bytes": B,
      "requests": N}}: the requests answered since the last such command
      (waiting up to 5 s for those still under way), oldest first, each
      R = {"method", "path", "range", "if_range", "accept_encoding", "status",
      "content_range", "length", "sent", "start", "end"} (range, if_range,
      accept_encoding: the request's headers; content_range, length: the answer's; null
      where absent; sent: the body bytes written; start, end: seconds since
      the host started, when the request's head was read and when its
      answer ended); served: the body bytes and requests of every answer
      since the start
  {"op": "modes", "modes": MODES}  ->  {"ok": true}: later requests take
      these modes, and the requests of each path are counted from 0 again
"""

import argparse
import email.utils
import fnmatch
import http.server
import json
import os
import posixpath
import re
import ssl
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..",
                                "tools", "devserver"))


class Host(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, root, modes, tls):
        self.root = os.path.realpath(root)
        self.tls = tls
        self.changed = threading.Condition()
        self.modes = modes
        self.counts = {}
        self.log = []
        self.in_flight = 0
        self.served_bytes = 0
        self.served_requests = 0
        self.started = time.time()
        self.monotonic_start = time.monotonic()
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # A client that hangs up is no fault of ours; anything else is.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def clock(self):
        """Seconds since the host started."""
        return round(time.monotonic() - self.monotonic_start, 6)

    def begin(self, path):
        """The mode for `path` and how many requests to it came before."""
        with self.changed:
            self.in_flight += 1
            mode = self.modes.get(path)
            if mode is None:
                mode = next((m for key, m in self.modes.items() if fnmatch.fnmatchcase(path, key)),
                            {})
            count = self.counts.get(path, 0)
            self.counts[path] = count + 1
            return mode, count

    def end(self, entry):
        with self.changed:
            self.log.append(entry)
            self.served_bytes += entry["sent"]
            self.served_requests += 1
            self.in_flight -= 1
            self.changed.notify_all()

    def take_requests(self):
        with self.changed:
            self.changed.wait_for(lambda: self.in_flight == 0, timeout=5)
            taken, self.log = self.log, []
            return {"requests": taken,
                    "served": {"bytes": self.served_bytes, "requests": self.served_requests}}

    def set_modes(self, modes):
        with self.changed:
            self.modes = modes
            self.counts = {}


def nth(mode, name, count):
    value = mode.get(name)
    if isinstance(value, list):
        return value[count] if count < len(value) else None
    return value


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    answer_date = None

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    def date_time_string(self, timestamp=None):
        # The Date of an answer whose Last-Modified is "now" is that very date.
        return self.answer_date or super().date_time_string(timestamp)

    def log_message(self, format, *args):
        pass

    def answer(self, with_body):
        path = urllib.parse.urlsplit(self.path).path
        self.answer_date = None
        mode, count = self.server.begin(path)
        self.entry = {"method": self.command, "path": self.path,
                      "range": self.headers.get("Range"), "if_range": self.headers.get("If-Range"),
                      "accept_encoding": self.headers.get("Accept-Encoding"),
                      "status": None, "content_range": None, "length": None, "sent": 0,
                      "start": self.server.clock()}
        self.with_body = with_body
        try:
            self.respond(path, mode, count)
        except OSError:
            self.close_connection = True
        finally:
            self.entry["end"] = self.server.clock()
            self.server.end(self.entry)

    def start(self, status, headers, length):
        self.entry["status"] = status
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
            if name.lower() == "content-range":
                self.entry["content_range"] = value
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.entry["length"] = length
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def send_body(self, body, piece=65536, pause=0):
        if not self.with_body:
            return
        for at in range(0, len(body), piece):
            self.wfile.write(body[at:at + piece])
            self.entry["sent"] += len(body[at:at + piece])
            if pause:
                time.sleep(pause)

    def wait_for_hang_up(self):
        self.rfile.read(1)
        self.close_connection = True

    def resource(self, path, mode):
        """The bytes served at `path` and their modification time, or None."""
        if "body" in mode:
            return mode["body"].encode(), self.server.started
        relative = posixpath.normpath(path).lstrip("/")
        file = os.path.realpath(os.path.join(self.server.root, relative))
        if not file.startswith(self.server.root + os.sep) or not os.path.isfile(file):
            return None
        with open(file, "rb") as source:
            return source.read(), os.stat(file).st_mtime

    def respond(self, path, mode, count):
        headers = mode.get("headers", [])
        headers = [tuple(h) for h in (headers.items() if isinstance(headers, dict) else headers)]
        status = nth(mode, "status", count)
        if status is not None:
            body = mode.get("body", "refused\n").encode()
            self.start(status, headers, len(body))
            self.send_body(body)
            return
        if mode.get("endless"):
            self.start(200, headers, None)
            while self.with_body:
                self.send_body(b" " * 65536)
            return
        found = self.resource(path, mode)
        if found is None:
            body = b"not found\n"
            self.start(404, [], len(body))
            self.send_body(body)
            return
        data, mtime = found
        size = len(data)

        now = time.time()
        self.answer_date = email.utils.formatdate(now, usegmt=True)
        strong = '"%x-%x"' % (int(mtime), size)
        etag = mode.get("etag")
        etag = {"strong": strong, "weak": "W/" + strong}.get(etag, etag)
        modified = mode.get("last_modified")
        modified = {"file": email.utils.formatdate(mtime, usegmt=True),
                    "now": self.answer_date}.get(modified, modified)
        if etag is not None:
            headers.append(("ETag", etag))
        if modified is not None:
            headers.append(("Last-Modified", modified))

        status, first, last = self.range_asked(mode, size, etag, modified)
        if status == 416:
            self.start(416, headers + [("Content-Range", "bytes */%d" % size)], 0)
            return
        payload = data[first:last + 1]
        if status == 206:
            template = mode.get("content_range", "bytes {first}-{last}/{size}")
            if template:
                headers.append(("Content-Range",
                                template.format(first=first, last=last, size=size)))
        corrupt = mode.get("corrupt")
        if payload and corrupt and (status == 206 or mode.get("corrupt_whole")):
            if corrupt == "all":
                payload = bytes(b ^ 0xFF for b in payload)
            else:
                payload = bytes([payload[0] ^ 0xFF]) + payload[1:]

        length = mode.get("length", len(payload))
        self.start(status, headers, None if length == "none" else length)
        cut, stall = nth(mode, "cut_at", count), nth(mode, "stall_at", count)
        stop = cut if cut is not None else stall
        if stop is not None:
            payload = payload[:max(0, stop - first)]
        self.send_body(payload, mode.get("piece", 65536), mode.get("pause", 0))
        if not self.with_body:
            return
        if cut is not None:
            self.close_connection = True
        elif stall is not None:
            self.wait_for_hang_up()
        elif length != len(payload):
            self.close_connection = True

    def range_asked(self, mode, size, etag, modified):
        """(status, first, last) for the answer's bytes of the resource."""
        whole = (200, 0, size - 1)
        asked = self.headers.get("Range")
        if asked is None or not mode.get("ranges", True):
            return whole
        if_range = self.headers.get("If-Range")
        if if_range is not None and mode.get("if_range", "check") == "check":
            strong_etag = etag is not None and not etag.startswith("W/")
            if not ((strong_etag and if_range == etag) or if_range == modified):
                return whole
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", asked.strip())
        if not match or not (match.group(1) or match.group(2)):
            return whole
        if not match.group(1):
            suffix = mode.get("suffix", "honour")
            if suffix == "ignore":
                return whole
            wanted = int(match.group(2))
            if suffix == "refuse" or wanted == 0 or size == 0:
                return 416, 0, -1
            return 206, max(0, size - wanted), size - 1
        first = int(match.group(1))
        last = int(match.group(2)) if match.group(2) else None
        if last is not None and last < first:
            return whole
        if first >= size:
            return 416, 0, -1
        return 206, first, size - 1 if last is None else min(last, size - 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--modes", default="{}")
    parser.add_argument("--tls", metavar="CERT_DIR")
    options = parser.parse_args()
    tls, ready = None, {"ready": True}
    if options.tls:
        from tolmo_devserver import certs
        ca_pem, server_pem, server_key = certs.ensure_certificates(options.tls)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(server_pem, server_key)
        ready["ca"] = ca_pem
    host = Host(options.root, json.loads(options.modes), tls)
    threading.Thread(target=host.serve_forever, daemon=True).start()
    ready["port"] = host.server_address[1]
    print(json.dumps(ready), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        if command.get("op") == "requests":
            answer = host.take_requests()
        elif command.get("op") == "modes":
            host.set_modes(command["modes"])
            answer = {"ok": True}
        else:
            answer = {"error": "unknown command"}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
