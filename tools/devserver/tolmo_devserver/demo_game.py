# SPDX-License-Identifier: MIT
"""The demo game's program: what runs when the launcher starts Tolmo.app.

Like the real game it takes over the signed-in player from the launcher: it
reads the one-shot launcher token from "tolmo_launch.token" in the user's
temporary directory (TMPDIR when set and not empty, else XDG_RUNTIME_DIR
when set and not empty, else /tmp, the order in which the launcher writes
it), removes the file, and redeems the token at the demo account service
(POST /auth/redeem-launcher-token). The outcome, who it was signed in as or
why not, is appended as one JSON line to the run record of the demo
services' state directory, where a test reads it. The token itself is
never written anywhere.
"""

TOKEN_FILE_NAME = "tolmo_launch.token"
RUNS_FILE_NAME = "demo-game-runs.jsonl"

_PROGRAM = r'''#!/usr/bin/env python3
# Tolmo demo game v@VERSION@: redeems the launcher token, records the outcome.
import json
import os
import ssl
import sys
import urllib.error
import urllib.request

VERSION = @VERSION_JSON@
ACCOUNT_URL = @ACCOUNT_URL_JSON@
CA_FILE = @CA_FILE_JSON@
RUNS_FILE = @RUNS_FILE_JSON@


def temp_dir():
    for name in ("TMPDIR", "XDG_RUNTIME_DIR"):
        value = os.environ.get(name)
        if value:
            return value
    return "/tmp"


def redeem():
    path = os.path.join(temp_dir(), "@TOKEN_FILE@")
    try:
        with open(path, encoding="utf-8") as source:
            token = source.read()
    except OSError as error:
        return {"error": f"no launcher token: {error.strerror}"}
    try:
        os.remove(path)  # one shot: nothing is left for another reader
    except OSError:
        pass
    if ACCOUNT_URL is None:
        return {"error": "no account service configured"}
    request = urllib.request.Request(
        ACCOUNT_URL + "/auth/redeem-launcher-token",
        data=json.dumps({"token": token}).encode("utf-8"),
        headers={"Content-Type": "application/json"}, method="POST")
    context = ssl.create_default_context(cafile=CA_FILE)
    try:
        with urllib.request.urlopen(request, context=context, timeout=30) as answer:
            body = json.load(answer)
    except urllib.error.HTTPError as error:
        body = json.load(error)
    except (OSError, ValueError) as error:
        return {"error": f"account service unreachable: {error}"}
    if isinstance(body, dict) and isinstance(body.get("email"), str):
        return {"signedInAs": body["email"]}
    return {"error": body.get("error", "unexpected answer") if isinstance(body, dict)
            else "unexpected answer"}


def main():
    print(f"Tolmo demo game v{VERSION}")
    outcome = {"version": VERSION, **redeem()}
    if RUNS_FILE is not None:
        with open(RUNS_FILE, "a", encoding="utf-8") as target:
            target.write(json.dumps(outcome) + "\n")
    print(json.dumps(outcome))
    return 0 if "signedInAs" in outcome else 1


sys.exit(main())
'''


def program(version, account_url=None, ca_file=None, runs_file=None):
    """The game's executable for one version, as bytes."""
    import json

    text = _PROGRAM
    for key, value in {"@VERSION_JSON@": json.dumps(version),
                       "@ACCOUNT_URL_JSON@": json.dumps(account_url),
                       "@CA_FILE_JSON@": json.dumps(ca_file),
                       "@RUNS_FILE_JSON@": json.dumps(runs_file),
                       "@VERSION@": version,
                       "@TOKEN_FILE@": TOKEN_FILE_NAME}.items():
        text = text.replace(key, value)
    # json.dumps gives null where Python wants None.
    return text.replace("= null\n", "= None\n").encode()
