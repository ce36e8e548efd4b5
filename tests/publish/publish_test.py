#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of tools/publish/tolmo-publish-catalogue, run as a publisher runs it.

    python3 tests/publish/publish_test.py [-v]
"""

import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "publish", "tolmo-publish-catalogue")


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


def trusted_comment(signature_path):
    with open(signature_path, encoding="utf-8") as source:
        line = source.read().splitlines()[2]
    assert line.startswith("trusted comment: "), line
    return line[len("trusted comment: "):]


class PublishTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name
        os.makedirs(os.path.join(self.dir, "mac"))
        with open(os.path.join(self.dir, "mac", "1.0.0.base.zip"), "wb") as archive:
            archive.write(b"base archive")
        with open(os.path.join(self.dir, "mac", "1.0.1.patch.zip"), "wb") as archive:
            archive.write(b"patch")
        self.catalogue = os.path.join(self.dir, "version-history.json")
        self.write_catalogue({"latestVersion": "1.0.1", "currentBase": "1.0.0", "versions": [
            {"version": "1.0.0", "type": "base"},
            {"version": "1.0.1", "type": "patch", "previousVersion": "1.0.0", "notes": [1]}]})
        self.public = os.path.join(self.dir, "content.pub")
        self.secret = os.path.join(self.dir, "content.key")
        subprocess.run(["minisign", "-G", "-W", "-p", self.public, "-s", self.secret],
                       check=True, stdout=subprocess.DEVNULL)

    def tearDown(self):
        self._dir.cleanup()

    def write_catalogue(self, value):
        with open(self.catalogue, "w", encoding="utf-8") as target:
            target.write(value if isinstance(value, str) else json.dumps(value))

    def read(self, path):
        with open(path, "rb") as source:
            return source.read()

    def leftovers(self):
        return [name for name in os.listdir(self.dir) if name.endswith(".tmp")]

    def verify(self):
        return subprocess.run(["minisign", "-V", "-q", "-p", self.public, "-m", self.catalogue],
                              capture_output=True).returncode

    def test_hashes_and_a_timestamped_signature_that_verifies(self):
        before = int(time.time())
        result = run(self.catalogue, "--sign", self.secret, "--trusted-comment", "demo\tlatest:1.0.1")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.catalogue, encoding="utf-8") as source:
            catalogue = json.load(source)
        self.assertEqual(catalogue["versions"][0]["size"], len(b"base archive"))
        self.assertEqual(len(catalogue["versions"][1]["sha256"]), 64)
        self.assertEqual(catalogue["versions"][1]["notes"], [1])
        self.assertEqual(self.verify(), 0)
        fields = trusted_comment(self.catalogue + ".minisig").split("\t")
        self.assertEqual(fields[1:], ["demo", "latest:1.0.1"])
        self.assertTrue(fields[0].startswith("timestamp:"), fields)
        self.assertGreaterEqual(int(fields[0][len("timestamp:"):]), before)
        self.assertLessEqual(int(fields[0][len("timestamp:"):]), int(time.time()))
        self.assertEqual(self.leftovers(), [])

    def test_a_zip_archive_gets_an_entry_index_pinned_beside_its_digest(self):
        import hashlib
        import zipfile
        import zlib
        patch = os.path.join(self.dir, "mac", "1.0.1.patch.zip")
        with zipfile.ZipFile(patch, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("data/", "")
            archive.writestr("data/a.txt", "a 1.0.1")
        # A pin left by an earlier publication of a file that is no ZIP goes.
        self.write_catalogue({"latestVersion": "1.0.1", "currentBase": "1.0.0", "versions": [
            {"version": "1.0.0", "type": "base", "entryIndex": {"path": "/stale"}},
            {"version": "1.0.1", "type": "patch", "previousVersion": "1.0.0"}]})
        result = run(self.catalogue)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.catalogue, encoding="utf-8") as source:
            base, entry = json.load(source)["versions"]
        self.assertNotIn("entryIndex", base)
        index = self.read(patch + ".entries.json")
        self.assertEqual(entry["entryIndex"], {"path": "/mac/1.0.1.patch.zip.entries.json",
                                               "sha256": hashlib.sha256(index).hexdigest(),
                                               "size": len(index)})
        empty = hashlib.sha256(b"").hexdigest()
        self.assertEqual(json.loads(index), {"format": 1, "entries": [
            {"name": "data/", "size": 0, "crc32": 0, "sha256": empty},
            {"name": "data/a.txt", "size": 7, "crc32": zlib.crc32(b"a 1.0.1"),
             "sha256": hashlib.sha256(b"a 1.0.1").hexdigest()}]})
        self.assertEqual(self.leftovers(), [])
        self.assertEqual([n for n in os.listdir(os.path.join(self.dir, "mac")) if n.endswith(".tmp")], [])

    def test_each_signature_is_newer_than_the_one_it_replaces(self):
        # A signature from a clock that ran ahead, or from earlier this second.
        ahead = int(time.time()) + 3600
        for comment in (None, "file:version-history.json"):
            with self.subTest(comment=comment):
                self.assertEqual(run(self.catalogue, "--sign", self.secret).returncode, 0)
                signature = self.catalogue + ".minisig"
                with open(signature, encoding="utf-8") as source:
                    lines = source.read().splitlines()
                lines[2] = f"trusted comment: timestamp:{ahead}\tfile:x"
                with open(signature, "w", encoding="utf-8") as target:
                    target.write("\n".join(lines) + "\n")
                args = [self.catalogue, "--sign", self.secret]
                if comment:
                    args += ["--trusted-comment", comment]
                result = run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                expected = f"timestamp:{ahead + 1}" + (f"\t{comment}" if comment else "")
                self.assertEqual(trusted_comment(signature), expected)
                self.assertEqual(self.verify(), 0)

    def test_no_timestamp_past_64_bits_or_a_day_ahead_of_the_clock(self):
        signature = self.catalogue + ".minisig"
        self.assertEqual(run(self.catalogue, "--sign", self.secret).returncode, 0)
        with open(signature, encoding="utf-8") as source:
            lines = source.read().splitlines()
        now = int(time.time())
        cases = [(2**64 - 1, "the largest time a launcher reads"),
                 (now + 2 * 24 * 3600, "more than a day ahead of this computer's clock"),
                 (253402300800, "more than a day ahead of this computer's clock")]
        for before, text in cases:
            with self.subTest(before=before):
                lines[2] = f"trusted comment: timestamp:{before}"
                with open(signature, "w", encoding="utf-8") as target:
                    target.write("\n".join(lines) + "\n")
                old_catalogue = self.read(self.catalogue)
                old_signature = self.read(signature)
                result = run(self.catalogue, "--sign", self.secret)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(text, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertEqual(self.read(self.catalogue), old_catalogue)
                self.assertEqual(self.read(signature), old_signature)
                self.assertEqual(self.leftovers(), [])
        # Removed, the clock's time serves again.
        os.remove(signature)
        self.assertEqual(run(self.catalogue, "--sign", self.secret).returncode, 0)
        seconds = int(trusted_comment(signature).split("\t")[0].partition(":")[2])
        self.assertLessEqual(abs(seconds - int(time.time())), 5)

    def test_the_files_keep_their_modes(self):
        signature = self.catalogue + ".minisig"
        for catalogue_mode, signature_mode in ((0o644, None), (0o640, 0o604)):
            with self.subTest(catalogue=oct(catalogue_mode)):
                if signature_mode is not None:
                    os.chmod(signature, signature_mode)
                elif os.path.exists(signature):
                    os.remove(signature)
                os.chmod(self.catalogue, catalogue_mode)
                self.assertEqual(run(self.catalogue).returncode, 0)
                self.assertEqual(stat.S_IMODE(os.stat(self.catalogue).st_mode), catalogue_mode)
                self.assertEqual(run(self.catalogue, "--sign", self.secret).returncode, 0)
                self.assertEqual(stat.S_IMODE(os.stat(self.catalogue).st_mode), catalogue_mode)
                # A new signature takes the catalogue's mode; an old one keeps its own.
                self.assertEqual(stat.S_IMODE(os.stat(signature).st_mode),
                                 signature_mode or catalogue_mode)

    def test_a_failed_signing_leaves_the_published_pair_as_it_was(self):
        self.assertEqual(run(self.catalogue, "--sign", self.secret).returncode, 0)
        old_catalogue = self.read(self.catalogue)
        old_signature = self.read(self.catalogue + ".minisig")
        with open(os.path.join(self.dir, "mac", "1.0.1.patch.zip"), "ab") as archive:
            archive.write(b" changed")
        for key in (os.path.join(self.dir, "missing.key"), self.public):
            with self.subTest(key=os.path.basename(key)):
                result = run(self.catalogue, "--sign", key)
                self.assertEqual(result.returncode, 1)
                self.assertIn("minisign failed", result.stderr)
                self.assertEqual(self.read(self.catalogue), old_catalogue)
                self.assertEqual(self.read(self.catalogue + ".minisig"), old_signature)
                self.assertEqual(self.verify(), 0)
                self.assertEqual(self.leftovers(), [])

    def test_a_malformed_catalogue_gives_one_line_and_changes_nothing(self):
        cases = [
            ('{"latestVersion": "1.0.1", "versions": ["1.0.0"]}',
             'entry 0 of "versions" is not an object'),
            ('{"versions": [{"version": "1.0.0"}, {"type": "patch"}]}',
             'entry 1 of "versions" has no "version" text'),
            ('{"versions": {"version": "1.0.0"}}', '"versions" is not an array'),
            ('["1.0.0"]', "it is not a JSON object"),
            ('{"versions": [', "is not JSON"),
            ('{"versions": [{"version": "9.9.9", "type": "base"}]}', "no archive for version 9.9.9"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                self.write_catalogue(text)
                result = run(self.catalogue, "--sign", self.secret)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("tolmo-publish-catalogue: "),
                                result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.read(self.catalogue).decode(), text)
                self.assertFalse(os.path.exists(self.catalogue + ".minisig"))
                self.assertEqual(self.leftovers(), [])

    def test_a_timestamp_in_the_given_comment_is_a_usage_error(self):
        result = run(self.catalogue, "--sign", self.secret, "--trusted-comment",
                     "demo\ttimestamp:1")
        self.assertEqual(result.returncode, 2)
        self.assertIn("may not hold a timestamp", result.stderr)


if __name__ == "__main__":
    unittest.main()
