# SPDX-License-Identifier: MIT
"""The demo content host: the version catalogue and the game archives.

At start it writes a small demo game into content/ of the state directory:
a base archive and a chain of patches, each a ZIP whose entries stand as the
files should in the install directory (Tolmo.app with an executable in
Contents/MacOS, a manifest.txt naming every game file, some data). The last
patch drops a data file and a folder, so the manifest clean-up has work.

The catalogue is completed by the publisher's command
(tools/publish/tolmo-publish-catalogue): every entry gets the sha256 and
size of its archive, and the catalogue is signed with the development
content key that a development build makes (content-key/ in the build
directory, beside the default state directory), or with the key that
--content-signing-key names. Without a key the catalogue is not signed. The
publisher puts the signing time into the trusted comment ("timestamp:SECONDS"
before the demo's own fields); a launcher refuses a
catalogue signed before the newest it has accepted from this address, and
each start signs afresh, so a restarted host is never older.

    GET /version-history.json          the catalogue, its bytes as signed
    GET /version-history.json.minisig  its minisign signature
    GET /mac/<version>.base.zip        the base archive (Content-Length set)
    GET /mac/<version>.patch.zip       a patch archive

Run alone, `python3 -m tolmo_devserver.content DIR [SECRET_KEY]` writes the
same files into DIR, for a static server of one's own.
"""

import hashlib
import json
import os
import subprocess
import sys
import zipfile

from . import demo_game
from .core import Response

BASE_VERSION = "1.0.0"
PATCH_VERSIONS = ["1.0.1", "1.0.2"]

# A fixed time stamp keeps the archives byte-identical between starts.
_ZIP_TIME = (2024, 1, 1, 0, 0, 0)
TEXTURE_BYTES = 1 << 20


def _noise(size):
    """Fixed bytes that do not compress: a SHA-256 chain."""
    out, block = bytearray(), b"tolmo"
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def _game_files(version, game=None):
    """The install tree of one version: relative path -> bytes.

    game: keyword arguments of demo_game.program (where the game redeems
    its token and records the outcome); without them it only reports."""
    files = {
        "Tolmo.app/Contents/Info.plist": (
            '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
            "<key>CFBundleExecutable</key><string>Tolmo</string>"
            f"<key>CFBundleShortVersionString</key><string>{version}</string>"
            "</dict></plist>\n").encode(),
        "Tolmo.app/Contents/MacOS/Tolmo": demo_game.program(version, **(game or {})),
        "Tolmo.app/Contents/Resources/readme.txt": f"Tolmo demo v{version}\n".encode(),
        "data/levels/level1.dat": bytes(range(256)) * 64,
        # Incompressible, so that a paced download takes a while.
        "data/textures.dat": _noise(TEXTURE_BYTES),
        "data/version-notes.txt": f"Notes for v{version}\n".encode(),
    }
    # Files that the newest version no longer ships.
    if version != PATCH_VERSIONS[-1]:
        files["data/old/retired.dat"] = b"retired content\n" * 32
    files["manifest.txt"] = "".join(f"{path}\n" for path in sorted(files)).encode()
    return files


def _write_archive(path, files, names):
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED) as archive:
        for name in names:
            info = zipfile.ZipInfo(name, _ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o755 if "/MacOS/" in name else 0o644) << 16
            archive.writestr(info, files[name])
    os.replace(path + ".tmp", path)


PUBLISHER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.realpath(__file__)))), "publish", "tolmo-publish-catalogue")
CATALOGUE_NAME = "version-history.json"


def generate(directory, game=None, signing_key=None):
    """Writes version-history.json (with archive hashes, signed when a key is
    given) and mac/*.zip under directory; returns the catalogue."""
    mac = os.path.join(directory, "mac")
    os.makedirs(mac, exist_ok=True)
    versions = [{"version": BASE_VERSION, "type": "base"}]

    base = _game_files(BASE_VERSION, game)
    _write_archive(os.path.join(mac, f"{BASE_VERSION}.base.zip"), base, sorted(base))
    previous, previous_files = BASE_VERSION, base
    for version in PATCH_VERSIONS:
        files = _game_files(version, game)
        # A patch carries what changed, and always the manifest.
        changed = [name for name in sorted(files) if previous_files.get(name) != files[name]]
        _write_archive(os.path.join(mac, f"{version}.patch.zip"), files, changed)
        versions.append({"version": version, "type": "patch", "previousVersion": previous})
        previous, previous_files = version, files

    catalogue = {"latestVersion": PATCH_VERSIONS[-1], "currentBase": BASE_VERSION,
                 "versions": versions}
    path = os.path.join(directory, CATALOGUE_NAME)
    with open(path, "w", encoding="utf-8") as target:
        json.dump(catalogue, target, indent=2)
        target.write("\n")
    # A signature of an earlier start must not stand beside an unsigned one.
    if os.path.exists(path + ".minisig"):
        os.remove(path + ".minisig")
    command = [sys.executable, PUBLISHER, path]
    if signing_key:
        command += ["--sign", signing_key, "--trusted-comment",
                    f"demo catalogue\tlatest:{catalogue['latestVersion']}"]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    with open(path, encoding="utf-8") as source:
        return json.load(source)


def add_arguments(parser):
    parser.add_argument("--content-rate", type=int, default=0, metavar="BYTES",
                        help="send game archives (whole or a range of one) at this many bytes per second "
                             "(default: unpaced)")
    parser.add_argument("--content-signing-key", metavar="FILE",
                        help="minisign secret key that signs the catalogue (default: "
                             "content-key/development.key beside the state directory, if any)")


class ContentService:
    def __init__(self, directory, game=None, rate=0, signing_key=None):
        self._directory = directory
        self._rate = rate
        generate(directory, game, signing_key)
        self._archives = set(os.listdir(os.path.join(directory, "mac")))
        # Served as written: the signature is over these exact bytes.
        self._published = {}
        for name in (CATALOGUE_NAME, CATALOGUE_NAME + ".minisig"):
            if os.path.exists(os.path.join(directory, name)):
                with open(os.path.join(directory, name), "rb") as source:
                    self._published["/" + name] = source.read()

    def handle(self, request):
        if request.method not in ("GET", "HEAD"):
            return None
        if request.path in self._published:
            kind = "application/json" if request.path.endswith(".json") else "text/plain"
            return Response(200, self._published[request.path], [("Content-Type", kind)])
        prefix = "/mac/"
        name = request.path[len(prefix):] if request.path.startswith(prefix) else None
        if name in self._archives:
            return Response(200, file=os.path.join(self._directory, "mac", name),
                            headers=[("Content-Type", "application/zip")], rate=self._rate)
        return None


def create(context):
    # The demo game redeems its token at this run's account service.
    game = {"account_url": context.urls.get("account"), "ca_file": context.ca_file,
            "runs_file": os.path.join(context.state_dir, demo_game.RUNS_FILE_NAME)}
    key = getattr(context.options, "content_signing_key", None)
    if key is None:
        beside = os.path.join(os.path.dirname(context.state_dir), "content-key", "development.key")
        key = beside if os.path.exists(beside) else None
    return ContentService(os.path.join(context.state_dir, "content"), game,
                          getattr(context.options, "content_rate", 0), key)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        print("usage: python3 -m tolmo_devserver.content DIR [SECRET_KEY]", file=sys.stderr)
        sys.exit(2)
    generate(sys.argv[1], signing_key=sys.argv[2] if len(sys.argv) == 3 else None)
