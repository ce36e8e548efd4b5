#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the ZIP reader's fixtures at test time with real tools.

    make_fixtures.py OUTDIR

Writes a small source tree (OUTDIR/src), archives of it made by Info-ZIP
`zip`, `7zz` (Debian's 7zip), Python's zipfile and, for what none of them
writes (Zstandard entries, hand-made ZIP64 records, hostile and legacy
names, damaged records), by `write_zip` below with entries compressed by the
`zstd` tool, and LZMA entries without an end marker by liblzma itself.
OUTDIR/manifest.json lists every archive with either its expected entries
(name, method, and the file under OUTDIR holding the expected content) or the
exact failure text expected from the reader. For the archives that other
readers accept in forms beyond the plain layout (a stub in front, bytes after
the end record, LZMA without an end marker), the expected content is what
`bsdtar` extracts, and "bsdtar" names the whole tree it made.

Everything is deterministic and takes about a second.
"""

import ctypes
import ctypes.util
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

OUT = os.path.abspath(sys.argv[1])
SRC = os.path.join(OUT, "src")
EXPECT = os.path.join(OUT, "expect")
manifest = []

STORED, DEFLATE, DEFLATE64, BZIP2, LZMA, ZSTD, XZ, PPMD = 0, 8, 9, 12, 14, 93, 95, 98

NO_END = "invalid Zip archive: Could not find central directory end"
BAD_CRC = "Invalid checksum"
PASSWORD = "unsupported Zip archive: Password required to decrypt file"
METHOD = "unsupported Zip archive: Compression method not supported"


def run(*args, cwd=None, stdout=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=stdout or subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_tree():
    rng = random.Random(1234)
    words = [b"tolmo", b"launcher", b"archive", b"entry", b"deflate", b"window", b"game",
             b"patch", b"version", b"install"]
    text = b" ".join(rng.choice(words) for _ in range(12000)) + b"\n"
    noise = rng.randbytes(40000)
    write(os.path.join(SRC, "hello.txt"), b"Hello, Tolmo!\n")
    write(os.path.join(SRC, "empty.txt"), b"")
    write(os.path.join(SRC, "dir/text.txt"), text)
    # A block repeated at a distance above 32 KiB, and long runs: Deflate64's
    # extra distance codes and its 16-bit length code.
    write(os.path.join(SRC, "dir/nested/repeats.bin"),
          noise + noise + b"\0" * 70000 + noise[:5000] * 3)
    write(os.path.join(SRC, "noise.bin"), rng.randbytes(150000))
    os.makedirs(os.path.join(SRC, "sub/empty"), exist_ok=True)


def entries_of(path, tree_dir):
    """Expected entries of a tool-made archive: its directory (as Python lists
    it) with the content of the file of the same name under tree_dir."""
    out = []
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            name = info.filename
            entry = {"name": name, "method": info.compress_type}
            if not name.endswith("/"):
                source = os.path.join(tree_dir, name)
                if os.path.islink(source):
                    expect = os.path.join(EXPECT, "link-" + os.path.basename(name))
                    write(expect, os.readlink(source).encode())
                    source = expect
                entry["content"] = os.path.relpath(source, OUT)
            out.append(entry)
    return out


def add_tool_archive(name, maker, method, tree_dir=SRC):
    path = os.path.join(OUT, name)
    maker(path)
    entries = entries_of(path, tree_dir)
    assert any(e["method"] == method for e in entries), (name, entries)
    manifest.append({"file": name, "entries": entries})
    return path


def add_error(name, error):
    manifest.append({"file": name, "error": error})


# --- A minimal ZIP writer for what the tools do not write ---------------------

def local_record(e):
    """An entry's local header, name and data."""
    local_extra = e.get("local_extra", b"")
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, e.get("flags", 0), e["method"], 0, 0x21,
                       e["crc"], min(len(e["data"]), 0xFFFFFFFF), min(e["size"], 0xFFFFFFFF),
                       len(e["name"]), len(local_extra)) + e["name"] + local_extra + e["data"]


