# SPDX-License-Identifier: MIT
"""The demo services' certificates, made with the openssl command.

A private CA (ca.pem, ca.key) and a server certificate for localhost,
127.0.0.1 and ::1 signed by it (server.pem, server.key) live in the state
directory. They are made on first start and reused afterwards, so a build
that trusts ca.pem or pins server.pem keeps working across restarts; a
certificate within a week of its end (judged by its file's age) is replaced. Several servers
starting at once on one directory take a lock, and every file appears by
rename, whole.
"""

import fcntl
import os
import subprocess
import tempfile
import time

CA_DAYS = 3650
# Clients cap the lifetime of a server certificate they accept.
SERVER_DAYS = 397
SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def _openssl(*args, cwd):
    subprocess.run(("openssl",) + args, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _fresh(path, days):
    """Made by us less than `days` minus a week ago, so good for a while yet."""
    try:
        age = time.time() - os.stat(path).st_mtime
    except OSError:
        return False
    return 0 <= age < (days - 7) * 86400


def _make_key(path, cwd):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", path, cwd=cwd)
    os.chmod(os.path.join(cwd, path), 0o600)


def ensure_certificates(state_dir):
    """Returns the paths (ca.pem, server.pem, server.key) in state_dir."""
    os.makedirs(state_dir, exist_ok=True)
    ca_pem = os.path.join(state_dir, "ca.pem")
    ca_key = os.path.join(state_dir, "ca.key")
    server_pem = os.path.join(state_dir, "server.pem")
    server_key = os.path.join(state_dir, "server.key")
    with open(os.path.join(state_dir, ".certificates.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        have_ca = os.path.exists(ca_key) and _fresh(ca_pem, CA_DAYS)
        if have_ca and os.path.exists(server_key) and _fresh(server_pem, SERVER_DAYS):
            return ca_pem, server_pem, server_key
        with tempfile.TemporaryDirectory(dir=state_dir) as work:
            if not have_ca:
                _make_key("ca.key", work)
                _openssl("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.pem",
                         "-days", str(CA_DAYS), "-subj", "/CN=Tolmo demo services CA",
                         "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=work)
            else:
                for name in ("ca.key", "ca.pem"):
                    with open(os.path.join(state_dir, name), "rb") as src, \
                            open(os.path.join(work, name), "wb") as dst:
                        dst.write(src.read())
            _make_key("server.key", work)
            with open(os.path.join(work, "server.ext"), "w") as ext:
                ext.write(SERVER_EXTENSIONS)
            _openssl("req", "-new", "-key", "server.key", "-out", "server.csr",
                     "-subj", "/CN=localhost", cwd=work)
            _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                     "-days", str(SERVER_DAYS), "-extfile", "server.ext", "-out", "server.pem",
                     cwd=work)
            # The CA goes first: a server certificate never exists without it.
            if not have_ca:
                os.replace(os.path.join(work, "ca.key"), ca_key)
                os.replace(os.path.join(work, "ca.pem"), ca_pem)
            os.replace(os.path.join(work, "server.key"), server_key)
            os.replace(os.path.join(work, "server.pem"), server_pem)
    return ca_pem, server_pem, server_key
