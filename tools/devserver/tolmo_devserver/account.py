# SPDX-License-Identifier: MIT
"""The demo account service: sign-in, session checks, sign-out, launcher tokens.

One account, DEMO_EMAIL with DEMO_PASSWORD (the email is matched without
regard to letter case). Sessions are random opaque tokens; only their
SHA-256 digests are kept, in account-sessions.json in the state directory
(mode 0600, replaced whole), so a session survives a restart of the demo
services as it would with a real service; each lasts SESSION_DAYS. Launcher tokens are random,
one per request, and kept in memory only for LAUNCHER_TOKEN_SECONDS.

The game redeems a launcher token once (POST /auth/redeem-launcher-token,
body {"token": ...}, answer {"email": ...}); a second redemption of the same
token is refused. Each redemption and refusal is appended to
launcher-token-redemptions.jsonl in the state directory (the account and the
outcome, never the token).

Like the real service, answers carry their meaning in the JSON body
(token, error, valid); the HTTP status only mirrors it.
"""

import hashlib
import json
import os
import secrets
import threading
import time

from .core import Response

DEMO_EMAIL = "demo@tolmo.example"
DEMO_PASSWORD = "tolmo-demo"
SESSION_DAYS = 30
LAUNCHER_TOKEN_SECONDS = 300


def _digest(token):
    return hashlib.sha256(token.encode("utf-8", "surrogateescape")).hexdigest()


class AccountService:
    def __init__(self, state_dir):
        self._path = os.path.join(state_dir, "account-sessions.json")
        self._lock = threading.Lock()
        self._sessions = self._load()  # digest of token -> {"email", "expires"}
        self._launcher_tokens = {}  # digest of token -> {"email", "expires"}
        self._redemptions_path = os.path.join(state_dir, "launcher-token-redemptions.jsonl")

    def _load(self):
        try:
            with open(self._path, encoding="utf-8") as source:
                sessions = json.load(source)
            return sessions if isinstance(sessions, dict) else {}
        except (OSError, ValueError):
            return {}

    def _save_locked(self):
        temporary = self._path + ".tmp"
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w", encoding="utf-8") as target:
            json.dump(self._sessions, target)
        os.replace(temporary, self._path)

    def _session_email_locked(self, token):
        key = _digest(token) if token is not None else None
        session = self._sessions.get(key) if key is not None else None
        if session is None:
            return None
        if session["expires"] < time.time():
            del self._sessions[key]
            self._save_locked()
            return None
        return session["email"]

    def handle(self, request):
        routes = {
            "/auth/sign-in": self.sign_in,
            "/auth/validate-session": self.validate_session,
            "/auth/sign-out": self.sign_out,
            "/auth/launcher-token": self.launcher_token,
            "/auth/redeem-launcher-token": self.redeem_launcher_token,
        }
        route = routes.get(request.path)
        if route is None:
            return None
        if request.method != "POST":
            return Response.json({"error": "Method not allowed."}, 405)
        return route(request)

    def sign_in(self, request):
        body = request.json()
        if not isinstance(body, dict):
            return Response.json({"error": "Invalid request."}, 400)
        email, password = body.get("email"), body.get("password")
        if not isinstance(email, str) or not isinstance(password, str) or not email or not password:
            return Response.json({"error": "Email and password are required."}, 400)
        if email.lower() != DEMO_EMAIL or not secrets.compare_digest(password, DEMO_PASSWORD):
            return Response.json({"error": "Invalid email or password."}, 401)
        token = secrets.token_urlsafe(32)
        with self._lock:
            self._sessions[_digest(token)] = {"email": DEMO_EMAIL,
                                     "expires": time.time() + SESSION_DAYS * 86400}
            self._save_locked()
        return Response.json({"token": token})

    def validate_session(self, request):
        with self._lock:
            valid = self._session_email_locked(request.bearer_token()) is not None
        return Response.json({"valid": valid}, 200 if valid else 401)

    def sign_out(self, request):
        token = request.bearer_token()
        with self._lock:
            if token is not None and self._sessions.pop(_digest(token), None) is not None:
                self._save_locked()
        return Response.json({"ok": True})

    def launcher_token(self, request):
        now = time.time()
        with self._lock:
            email = self._session_email_locked(request.bearer_token())
            if email is None:
                return Response.json({"error": "Session invalid or expired."}, 401)
            self._launcher_tokens = {d: v for d, v in self._launcher_tokens.items()
                                     if v["expires"] >= now}
            token = secrets.token_urlsafe(32)
            self._launcher_tokens[_digest(token)] = {"email": email,
                                            "expires": now + LAUNCHER_TOKEN_SECONDS}
        return Response.json({"token": token})

    def redeem_launcher_token(self, request):
        body = request.json()
        token = body.get("token") if isinstance(body, dict) else None
        now = time.time()
        with self._lock:
            grant = self._launcher_tokens.pop(_digest(token), None) if isinstance(token, str) else None
            valid = grant is not None and grant["expires"] >= now
            with open(self._redemptions_path, "a", encoding="utf-8") as log:
                record = {"email": grant["email"], "redeemed": True} if valid else {"redeemed": False}
                log.write(json.dumps(record) + "\n")
        if not valid:
            return Response.json({"error": "Launcher token invalid, expired or already used."}, 401)
        return Response.json({"email": grant["email"]})


def create(context):
    return AccountService(context.state_dir)