def write_zip(path, entries, comment=b"", zip64_end=False, end_fields=None, prefix_comment=None):
    """entries: dicts with name (bytes), data (stored bytes), method, crc,
    size (uncompressed), flags, and optional extra (central), zip64 (bool:
    saturate sizes and offset and move them to the ZIP64 extra field),
    header_at (no local header of its own: the directory names this offset),
    csize (the compressed size the directory states)."""
    out = bytearray()
    central = bytearray()
    for e in entries:
        offset = len(out)
        flags = e.get("flags", 0)
        csize, usize = e.get("csize", len(e["data"])), e["size"]
        if "header_at" in e:
            offset = e["header_at"]
        else:
            out += local_record(e)
        extra = e.get("extra", b"")
        c32, u32, o32 = csize, usize, offset
        if e.get("zip64"):
            fields = struct.pack("<QQQ", usize, csize, offset)
            extra = struct.pack("<HH", 1, len(fields)) + fields + extra
            c32 = u32 = o32 = 0xFFFFFFFF
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45, flags, e["method"],
                               0, 0x21, e["crc"], c32, u32, len(e["name"]), len(extra), 0, 0, 0,
                               0o100644 << 16, o32)
        central += e["name"] + extra
    cd_offset = len(out)
    out += central
    count, cd_size, cd_off = len(entries), len(central), cd_offset
    if zip64_end:
        end64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size,
                           cd_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        count, cd_size, cd_off = 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF
    fields = {"disk": 0, "cd_disk": 0, "disk_count": count, "count": count, "cd_size": cd_size,
              "cd_offset": cd_off}
    fields.update(end_fields or {})
    out += struct.pack("<IHHHHIIH", 0x06054B50, fields["disk"], fields["cd_disk"],
                       fields["disk_count"], fields["count"], fields["cd_size"],
                       fields["cd_offset"], len(comment))
    out += comment
    with open(path, "wb") as f:
        f.write(out)


def stored(name, data, **more):
    e = {"name": name, "data": data, "method": STORED, "crc": zlib.crc32(data), "size": len(data)}
    e.update(more)
    return e


def zstd_entry(name, data):
    raw = os.path.join(OUT, "tmp-zstd-input")
    write(raw, data)
    packed = subprocess.run(["zstd", "-q", "-c", "-19", raw], check=True,
                            stdout=subprocess.PIPE).stdout
    os.remove(raw)
    return {"name": name, "data": packed, "method": ZSTD, "crc": zlib.crc32(data),
            "size": len(data)}


def expect_file(label, data):
    path = os.path.join(EXPECT, label)
    write(path, data)
    return os.path.relpath(path, OUT)


def add_hand_archive(name, entries, expected=None, **options):
    path = os.path.join(OUT, name)
    write_zip(path, entries, **options)
    if expected is None:
        expected = []
        for e in entries:
            item = {"name": e["name"].decode("utf-8"), "method": e["method"]}
            if not item["name"].endswith("/"):
                item["content"] = expect_file(name + "-" + str(len(expected)), e.get("plain", e["data"]))
            expected.append(item)
    manifest.append({"file": name, "entries": expected})
    return path


def corrupt_crc(source, name):
    """A copy of `source` whose first non-empty file entry has a wrong CRC-32
    in its central record (and local header, when it carries one)."""
    data = bytearray(open(source, "rb").read())
    with zipfile.ZipFile(source) as z:
        target = next(i for i in z.infolist() if i.file_size > 0)
    pos = data.rfind(b"PK\x05\x06")
    cd_offset = struct.unpack_from("<I", data, pos + 16)[0]
    if cd_offset == 0xFFFFFFFF:
        cd_offset = target.header_offset  # not used for ZIP64 sources here
    at = cd_offset
    while True:
        assert data[at:at + 4] == b"PK\x01\x02"
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        if data[at + 46:at + 46 + name_len].decode("utf-8", "replace") == target.filename:
            struct.pack_into("<I", data, at + 16, target.CRC ^ 0x5A5A5A5A)
            break
        at += 46 + name_len + extra_len + comment_len
    local = target.header_offset
    struct.pack_into("<I", data, local + 14, target.CRC ^ 0x5A5A5A5A)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    add_error(name, BAD_CRC)


