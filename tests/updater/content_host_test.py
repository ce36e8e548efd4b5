#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The updater tests' content host (tests/support/updater/content_host.py)
answers each mode as it says: run against it over loopback.

    content_host_test.py CERT_DIR
"""

import email.utils
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HOST = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support", "updater",
                    "content_host.py")
DATA = bytes(range(256)) * 4  # 1 KiB
MTIME = 1_700_000_000
ETAG = '"%x-%x"' % (MTIME, len(DATA))
DATE = email.utils.formatdate(MTIME, usegmt=True)
CERT_DIR = None


class Host:
    def __init__(self, root, modes, tls=False):
        argv = [sys.executable, HOST, root, "--modes", json.dumps(modes)]
        if tls:
            argv += ["--tls", CERT_DIR]
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.ready = json.loads(self.process.stdout.readline())

    def command(self, value):
        self.process.stdin.write(json.dumps(value) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def connection(self):
        if "ca" in self.ready:
            context = ssl.create_default_context(cafile=self.ready["ca"])
            return http.client.HTTPSConnection("localhost", self.ready["port"], context=context)
        return http.client.HTTPConnection("127.0.0.1", self.ready["port"])

    def get(self, path, headers=None, method="GET"):
        connection = self.connection()
        connection.request(method, path, headers=headers or {})
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        return answer, body

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class ContentHostTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(self.dir.name, "mac"))
        self.file = os.path.join(self.dir.name, "mac", "a.zip")
        with open(self.file, "wb") as out:
            out.write(DATA)
        os.utime(self.file, (MTIME, MTIME))

    def tearDown(self):
        self.dir.cleanup()

    def host(self, modes, tls=False):
        host = Host(self.dir.name, modes, tls)
        self.addCleanup(host.close)
        return host

    def test_answers_by_mode(self):
        flipped = bytes([DATA[10] ^ 0xFF]) + DATA[11:20]
        cases = [
            # (mode, request headers, status, headers the answer carries, body)
            ({}, {}, 200, {"Content-Length": "1024", "ETag": None, "Last-Modified": None}, DATA),
            ({}, {"Range": "bytes=10-19"}, 206, {"Content-Range": "bytes 10-19/1024"}, DATA[10:20]),
            ({}, {"Range": "bytes=1000-"}, 206, {"Content-Range": "bytes 1000-1023/1024"},
             DATA[1000:]),
            ({}, {"Range": "bytes=1000-5000"}, 206, {"Content-Range": "bytes 1000-1023/1024"},
             DATA[1000:]),
            ({}, {"Range": "bytes=-4"}, 206, {"Content-Range": "bytes 1020-1023/1024"},
             DATA[-4:]),
            ({}, {"Range": "bytes=1024-"}, 416, {"Content-Range": "bytes */1024"}, b""),
            ({}, {"Range": "bytes=0-1,5-6"}, 200, {"Content-Range": None}, DATA),
            ({}, {"Range": "bytes=9-3"}, 200, {}, DATA),
            ({"ranges": False}, {"Range": "bytes=10-19"}, 200, {"Content-Range": None}, DATA),
            ({"suffix": "ignore"}, {"Range": "bytes=-4"}, 200, {}, DATA),
            ({"suffix": "refuse"}, {"Range": "bytes=-4"}, 416, {}, b""),
            ({"suffix": "refuse"}, {"Range": "bytes=10-19"}, 206, {}, DATA[10:20]),
            ({"etag": "strong", "last_modified": "file"}, {}, 200,
             {"ETag": ETAG, "Last-Modified": DATE}, DATA),
            ({"etag": "weak"}, {}, 200, {"ETag": "W/" + ETAG}, DATA),
            ({"etag": '"v1"'}, {}, 200, {"ETag": '"v1"'}, DATA),
            # If-Range: honoured only on a strong validator the answer carries.
            ({"etag": "strong"}, {"Range": "bytes=10-", "If-Range": ETAG}, 206, {}, DATA[10:]),
            ({"etag": "strong"}, {"Range": "bytes=10-", "If-Range": '"other"'}, 200, {}, DATA),
            ({"etag": "weak"}, {"Range": "bytes=10-", "If-Range": "W/" + ETAG}, 200, {}, DATA),
            ({"last_modified": "file"}, {"Range": "bytes=10-", "If-Range": DATE}, 206, {},
             DATA[10:]),
            ({}, {"Range": "bytes=10-", "If-Range": ETAG}, 200, {}, DATA),
            ({"if_range": "ignore"}, {"Range": "bytes=10-", "If-Range": '"other"'}, 206, {},
             DATA[10:]),
            ({"content_range": "bytes 0-{last}/{size}"}, {"Range": "bytes=10-19"}, 206,
             {"Content-Range": "bytes 0-19/1024"}, DATA[10:20]),
            ({"content_range": ""}, {"Range": "bytes=10-19"}, 206, {"Content-Range": None},
             DATA[10:20]),
            ({"corrupt": "first"}, {"Range": "bytes=10-19"}, 206, {}, flipped),
            ({"corrupt": "first"}, {}, 200, {}, DATA),
            ({"corrupt": "all", "corrupt_whole": True}, {}, 200, {},
             bytes(b ^ 0xFF for b in DATA)),
            ({"body": "other bytes"}, {"Range": "bytes=6-"}, 206,
             {"Content-Range": "bytes 6-10/11"}, b"bytes"),
            ({"status": 503, "headers": {"Retry-After": "1"}}, {}, 503, {"Retry-After": "1"},
             b"refused\n"),
            ({"status": 302, "headers": [["Location", ""]], "body": ""}, {}, 302,
             {"Location": ""}, b""),
            ({"piece": 100, "pause": 0.001}, {}, 200, {}, DATA),
        ]
        for mode, headers, status, carried, body in cases:
            with self.subTest(mode=mode, headers=headers):
                host = self.host({"/mac/a.zip": mode})
                answer, got = host.get("/mac/a.zip", headers)
                self.assertEqual(answer.status, status)
                for name, value in carried.items():
                    self.assertEqual(answer.getheader(name), value, name)
                self.assertEqual(got, body)
                served = host.command({"op": "requests"})
                self.assertEqual(served["requests"][0]["sent"], len(body))
                self.assertEqual(served["served"], {"bytes": len(body), "requests": 1})

    def test_a_last_modified_of_now_is_the_answers_date(self):
        host = self.host({"/mac/a.zip": {"last_modified": "now"}})
        answer, _ = host.get("/mac/a.zip")
        self.assertEqual(answer.getheader("Last-Modified"), answer.getheader("Date"))

    def test_missing_files_and_paths_out_of_the_root_are_not_found(self):
        outside = tempfile.NamedTemporaryFile()
        self.addCleanup(outside.close)
        os.symlink(outside.name, os.path.join(self.dir.name, "mac", "out.zip"))
        host = self.host({})
        for path in ["/mac/none.zip", "/mac", "/mac/out.zip", "/mac/../../" + outside.name]:
            with self.subTest(path=path):
                self.assertEqual(host.get(path)[0].status, 404)

    def test_modes_by_exact_path_then_the_first_matching_pattern(self):
        os.link(self.file, os.path.join(self.dir.name, "mac", "b.zip"))
        with open(os.path.join(self.dir.name, "index.json"), "w") as out:
            out.write("{}")
        host = self.host({"*.json": {"status": 500}, "/mac/a.zip": {"status": 404},
                          "/mac/*": {"status": 403}, "*": {"status": 402}})
        for path, status in [("/mac/a.zip", 404), ("/mac/b.zip", 403), ("/index.json", 500),
                             ("/x", 402), ("/mac/a.zip?q=1", 404)]:
            with self.subTest(path=path):
                self.assertEqual(host.get(path)[0].status, status)

    def test_lists_apply_to_the_nth_request_and_new_modes_count_again(self):
        host = self.host({"/mac/a.zip": {"status": [503, None, 500]}})
        self.assertEqual([host.get("/mac/a.zip")[0].status for _ in range(4)],
                         [503, 200, 500, 200])
        host.command({"op": "modes", "modes": {"/mac/a.zip": {"status": [504]}}})
        self.assertEqual([host.get("/mac/a.zip")[0].status for _ in range(2)], [504, 200])

    def test_cuts_stalls_and_declared_lengths(self):
        host = self.host({"/mac/a.zip": {"cut_at": [100, None], "etag": "strong"}})
        connection = host.connection()
        connection.request("GET", "/mac/a.zip", headers={"Range": "bytes=40-"})
        answer = connection.getresponse()
        self.assertEqual(answer.getheader("Content-Length"), str(len(DATA) - 40))
        with self.assertRaises(http.client.IncompleteRead) as cut:
            answer.read()
        self.assertEqual(cut.exception.partial, DATA[40:100])
        connection.close()
        self.assertEqual(host.get("/mac/a.zip")[1], DATA)

        host = self.host({"/mac/a.zip": {"stall_at": 16, "length": 10**18}})
        raw = socket.create_connection(("127.0.0.1", host.ready["port"]))
        raw.sendall(b"GET /mac/a.zip HTTP/1.1\r\nHost: x\r\n\r\n")
        raw.settimeout(0.5)
        seen = b""
        with self.assertRaises(socket.timeout):
            while True:
                seen += raw.recv(4096)
        self.assertIn(b"Content-Length: %d\r\n" % 10**18, seen)
        self.assertTrue(seen.endswith(DATA[:16]))
        raw.close()
        requests = host.command({"op": "requests"})["requests"]
        self.assertEqual([(r["status"], r["length"], r["sent"]) for r in requests],
                         [(200, 10**18, 16)])

        host = self.host({"/mac/a.zip": {"length": "none"}, "/endless": {"endless": True}})
        answer, body = host.get("/mac/a.zip")
        self.assertEqual((answer.getheader("Content-Length"), body), (None, DATA))
        connection = host.connection()
        connection.request("GET", "/endless")
        answer = connection.getresponse()
        self.assertEqual(answer.read(200000), b" " * 200000)
        connection.close()

    def test_the_log_tells_each_request_and_its_answer(self):
        host = self.host({"/mac/a.zip": {"etag": "strong"}})
        host.get("/mac/a.zip", {"Range": "bytes=0-9", "If-Range": ETAG,
                                "Accept-Encoding": "identity"})
        host.get("/mac/a.zip", {"Accept-Encoding": "gzip"}, method="HEAD")
        answer = host.command({"op": "requests"})
        for request in answer["requests"]:
            start, end = request.pop("start"), request.pop("end")
            self.assertLessEqual(start, end)
        self.assertEqual(answer["requests"], [
            {"method": "GET", "path": "/mac/a.zip", "range": "bytes=0-9", "if_range": ETAG,
             "accept_encoding": "identity", "status": 206, "content_range": "bytes 0-9/1024",
             "length": 10, "sent": 10},
            {"method": "HEAD", "path": "/mac/a.zip", "range": None, "if_range": None,
             "accept_encoding": "gzip", "status": 200, "content_range": None, "length": 1024,
             "sent": 0},
        ])
        self.assertEqual(host.command({"op": "requests"}),
                         {"requests": [], "served": {"bytes": 10, "requests": 2}})

    def test_a_request_under_way_is_logged_before_the_log_is_read(self):
        host = self.host({"/mac/a.zip": {"piece": 256, "pause": 0.2}})
        connection = host.connection()
        connection.request("GET", "/mac/a.zip")
        connection.getresponse()  # the head; the body is still on its way
        start = time.monotonic()
        requests = host.command({"op": "requests"})["requests"]
        self.assertGreater(time.monotonic() - start, 0.3)
        self.assertEqual([r["sent"] for r in requests], [len(DATA)])
        # Four pieces, each followed by its pause.
        self.assertGreaterEqual(requests[0]["end"] - requests[0]["start"], 0.8)
        connection.close()

    def test_https(self):
        host = self.host({}, tls=True)
        answer, body = host.get("/mac/a.zip")
        self.assertEqual((answer.status, body), (200, DATA))


if __name__ == "__main__":
    CERT_DIR = sys.argv.pop(1)
    unittest.main()
