#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Drives one tolmo-invoke --session for bench/updater/resume.sh: starts
download_update (async), and once the archive file in the staging folder
holds PERCENT % of SIZE bytes, pauses it with pause_download.

    pause_session.py GAME_DIR SIZE PERCENT -- INVOKE_ARGUMENTS...

Prints one JSON object: the kept bytes, when pause_download was sent and
when it resolved (seconds since the epoch), and the download's outcome.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time


def main():
    game, size, percent = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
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
    process.stdin.close()
    process.wait()
    print(json.dumps({
        "kept": os.stat(staged).st_size,
        "sent": sent,
        "resolved": results["pause"][0],
        "pause": results["pause"][1],
        "download": results["download"][1],
    }))


if __name__ == "__main__":
    main()