class Unseekable:
    """A write-only stream without seek/tell, so zipfile writes data descriptors."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def python_archive(path, method, unseekable=False):
    with open(path, "wb") as raw:
        target = Unseekable(raw) if unseekable else raw
        with zipfile.ZipFile(target, "w", compression=method) as z:
            for root, dirs, files in sorted(os.walk(SRC)):
                dirs.sort()
                rel = os.path.relpath(root, SRC)
                if rel != ".":
                    z.write(root, rel + "/")
                for f in sorted(files):
                    z.write(os.path.join(root, f), os.path.normpath(os.path.join(rel, f)))


class _LzmaOptions(ctypes.Structure):
    """liblzma's lzma_options_lzma (lzma/lzma12.h)."""
    _fields_ = [("dict_size", ctypes.c_uint32), ("preset_dict", ctypes.c_void_p),
                ("preset_dict_size", ctypes.c_uint32), ("lc", ctypes.c_uint32),
                ("lp", ctypes.c_uint32), ("pb", ctypes.c_uint32), ("mode", ctypes.c_int),
                ("nice_len", ctypes.c_uint32), ("mf", ctypes.c_int), ("depth", ctypes.c_uint32),
                ("ext_flags", ctypes.c_uint32), ("ext_size_low", ctypes.c_uint32),
                ("ext_size_high", ctypes.c_uint32), ("reserved_int", ctypes.c_uint32 * 5),
                ("reserved_enum", ctypes.c_int * 4), ("reserved_ptr", ctypes.c_void_p * 2)]


class _LzmaFilter(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint64), ("options", ctypes.c_void_p)]


def lzma_entry(name, data, marker):
    """An LZMA entry (ZIP LZMA header, then raw LZMA1). Without `marker` the
    stream has no end marker and general purpose bit 1 is clear, as 7-Zip's
    own LZMA streams and some ZIP writers have it; Python's lzma module always
    writes the marker, so liblzma is called directly (LZMA1EXT filter)."""
    lib = ctypes.CDLL(ctypes.util.find_library("lzma") or "liblzma.so.5")
    options = _LzmaOptions()
    assert lib.lzma_lzma_preset(ctypes.byref(options), 6) == 0
    options.ext_flags = 1 if marker else 0  # LZMA_LZMA1EXT_ALLOW_EOPM: write the marker
    filters = (_LzmaFilter * 2)()
    filters[0].id = 0x4000000000000002  # LZMA_FILTER_LZMA1EXT
    filters[0].options = ctypes.cast(ctypes.byref(options), ctypes.c_void_p)
    filters[1].id = 0xFFFFFFFFFFFFFFFF  # LZMA_VLI_UNKNOWN
    out = ctypes.create_string_buffer(len(data) * 2 + 4096)
    pos = ctypes.c_size_t(0)
    lib.lzma_raw_buffer_encode.argtypes = [
        ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
        ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t]
    assert lib.lzma_raw_buffer_encode(filters, None, data, len(data), out, ctypes.byref(pos),
                                      len(out)) == 0
    properties = (ctypes.c_uint8 * 5)()
    filters[0].id = 0x4000000000000001  # LZMA_FILTER_LZMA1: same properties
    assert lib.lzma_properties_encode(filters, properties) == 0
    packed = bytes([9, 20, 5, 0]) + bytes(properties) + out.raw[:pos.value]
    return {"name": name, "data": packed, "method": LZMA, "crc": zlib.crc32(data),
            "size": len(data), "flags": 0x2 if marker else 0, "plain": data}


