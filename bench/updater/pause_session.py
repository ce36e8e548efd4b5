#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Drives one tolmo-invoke --session for bench/updater/resume.sh: starts
download_update (async), and once the archive file in the staging folder
holds PERCENT % of SIZE bytes, pauses it with pause_download; then resumes
it with download_update in the same session, as the player does.

    pause_session.py GAME_DIR SIZE PERCENT ACCESS_LOG -- INVOKE_ARGUMENTS...

ACCESS_LOG is nginx's, lines "URI STATUS BYTES MSEC". Prints one JSON
object: the kept bytes, when pause_download was sent and resolved and when
nginx logged the paused transfer's end (seconds since the epoch), the
download's outcome, and for the resumed run its seconds, the archive bytes
it fetched and its answers' statuses.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time


def main():
    game, size, percent, log = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    argv = sys.argv[sys.argv.index("--") + 1:]
    process = subprocess.Popen(argv + ["--session"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    outcomes = queue.Queue()

    def read():
        for line in process.stdout:
            if not line.startswith('{"event"'):
                outcomes.put((time.time(), json.loads(line)))

    threading.Thread(target=read, daemon=True).start()

    def send(call):
        process.stdin.write(json.dumps(call) + "\n")
        process.stdin.flush()

    args = {"installDir": game}
    send({"cmd": "download_update", "args": args, "id": 1, "async": True})
    staged = os.path.join(game, ".patch_tmp", "1.0.0.zip")
    target = size * percent / 100
    while True:
        try:
            held = os.stat(staged).st_size
        except FileNotFoundError:
            held = 0
        if held >= target:
            break
        if process.poll() is not None or not outcomes.empty():
            sys.exit("pause_session: the download ended before the pause")
        time.sleep(0.0005)
    sent = time.time()
    send({"cmd": "pause_download", "args": args})
    results = {}
    while len(results) < 2:
        at, outcome = outcomes.get(timeout=60)
        results["download" if outcome.get("id") == 1 else "pause"] = (at, outcome)
    kept = os.stat(staged).st_size

    def archive_lines():
        with open(log) as f:
            return [line.split() for line in f if line.startswith("/mac/")]

    for _ in range(200):
        if archive_lines():
            break
        time.sleep(0.01)
    host_end = float(archive_lines()[-1][3])
    open(log, "w").close()
    # As resume.sh settles before each timed run.
    os.sync()
    started = time.time()
    send({"cmd": "download_update", "args": args})
    _, resumed = outcomes.get(timeout=300)
    resumed_seconds = time.time() - started
    if resumed != {"ok": None}:
        sys.exit("pause_session: the resumed download failed: %s" % json.dumps(resumed))
    process.stdin.close()
    process.wait()
    lines = archive_lines()
    print(json.dumps({
        "kept": kept,
        "sent": sent,
        "resolved": results["pause"][0],
        "host_end": host_end,
        "pause": results["pause"][1],
        "download": results["download"][1],
        "resumed_seconds": resumed_seconds,
        "fetched": sum(int(line[2]) for line in lines),
        "requests": ",".join(line[1] for line in lines),
    }))


if __name__ == "__main__":
    main()
