#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds launcher bundles and update archives for the self-update tests.

    make_update.py bundle DIR VERSION
        writes DIR (a bundle folder) as VERSION ships it
    make_update.py archive OUT VERSION [--top NAME] [--attack KIND] [--grow FILE:BYTES]
        writes a gzip-compressed tar of that bundle, its top folder NAME
        (default "Tolmo Launcher.app"); KIND adds one hostile entry or
        breaks the archive's shape: dotdot, absolute, symlink-out,
        hardlink-out, hardlink-to-symlink, symlink-through-link, two-tops,
        no-executable, plain-tar, fifo, loose-modes (every file and folder
        writable by all, the executable set-uid); --grow appends BYTES of
        filler to FILE (a name below Contents/, e.g. MacOS/Launcher)

Every file of a version names that version, so a bundle that mixes two
versions shows it.
"""

import argparse
import gzip
import io
import os
import sys
import tarfile


def bundle_files(version):
    return {
        "Contents/Info.plist": f"<plist><dict><key>CFBundleVersion</key><string>{version}</string></dict></plist>\n",
        "Contents/MacOS/Launcher": f"#!/bin/sh\necho 'launcher {version}'\n",
        "Contents/Resources/version.txt": f"{version}\n",
        "Contents/Resources/data/blob.bin": f"{version}:" + "x" * 5000 + "\n",
    }


def write_bundle(directory, version):
    for name, text in bundle_files(version).items():
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as target:
            target.write(text)
        os.chmod(path, 0o755 if "/MacOS/" in name else 0o644)
    os.symlink("Resources/version.txt", os.path.join(directory, "Contents", "version-link"))


def add(archive, name, data=None, kind=tarfile.REGTYPE, mode=0o644, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1700000000
    info.linkname = link
    if data is not None:
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    else:
        archive.addfile(info)


def write_archive(out, version, top, attack, grow):
    loose = attack == "loose-modes"
    grown, _, grow_bytes = (grow or "").partition(":")
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as archive:
        add(archive, top + "/", kind=tarfile.DIRTYPE, mode=0o777 if loose else 0o755)
        for folder in ["Contents", "Contents/MacOS", "Contents/Resources", "Contents/Resources/data"]:
            add(archive, f"{top}/{folder}/", kind=tarfile.DIRTYPE, mode=0o777 if loose else 0o755)
        for name, text in bundle_files(version).items():
            if attack == "no-executable" and name.endswith("/Launcher"):
                continue
            data = text.encode()
            if name == "Contents/" + grown:
                data += b"\xa5" * int(grow_bytes)
            if "/MacOS/" in name:
                mode = 0o4777 if loose else 0o755
            else:
                mode = 0o666 if loose else 0o644
            add(archive, f"{top}/{name}", data, mode=mode)
        add(archive, f"{top}/Contents/version-link", kind=tarfile.SYMTYPE, link="Resources/version.txt")
        if attack == "dotdot":
            add(archive, f"{top}/Contents/../../escaped.txt", b"outside\n")
        elif attack == "absolute":
            add(archive, "/tmp/tolmo-selfupdate-escaped.txt", b"outside\n")
        elif attack == "symlink-out":
            add(archive, f"{top}/Contents/Resources/out", kind=tarfile.SYMTYPE, link="../../../outside")
        elif attack == "hardlink-out":
            add(archive, f"{top}/Contents/Resources/passwd", kind=tarfile.LNKTYPE, link="/etc/passwd")
        elif attack == "hardlink-to-symlink":
            # Inside where it stands; one level up it leads out of the bundle.
            add(archive, f"{top}/Contents/Resources/data/top", kind=tarfile.SYMTYPE, link="../../..")
            add(archive, f"{top}/Contents/top", kind=tarfile.LNKTYPE, link=f"{top}/Contents/Resources/data/top")
        elif attack == "symlink-through-link":
            # Inside by its letters, but ".." climbs out of where the link leads.
            add(archive, f"{top}/Contents/Resources/data/top", kind=tarfile.SYMTYPE, link="../../..")
            add(archive, f"{top}/Contents/up", kind=tarfile.SYMTYPE, link="Resources/data/top/..")
        elif attack == "two-tops":
            add(archive, "Other.app/Contents/extra.txt", b"another bundle\n")
        elif attack == "fifo":
            add(archive, f"{top}/Contents/pipe", kind=tarfile.FIFOTYPE)
    data = buffer.getvalue()
    if attack != "plain-tar":
        data = gzip.compress(data, mtime=0)
    with open(out, "wb") as target:
        target.write(data)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    b = sub.add_parser("bundle")
    b.add_argument("dir")
    b.add_argument("version")
    a = sub.add_parser("archive")
    a.add_argument("out")
    a.add_argument("version")
    a.add_argument("--top", default="Tolmo Launcher.app")
    a.add_argument("--attack")
    a.add_argument("--grow")
    options = parser.parse_args()
    if options.what == "bundle":
        write_bundle(options.dir, options.version)
    else:
        write_archive(options.out, options.version, options.top, options.attack, options.grow)
    return 0


if __name__ == "__main__":
    sys.exit(main())