def add_bsdtar_archive(name):
    """An archive already at OUTDIR/name, expected to come out as bsdtar
    extracts it: entries as the directory lists them, contents from bsdtar's
    tree (which must hold exactly those entries)."""
    path = os.path.join(OUT, name)
    tree = os.path.join(OUT, "bsdtar", name)
    os.makedirs(tree)
    run("bsdtar", "-x", "-f", path, "-C", tree)
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    entries = []
    for info in infos:
        entry = {"name": info.filename, "method": info.compress_type}
        if not info.filename.endswith("/"):
            entry["content"] = os.path.relpath(os.path.join(tree, info.filename), OUT)
            assert os.path.isfile(os.path.join(OUT, entry["content"])), (name, info.filename)
        entries.append(entry)
    walked = set()
    for root, dirs, files in os.walk(tree):
        rel = os.path.relpath(root, tree)
        walked.update(os.path.normpath(os.path.join(rel, f)) for f in files)
    assert walked == {e["name"] for e in entries if "content" in e}, (name, walked)
    manifest.append({"file": name, "entries": entries, "bsdtar": os.path.relpath(tree, OUT)})


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    make_tree()

    # Info-ZIP zip.
    def infozip(*flags, tree=SRC):
        return lambda path: run("zip", "-q", "-r", "-X", *flags, path, ".", cwd=tree)

    stored_zip = add_tool_archive("infozip-stored.zip", infozip("-0"), STORED)
    deflate_zip = add_tool_archive("infozip-deflate.zip", infozip("-9"), DEFLATE)
    bzip2_zip = add_tool_archive("infozip-bzip2.zip", infozip("-Z", "bzip2"), BZIP2)

    def infozip_pipe(path):
        with open(path, "wb") as f:
            zip_proc = subprocess.Popen(["zip", "-q", "-r", "-X", "-", "."], cwd=SRC,
                                        stdout=subprocess.PIPE)
            cat = subprocess.Popen(["cat"], stdin=zip_proc.stdout, stdout=f)
            zip_proc.stdout.close()
            assert zip_proc.wait() == 0 and cat.wait() == 0

    pipe_zip = add_tool_archive("infozip-pipe-descriptors.zip", infozip_pipe, DEFLATE)
    with zipfile.ZipFile(pipe_zip) as z:
        assert all(i.flag_bits & 8 for i in z.infolist() if not i.filename.endswith("/"))

    link_tree = os.path.join(OUT, "linktree")
    os.makedirs(os.path.join(link_tree, "bin"))
    write(os.path.join(link_tree, "bin/real.sh"), b"#!/bin/sh\necho real\n")
    os.chmod(os.path.join(link_tree, "bin/real.sh"), 0o755)
    os.symlink("real.sh", os.path.join(link_tree, "bin/link.sh"))
    os.symlink("../../outside/target", os.path.join(link_tree, "escape"))
    add_tool_archive("infozip-symlinks.zip", infozip("-y", tree=link_tree), STORED,
                     tree_dir=link_tree)
    run("zip", "-q", "-r", "-X", "-P", "secret", os.path.join(OUT, "infozip-zipcrypto.zip"), ".",
        cwd=SRC)
    add_error("infozip-zipcrypto.zip", PASSWORD)

    # 7-Zip.
    def sevenzip(method, *more):
        return lambda path: run("7zz", "a", "-tzip", "-mm=" + method, *more, path, ".", cwd=SRC)

    d64_zip = add_tool_archive("7z-deflate64.zip", sevenzip("Deflate64", "-mx=9"), DEFLATE64)
    sz_bzip2 = add_tool_archive("7z-bzip2.zip", sevenzip("BZip2"), BZIP2)
    sz_lzma = add_tool_archive("7z-lzma.zip", sevenzip("LZMA"), LZMA)
    sz_xz = add_tool_archive("7z-xz.zip", sevenzip("XZ"), XZ)
    sevenzip("Deflate", "-psecret", "-mem=AES256")(os.path.join(OUT, "7z-aes.zip"))
    add_error("7z-aes.zip", PASSWORD)
    sevenzip("PPMd")(os.path.join(OUT, "7z-ppmd.zip"))
    add_error("7z-ppmd.zip", METHOD)

    # Python's zipfile.
    py_bzip2 = add_tool_archive("python-bzip2.zip",
                                lambda p: python_archive(p, zipfile.ZIP_BZIP2), BZIP2)
    py_lzma = add_tool_archive("python-lzma.zip",
                               lambda p: python_archive(p, zipfile.ZIP_LZMA), LZMA)
    add_tool_archive("python-deflate-descriptors.zip",
                     lambda p: python_archive(p, zipfile.ZIP_DEFLATED, unseekable=True), DEFLATE)
    add_tool_archive("python-lzma-descriptors.zip",
                     lambda p: python_archive(p, zipfile.ZIP_LZMA, unseekable=True), LZMA)

    empty = os.path.join(OUT, "python-empty.zip")
    zipfile.ZipFile(empty, "w").close()
    assert os.path.getsize(empty) == 22
    manifest.append({"file": "python-empty.zip", "entries": []})

    def empty_lzma(path):
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("empty-lzma", b"", compress_type=zipfile.ZIP_LZMA)
            z.writestr("after", b"after the empty entry\n", compress_type=zipfile.ZIP_LZMA)

    add_tool_archive("python-empty-lzma.zip", empty_lzma, LZMA, tree_dir=EXPECT)
    write(os.path.join(EXPECT, "empty-lzma"), b"")
    write(os.path.join(EXPECT, "after"), b"after the empty entry\n")

    def max_comment(path):
        with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
            z.write(os.path.join(SRC, "hello.txt"), "hello.txt")
            z.comment = bytes((i * 7) % 251 for i in range(65535))

    add_tool_archive("python-max-comment.zip", max_comment, DEFLATE)

    # Ours: Zstandard entries.
    text = open(os.path.join(SRC, "dir/text.txt"), "rb").read()
    zstd_entries = [zstd_entry(b"zstd/text.txt", text), zstd_entry(b"zstd/hello.txt", b"Hello!\n"),
                    zstd_entry(b"zstd/empty", b"")]
    for e, plain in zip(zstd_entries, [text, b"Hello!\n", b""]):
        e["plain"] = plain
    zstd_zip = add_hand_archive("ours-zstd.zip", zstd_entries)

    # Ours: ZIP64 records (end record locator, extra fields with the
    # saturated fields only), small.
    add_hand_archive("ours-zip64.zip",
                     [stored(b"a.txt", b"first\n", zip64=True), stored(b"dir/", b""),
                      stored(b"b.txt", b"second\n", zip64=True)], zip64_end=True)

    # Ours: a fake end record inside the comment, pointing at nothing.
    fake = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, 46, 0, 0)
    add_hand_archive("ours-fake-end-in-comment.zip", [stored(b"real.txt", b"real\n")],
                     comment=b"comment " + fake + b" more comment")
    # ...and one whose comment ends exactly at the end of the file.
    fake_tail = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, 46, 0, 0)
    add_hand_archive("ours-fake-end-at-tail.zip", [stored(b"real.txt", b"real\n")],
                     comment=b"x" * 10 + fake_tail)

    # Ours: legacy names. CP437 without the UTF-8 flag; the UTF-8 flag;
    # Info-ZIP's Unicode path field (used only when its CRC matches).
    raw = b"caf\x82-\x9c.txt"  # "café-£.txt" in CP437
    uname = "unicode-é.txt".encode()
    upath = struct.pack("<BI", 1, zlib.crc32(b"unicode-?.txt")) + uname
    stale = struct.pack("<BI", 1, 12345) + "wrong.txt".encode()
    add_hand_archive(
        "ours-names.zip",
        [stored(raw, b"cp437\n"), stored("utf8-ü.txt".encode(), b"utf8\n", flags=0x800),
         stored(b"unicode-?.txt", b"upath\n", extra=struct.pack("<HH", 0x7075, len(upath)) + upath),
         stored(b"stale-?.txt", b"stale\n", extra=struct.pack("<HH", 0x7075, len(stale)) + stale)],
        expected=[
            {"name": "café-£.txt", "method": 0, "content": expect_file("names-0", b"cp437\n")},
            {"name": "utf8-ü.txt", "method": 0, "content": expect_file("names-1", b"utf8\n")},
            {"name": "unicode-é.txt", "method": 0, "content": expect_file("names-2", b"upath\n")},
            {"name": "stale-?.txt", "method": 0, "content": expect_file("names-3", b"stale\n")},
        ])

    # Ours: damaged directories.
    write_zip(os.path.join(OUT, "ours-multi-disk.zip"), [stored(b"a", b"a")],
              end_fields={"disk": 1, "cd_disk": 1})
    add_error("ours-multi-disk.zip",
              "unsupported Zip archive: Support for multi-disk files is not implemented")
    # A directory offset past where the directory is (no stub explains it).
    write_zip(os.path.join(OUT, "ours-bad-offset.zip"), [stored(b"a", b"a")],
              end_fields={"cd_offset": 3 + 31 + 1})
    add_error("ours-bad-offset.zip", NO_END)
    # One short of it: taken for a stub of that length, which the local header
    # offset, moved as much, then shows wrong.
    write_zip(os.path.join(OUT, "ours-short-offset.zip"), [stored(b"a", b"a")],
              end_fields={"cd_offset": 3})
    add_error("ours-short-offset.zip", "invalid Zip archive: Invalid local file header")
    write(os.path.join(OUT, "not-a-zip.zip"), b"This is not a ZIP archive at all.\n" * 10)
    add_error("not-a-zip.zip", NO_END)
    write(os.path.join(OUT, "tiny.zip"), b"PK\x05\x06")
    add_error("tiny.zip", NO_END)
    # A local header offset that points at nothing.
    path = os.path.join(OUT, "ours-bad-local.zip")
    write_zip(path, [stored(b"a.txt", b"a\n")])
    data = bytearray(open(path, "rb").read())
    data[0:4] = b"XXXX"
    write(path, bytes(data))
    add_error("ours-bad-local.zip", "invalid Zip archive: Invalid local file header")

    # Read as bsdtar reads them. LZMA streams without an end marker (bit 1
    # clear: the stream ends at the declared size), one of them empty, each
    # followed by an entry that must still come out; then one whose encoder
    # left out the range coder's last byte, which a decoder stopping at the
    # declared size never reads (bsdtar reads it; a decoder still looking
    # for a marker there wants that byte).
    hello = open(os.path.join(SRC, "hello.txt"), "rb").read()
    short = None
    for length in range(3000, 3400):
        short = lzma_entry(b"lzma/short-end.txt", text[:length], marker=False)
        short["data"] = short["data"][:-1]
        write_zip(os.path.join(OUT, "tmp-short.zip"), [short])
        probe = os.path.join(OUT, "tmp-probe")
        shutil.rmtree(probe, ignore_errors=True)
        os.makedirs(probe)
        done = subprocess.run(["bsdtar", "-x", "-f", os.path.join(OUT, "tmp-short.zip"), "-C",
                               probe], stderr=subprocess.DEVNULL).returncode == 0
        shutil.rmtree(probe)
        os.remove(os.path.join(OUT, "tmp-short.zip"))
        if done:
            break
    else:
        raise AssertionError("no LZMA stream that bsdtar reads without its last byte")
    write_zip(os.path.join(OUT, "ours-lzma-no-marker.zip"),
              [lzma_entry(b"lzma/text.txt", text, marker=False), stored(b"after.txt", hello),
               lzma_entry(b"lzma/empty", b"", marker=False), short,
               stored(b"after-short.txt", hello),
               lzma_entry(b"lzma/marked.txt", text[:5000], marker=True)])
    add_bsdtar_archive("ours-lzma-no-marker.zip")
    # With bit 1 set the marker may stand only at the declared size.
    early = lzma_entry(b"early.txt", text[:5000], marker=True)
    early.update(size=6000, crc=zlib.crc32(text[:5000] + b"\0" * 1000))
    write_zip(os.path.join(OUT, "ours-lzma-early-marker.zip"), [early])
    add_error("ours-lzma-early-marker.zip", "invalid Zip archive: Corrupt LZMA data")

    # Bytes after the end record: one zero byte; 189 bytes of junk.
    deflate_blob = open(deflate_zip, "rb").read()
    write(os.path.join(OUT, "trailing-zero.zip"), deflate_blob + b"\0")
    add_bsdtar_archive("trailing-zero.zip")
    junk = random.Random(189).randbytes(189)
    write(os.path.join(OUT, "trailing-junk.zip"), open(sz_lzma, "rb").read() + junk)
    add_bsdtar_archive("trailing-junk.zip")

    # A shell stub in front, put there by cat: every offset is short by the
    # stub's length (Info-ZIP's `zip -A` would have adjusted them).
    stub = b"#!/bin/sh\necho 'self-extracting archive'\nexit 0\n" + b"#" * 200 + b"\n"
    write(os.path.join(OUT, "stub-infozip.zip"), stub + deflate_blob)
    add_bsdtar_archive("stub-infozip.zip")
    # ...and with bytes after the end record too.
    write(os.path.join(OUT, "stub-trailing-7z.zip"), stub + open(sz_xz, "rb").read() + junk)
    add_bsdtar_archive("stub-trailing-7z.zip")

    # Overlapping entries, refused before any content is read: every entry
    # at one local header; one entry's header and data inside another's data;
    # an entry whose data runs into the directory; the first again behind a
    # stub (local offsets and the directory move alike).
    one = stored(b"a.txt", hello)
    write_zip(os.path.join(OUT, "overlap-one-header.zip"),
              [one] + [dict(one, name=b"copy%d.txt" % i, header_at=0) for i in range(3)])
    add_error("overlap-one-header.zip", "invalid Zip archive: Overlapping entries")
    inner = stored(b"inner.txt", hello)
    outer = stored(b"outer.bin", b"head" + local_record(inner) + b"tail")
    write_zip(os.path.join(OUT, "overlap-nested.zip"),
              [outer, dict(inner, header_at=30 + len(b"outer.bin") + 4)])
    add_error("overlap-nested.zip", "invalid Zip archive: Overlapping entries")
    write_zip(os.path.join(OUT, "overlap-directory.zip"),
              [stored(b"a.txt", hello), dict(stored(b"b.txt", hello), csize=len(hello) + 20)])
    add_error("overlap-directory.zip", "invalid Zip archive: Entry overlaps the central directory")
    write(os.path.join(OUT, "stub-overlap.zip"),
          stub + open(os.path.join(OUT, "overlap-one-header.zip"), "rb").read())
    add_error("stub-overlap.zip", "invalid Zip archive: Overlapping entries")

    # Truncated (the central directory missing).
    blob = open(deflate_zip, "rb").read()
    write(os.path.join(OUT, "truncated.zip"), blob[: len(blob) * 6 // 10])
    add_error("truncated.zip", NO_END)

    # Corrupted CRC, one per method.
    for source, label in [(stored_zip, "stored"), (deflate_zip, "deflate"), (d64_zip, "deflate64"),
                          (bzip2_zip, "bzip2"), (sz_lzma, "lzma"), (sz_xz, "xz"),
                          (zstd_zip, "zstd"), (pipe_zip, "descriptors")]:
        corrupt_crc(source, "bad-crc-" + label + ".zip")

    with open(os.path.join(OUT, "manifest.json"), "w") as f:
        json.dump({"archives": manifest}, f, indent=1)


if __name__ == "__main__":
    main()
