#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The demo content host's archive answers: validators and ranges.

    python3 tests/devserver/devserver_test.py [-v]

Runs tools/devserver/tolmo-devserver on free ports with a state directory
of its own and asks for the base archive over HTTPS.
"""

import email.utils
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "tools", "devserver", "tolmo-devserver")
ARCHIVE = "/mac/1.0.0.base.zip"
# Every answer here is paced (the demo's slow-host option), so the ranges are
# checked as a paced host sends them.
RATE = 4_000_000


class ArchiveAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="tolmo-devserver-test-")
        cls.server = subprocess.Popen(
            [sys.executable, SERVER, "--state-dir", cls.state, "--port-account", "0",
             "--port-content", "0", "--port-update", "0", "--content-rate", str(RATE)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = json.loads(cls.server.stdout.readline())
        cls.port = ready["ports"]["content"]
        cls.tls = ssl.create_default_context(cafile=ready["ca"])
        with open(os.path.join(cls.state, "content", ARCHIVE.lstrip("/")), "rb") as source:
            cls.whole = source.read()

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait()
        shutil.rmtree(cls.state)

    def get(self, headers=None, method="GET"):
        connection = http.client.HTTPSConnection("localhost", self.port, context=self.tls)
        connection.request(method, ARCHIVE, headers=headers or {})
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        return answer, body

    def test_whole_archive_carries_its_validators(self):
        answer, body = self.get(method="HEAD")
        self.assertEqual(answer.status, 200)
        etag = answer.getheader("ETag")
        self.assertRegex(etag, r'^"[0-9a-f]+-[0-9a-f]+"$')  # strong: no W/
        self.assertIsNotNone(email.utils.parsedate_to_datetime(answer.getheader("Last-Modified")))
        self.assertIsNotNone(email.utils.parsedate_to_datetime(answer.getheader("Date")))
        self.assertEqual(answer.getheader("Accept-Ranges"), "bytes")
        self.assertEqual(int(answer.getheader("Content-Length")), len(self.whole))
        self.assertEqual(body, b"")
        again, _ = self.get(method="HEAD")
        self.assertEqual(again.getheader("ETag"), etag)

    def test_ranges(self):
        size = len(self.whole)
        head, _ = self.get(method="HEAD")
        etag, modified = head.getheader("ETag"), head.getheader("Last-Modified")
        cases = [
            # (Range, If-Range, status, (start, end) of the body or None for all)
            ("bytes=100-199", None, 206, (100, 200)),
            ("bytes=100-", None, 206, (100, size)),
            ("bytes=-50", None, 206, (size - 50, size)),
            ("bytes=10-%d" % (size * 2), None, 206, (10, size)),
            ("bytes=100-", etag, 206, (100, size)),
            ("bytes=100-", modified, 206, (100, size)),
            ("bytes=100-", '"other"', 200, None),
            ("bytes=100-", "Mon, 01 Jan 2001 00:00:00 GMT", 200, None),
            ("bytes=0-1,5-6", None, 200, None),
            ("bytes=abc", None, 200, None),
            ("bytes=%d-" % size, None, 416, (0, 0)),
        ]
        for wanted, if_range, status, span in cases:
            with self.subTest(range=wanted, if_range=if_range):
                headers = {"Range": wanted}
                if if_range:
                    headers["If-Range"] = if_range
                answer, body = self.get(headers)
                self.assertEqual(answer.status, status)
                start, end = span if span else (0, size)
                self.assertEqual(body, self.whole[start:end])
                if status == 206:
                    self.assertEqual(answer.getheader("Content-Range"),
                                     "bytes %d-%d/%d" % (start, end - 1, size))
                    self.assertEqual(answer.getheader("ETag"), etag)
                if status == 416:
                    self.assertEqual(answer.getheader("Content-Range"), "bytes */%d" % size)


if __name__ == "__main__":
    unittest.main()
