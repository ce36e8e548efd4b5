#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Drives one tolmo-invoke --session for bench/updater/limit.sh and measures
the bytes of the downloads it runs, as they land on disk.

    limit_session.py rate   GAME_DIR TMP_DIR -- INVOKE_ARGUMENTS...
    limit_session.py shared GAME_DIR TMP_DIR -- INVOKE_ARGUMENTS...

rate:   limit 4 MB/s, a game download (async), 11 s; then 8 MB/s, 5 s more.
shared: limit 4 MB/s, a self-update download and a game download at once
        (both async), 11 s.
The limit changes through set_download_limit lines of the same session.
Prints one JSON object of the figures; the session is killed at the end.
"""

import glob
import json
import os
import queue
import subprocess
import sys
import threading
import time

LIMIT = 4_000_000
RAISED = 8_000_000
SAMPLE_SECONDS = 0.02


class Session:
    def __init__(self, argv, tmp_dir):
        environment = dict(os.environ, TMPDIR=tmp_dir)
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=environment)
        self.outcomes = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        # Progress events come by the thousand; only outcome lines are kept.
        for line in self.process.stdout:
            if not line.startswith('{"event"'):
                self.outcomes.put(json.loads(line))

    def send(self, call):
        self.process.stdin.write(json.dumps(call) + "\n")
        self.process.stdin.flush()

    def call(self, call):
        self.send(call)
        outcome = self.outcomes.get(timeout=60)
        if "error" in outcome:
            sys.exit("limit_session: %s failed: %s" % (call["cmd"], outcome["error"]))
        return outcome.get("ok")

    def limit(self, rate):
        self.call({"cmd": "set_download_limit", "args": {"bytesPerSecond": rate}})

    def end(self):
        self.process.kill()
        self.process.wait()


def size_of(pattern):
    return sum(os.path.getsize(p) for p in glob.glob(pattern, recursive=True))


class Samples:
    """(seconds, bytes) of each watched file, every SAMPLE_SECONDS."""

    def __init__(self, patterns):
        self.patterns = patterns
        self.times = []
        self.sizes = {name: [] for name in patterns}

    def run_until(self, deadline):
        while time.monotonic() < deadline:
            self.times.append(time.monotonic())
            for name, pattern in self.patterns.items():
                self.sizes[name].append(size_of(pattern))
            time.sleep(SAMPLE_SECONDS)

    def at(self, name, moment):
        """Bytes of `name` at the last sample not after `moment`."""
        index = max(i for i, t in enumerate(self.times) if t <= moment)
        return self.sizes[name][index]

    def rate(self, names, start, end):
        return sum(self.at(n, end) - self.at(n, start) for n in names) / (end - start)


def wait_for(patterns, session):
    while not all(size_of(p) > 0 for p in patterns):
        if session.process.poll() is not None:
            sys.exit("limit_session: tolmo-invoke ended before its downloads began")
        time.sleep(SAMPLE_SECONDS)
    return time.monotonic()


def windows(samples, names, start, end, width, step):
    out, moment = [], start
    while moment + width <= end + 1e-9:
        out.append(samples.rate(names, moment, moment + width))
        moment += step
    return out


def measure_rate(game, argv, tmp_dir):
    session = Session(argv, tmp_dir)
    session.limit(LIMIT)
    session.send({"cmd": "download_update", "args": {"installDir": game}, "id": 1, "async": True})
    archive = os.path.join(game, ".patch_tmp", "*.zip")
    samples = Samples({"game": archive})
    began = wait_for([archive], session)
    start = began + 1.0  # the first second: connection, the budget's first pieces
    samples.run_until(start + 10.0)
    raised = time.monotonic()
    session.limit(RAISED)
    samples.run_until(raised + 5.0)
    session.end()
    names = ["game"]
    return {
        "average": samples.rate(names, start, start + 10.0),
        "windows": windows(samples, names, start, start + 10.0, 2.0, 0.5),
        "raised_first_second": samples.rate(names, raised, raised + 1.0),
        "raised_after": windows(samples, names, raised + 1.0, raised + 5.0, 1.0, 0.5),
        "raised_average": samples.rate(names, raised + 1.0, raised + 5.0),
    }


def measure_shared(game, argv, tmp_dir):
    session = Session(argv, tmp_dir)
    session.limit(LIMIT)
    handle = session.call({"cmd": "plugin:updater|check"})
    if not handle:
        sys.exit("limit_session: the update host offered no update")
    session.send({"cmd": "plugin:updater|download", "args": {"rid": handle["rid"]}, "id": 1,
                  "async": True})
    session.send({"cmd": "download_update", "args": {"installDir": game}, "id": 2, "async": True})
    patterns = {"self-update": os.path.join(tmp_dir, "**", "update.tar.gz"),
                "game": os.path.join(game, ".patch_tmp", "*.zip")}
    samples = Samples(patterns)
    start = wait_for(patterns.values(), session) + 1.0
    samples.run_until(start + 10.0)
    session.end()
    return {
        "sum": samples.rate(list(patterns), start, start + 10.0),
        "self-update": samples.rate(["self-update"], start, start + 10.0),
        "game": samples.rate(["game"], start, start + 10.0),
    }


def main():
    mode, game, tmp_dir, separator, *argv = sys.argv[1:]
    assert separator == "--"
    measure = {"rate": measure_rate, "shared": measure_shared}[mode]
    print(json.dumps(measure(game, argv, tmp_dir)))


if __name__ == "__main__":
    main()
