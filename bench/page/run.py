#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Page benchmarks in the real window, each against a baseline measured in
the same run.

1. The sign-in screen: time from start to an interactive sign-in screen, and
   the memory (PSS of the window's process and its web processes) once it
   is drawn, against the smallest WebKitGTK window's first paint and memory.
2. A download's progress events (N chunks, then "done") with the game panel
   attached: the wall time until the page has them all against the same run
   with nothing listening and with a listener that does nothing, and the
   longest gap between two frames of the page.
3. A real install of a generated 20,000-file game archive from a loopback
   server, run by the window's game panel, against the same install run
   headless (tolmo-invoke) in another process while the window is idle:
   wall time and longest frame gap of each.
   In 2 and 3 the panel's news (6 items from our news service) is drawn
   before the run starts, as a player's is during an install.
4. The news from a hostile news service of our own on loopback (HTTPS): a
   feed of 10,000 items with pictures, an article of 200,000 paragraphs,
   a feed of 50 items whose pictures are 16,000 x 16,000 PNGs (small files
   that decode to 1 GiB each), and, for the record, 50 items whose pictures
   are just within the launcher's bounds, against a feed of 6 items:
   longest frame gap and the web process's memory once drawn.
5. The feed's pictures, each waited for and the feed scrolled to its foot
   and back: 50 animated GIFs and 50 still PNGs at the launcher's bounds
   (2048 x 2048, nearly 2 MiB), against the 6-item feed measured alike:
   the web process's memory, the longest frame gap, the CPU taken with the
   feed shown and nothing done; and 8 pictures that send a byte every 10 s
   among 42 at the bounds: the time until the 42 are shown.

Usage: run.py BUILD_DIR [--runs N] [--events N] [--repeat N]
                     [--only signin,events,install,news,pictures]
(needs a display: see run.sh). Work files go to $TOLMO_BENCH_DIR (default
/tmp/tolmo-bench-page); the generated archive is kept there between runs.
"""
import argparse
import contextlib
import functools
import http.server
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "devserver"))


def run_json(argv, env, timeout=600):
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout, check=True)
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError(f"{argv[0]} printed no result: {out.stderr[-500:]}")


def drawn(argv, env, marks=None):
    started = time.monotonic_ns()
    spawned = time.time_ns() / 1e6
    result = run_json(argv, env)
    if marks is not None and "marks" in result:
        marks.append({"spawned": spawned, **result["marks"]})
    return (result["interactive_ns"] - started) / 1e6, result["pss_kb"] / 1024


# The start's stages, in order: each mark and what the time up to it went to.
STAGES = [
    ("entered", "process start to main() (exec, dynamic linking)"),
    ("loop", "main() to the window host's start (configuration, back end)"),
    ("navigation", "window host to the page's navigation start (GTK, web context, web process)"),
    ("document", "entry document served"),
    ("script", "page script and style sheet served"),
    ("parsed", "document parsed"),
    ("loaded", "page script run (DOMContentLoaded)"),
    ("splash", "first render (the splash) in #root"),
    ("interactive", "restore answered, sign-in screen drawn and focused"),
]


def print_timeline(marks):
    """Median time of each stage of the start, longest first."""
    rows = []
    for i, (key, what) in enumerate(STAGES):
        spans = []
        for m in marks:
            # A mark the page could not take (0) folds into the next stage.
            before = next((m[k] for k, _ in reversed(STAGES[:i]) if m.get(k, 0) > 0), m["spawned"])
            if m.get(key, 0) > 0:
                spans.append(m[key] - before)
        if spans:
            rows.append((statistics.median(spans), what))
    total = statistics.median(m["interactive"] - m["spawned"] for m in marks)
    print(f"  start-up profile (median of {len(marks)}, {total:.0f} ms in all), longest first:")
    for ms, what in sorted(rows, reverse=True):
        print(f"    {ms:6.0f} ms  {what}")


def signin(bench, env, runs):
    drawn([bench, "minimal"], env)  # warm the page cache once for both
    drawn([bench, "signin"], env)
    page, floor, marks = [], [], []
    for _ in range(runs):  # alternate so drift hits both alike
        page.append(drawn([bench, "signin"], env, marks))
        floor.append(drawn([bench, "minimal"], env))
    pt, ft = (statistics.median(r[0] for r in rs) for rs in (page, floor))
    pm, fm = (statistics.median(r[1] for r in rs) for rs in (page, floor))
    print(f"start to interactive sign-in screen (median of {runs}): {pt:.0f} ms, "
          f"minimal window's first paint {ft:.0f} ms, ratio {pt / ft:.2f} (goal <= 1.20)")
    print(f"memory once drawn (PSS, median of {runs}): sign-in screen {pm:.1f} MiB, "
          f"minimal window {fm:.1f} MiB, ratio {pm / fm:.2f} (goal <= 1.15)")
    print_timeline(marks)


def events(bench, env, work, count):
    runs = {"listener": [], "bare": [], "none": []}
    with news_service(work) as news_args:
        for _ in range(3):
            for mode in runs:
                argv = [bench, "download", str(count), mode]
                runs[mode].append(run_json(argv + (news_args if mode == "listener" else []), env))
    for r in runs["listener"]:
        if "Up to date" not in r["status"]:
            raise RuntimeError(f"the panel did not end up to date: {r['status']}")
    ms = {mode: statistics.median(r["ms"] for r in rs) for mode, rs in runs.items()}
    gap = {mode: max(r["max_gap_ms"] for r in rs) for mode, rs in runs.items()}
    print(f"{count:,} progress events (median of 3): game panel {ms['listener']:.0f} ms, "
          f"no listener {ms['none']:.0f} ms, ratio {ms['listener'] / ms['none']:.2f} "
          f"(goal <= 1.10)")
    print(f"  a listener that does nothing {ms['bare']:.0f} ms, ratio "
          f"{ms['bare'] / ms['none']:.2f} against none")
    print(f"  longest gap between frames (worst of 3): game panel {gap['listener']:.0f} ms "
          f"(goal < 50), listener that does nothing {gap['bare']:.0f} ms, "
          f"no listener {gap['none']:.0f} ms")


# ---- a real install -------------------------------------------------------

ARCHIVE_FILES = 20_000


def make_game_archive(path):
    """20,000 small files (0.5 to 6 KB of text-like bytes) in a game-like
    tree, a manifest listing them, Deflate. Deterministic."""
    import random
    rng = random.Random(20000)
    words = b"quest item npc zone loot armor weapon skill damage heal guild raid vendor".split()
    names = []
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(ARCHIVE_FILES):
            name = f"Tolmo.app/Contents/Resources/data/d{i // 500}/f{i}.txt"
            size = rng.randrange(500, 6000)
            text = b" ".join(rng.choice(words) for _ in range(size // 5))[:size]
            z.writestr(name, text)
            names.append(name)
        z.writestr("Tolmo.app/Contents/MacOS/Tolmo", b"#!/bin/sh\n")
        names.append("Tolmo.app/Contents/MacOS/Tolmo")
        z.writestr("manifest.txt", "".join(n + "\n" for n in names))
    os.replace(path + ".tmp", path)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that hangs up early (a refused picture) is no news


def serve(handler, certfile=None, keyfile=None):
    server = QuietServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if certfile:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certfile, keyfile)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def install(bench, invoke, env, work, runs):
    content = os.path.join(work, "content")
    archive = os.path.join(content, "mac", "1.0.0.base.zip")
    if not os.path.exists(archive):
        print(f"bench/page: generating a {ARCHIVE_FILES:,}-file game archive (once) ...")
        os.makedirs(os.path.dirname(archive), exist_ok=True)
        make_game_archive(archive)
    with open(os.path.join(content, "version-history.json"), "w") as f:
        f.write('{"latestVersion":"1.0.0","currentBase":"1.0.0",'
                '"versions":[{"version":"1.0.0","type":"base"}]}')
    server = serve(functools.partial(QuietHandler, directory=content))
    url = f"http://127.0.0.1:{server.server_address[1]}"
    target = os.path.join(work, "install")
    results = {"window": [], "headless": []}
    try:
        with news_service(work) as news_args:
            for _ in range(runs):  # alternate so drift hits both alike
                for mode in results:
                    shutil.rmtree(target, ignore_errors=True)
                    argv = ([bench, "install", url, target] if mode == "window"
                            else [bench, "beside", url, target, invoke])
                    r = run_json(argv + news_args, env)
                    if mode == "window" and "Up to date" not in r["status"]:
                        raise RuntimeError(f"the window's install failed: {r['status']}")
                    if r["ms"] < 0:
                        raise RuntimeError("the headless install failed")
                    results[mode].append(r)
    finally:
        server.shutdown()
        shutil.rmtree(target, ignore_errors=True)
    ms = {m: statistics.median(r["ms"] for r in rs) for m, rs in results.items()}
    gap = {m: statistics.median(r["max_gap_ms"] for r in rs) for m, rs in results.items()}
    print(f"install of a {ARCHIVE_FILES:,}-file archive (median of {runs}): in the window "
          f"{ms['window']:.0f} ms, headless beside an idle window {ms['headless']:.0f} ms, "
          f"ratio {ms['window'] / ms['headless']:.2f} (goal <= 1.10)")
    print(f"  longest frame gap (median of {runs}): the installing window "
          f"{gap['window']:.0f} ms, the idle window {gap['headless']:.0f} ms, "
          f"beyond the idle window's {gap['window'] - gap['headless']:.0f} ms (goal < 50)")


# ---- hostile news ---------------------------------------------------------

PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cf000002020100e2215bc40000000049454e44ae426082")


def grey_png(width, height, noise_rows=0):
    """A real 8-bit grey PNG, made row by row: flat rows (they compress to
    almost nothing, as in a decompression bomb) and the first `noise_rows`
    rows of noise (they hardly compress)."""
    import random
    import struct
    import zlib
    rng = random.Random(width * height)
    deflate = zlib.compressobj(1 if noise_rows else 9)
    flat = b"\0" + b"\x80" * width
    parts = []
    for y in range(height):
        row = b"\0" + rng.randbytes(width) if y < noise_rows else flat
        parts.append(deflate.compress(row))
    parts.append(deflate.flush())

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b""))


def lzw_gif_data(pixels, min_code_size=8):
    """GIF's variable-length LZW of `pixels` (colour indices), in the
    sub-blocks of an image's data."""
    clear = 1 << min_code_size
    out = bytearray()
    acc = bits = 0
    width = min_code_size + 1

    def emit(code):
        nonlocal acc, bits
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8

    table, next_code = {bytes([i]): i for i in range(clear)}, clear + 2
    emit(clear)
    run = b""
    for i in range(len(pixels)):
        c = pixels[i:i + 1]
        if run + c in table:
            run += c
            continue
        emit(table[run])
        # A full table is kept as it is (a deferred clear): the runs of a
        # flat picture it holds go on matching.
        if next_code < 4096:
            table[run + c] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        run = c
    emit(table[run])
    emit(clear + 1)
    if bits:
        out.append(acc & 0xFF)
    blocks = b"".join(bytes([len(out[i:i + 255])]) + out[i:i + 255] for i in range(0, len(out), 255))
    return bytes([min_code_size]) + blocks + b"\0"


def animated_gif(size=2048, budget=(2 << 20) * 95 // 100):
    """A looping size x size GIF of as many full frames as fit in `budget`
    bytes: squares of four colours, each frame with colours of its own."""
    import struct
    row_of = lambda y: bytes(((x // 512) + (y // 512)) % 4 for x in range(size))
    data = lzw_gif_data(b"".join(row_of(y) for y in range(size)))

    def palette(frame):
        return b"".join(bytes([(37 * (frame + i)) % 256, (91 * (frame + 2 * i)) % 256,
                               (53 * (frame + 3 * i)) % 256]) for i in range(256))
    head = (b"GIF89a" + struct.pack("<HHBBB", size, size, 0xF7, 0, 0) + palette(0)
            + b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00")
    frames = []
    total = len(head) + 1
    while True:
        n = len(frames)
        frame = (b"\x21\xF9\x04\x04\x04\x00\x00\x00"  # 40 ms, kept
                 + b"\x2C" + struct.pack("<HHHHB", 0, 0, size, size, 0x87) + palette(n + 1) + data)
        if total + len(frame) > budget:
            break
        frames.append(frame)
        total += len(frame)
    return head + b"".join(frames) + b"\x3B", len(frames)


def cached_picture(work, name, make):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        with open(path + ".tmp", "wb") as f:
            f.write(make())
        os.replace(path + ".tmp", path)
    with open(path, "rb") as f:
        return f.read()


class NewsHandler(http.server.BaseHTTPRequestHandler):
    """/api/news: `items` items, each with a picture of its own (`picture`);
    /api/news/<slug>: an article of `paragraphs` paragraphs."""
    items = 6
    paragraphs = 6
    picture = PNG
    drips = 0  # the first items' pictures send a byte every 10 s
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)

    def item(self, n, content=""):
        base = f"https://127.0.0.1:{self.server.server_address[1]}"
        return {"id": n, "slug": f"item-{n}", "title": f"News item {n}",
                "excerpt": f"What happened in Tolmo, part {n}.", "content": content,
                "image_url": f"{base}/pictures/{'drip-' if n < self.drips else ''}{n}.png",
                "category": "patch_notes",
                "published_at": "2025-03-05T12:00:00Z"}

    def do_GET(self):
        if self.path == "/api/news":
            body = json.dumps([self.item(n) for n in range(self.items)]).encode()
            self.answer(body, "application/json")
        elif self.path.startswith("/api/news/"):
            text = "\n\n".join(f"Line {n}." for n in range(self.paragraphs))
            self.answer(json.dumps(self.item(0, text)).encode(), "application/json")
        elif self.path.startswith("/pictures/drip-"):
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(self.picture)))
            self.end_headers()
            try:
                for at in range(len(self.picture)):
                    self.wfile.write(self.picture[at:at + 1])
                    self.wfile.flush()
                    time.sleep(10)
            except OSError:
                pass
        elif self.path.startswith("/pictures/"):
            self.answer(self.picture, "image/png")
        else:
            self.send_error(404)


def certificates(work):
    """The news service's certificate and key, and a bundle of its CA and
    certificate: the CA for the launcher's own fetches (the news pictures),
    the certificate for the web view, which trusts exact certificates."""
    from tolmo_devserver.certs import ensure_certificates
    ca, cert, key = ensure_certificates(os.path.join(work, "certs"))
    bundle = os.path.join(work, "certs", "trust.pem")
    with open(bundle, "w") as out, open(ca) as a, open(cert) as b:
        out.write(a.read() + b.read())
    return cert, key, bundle


@contextlib.contextmanager
def news_service(work):
    """A 6-item news service for the runs that show the game panel, whose
    news is drawn during an install as a player sees it: yields the bench's
    ACCOUNT_URL CERT_PEM arguments."""
    cert, key, bundle = certificates(work)
    server = serve(NewsHandler, cert, key)
    try:
        yield [f"https://127.0.0.1:{server.server_address[1]}", bundle]
    finally:
        server.shutdown()


def news(bench, env, work, runs):
    cert, key, bundle = certificates(work)
    server = serve(NewsHandler, cert, key)
    url = f"https://127.0.0.1:{server.server_address[1]}"
    # 16,000 x 16,000: a few hundred KiB that would decode to 1 GiB each.
    huge = cached_picture(work, "huge-16000.png", lambda: grey_png(16000, 16000))
    # Just within the launcher's bounds for a picture: 2048 x 2048 pixels,
    # a little under 2 MiB.
    bounded = cached_picture(work, "bounded-2048.png",
                             lambda: grey_png(2048, 2048, noise_rows=(2 << 20) * 95 // 100 // 2049))
    cases = [("feed", 6, 6, PNG, "6-item feed", 1.20),
             ("feed", 10_000, 6, PNG, "10,000-item feed", 1.20),
             ("article", 6, 200_000, PNG, "200,000-paragraph article", 1.20),
             ("feed", 50, 6, huge, "50 items with 16,000 x 16,000 pictures", 1.30),
             ("feed", 50, 6, bounded, f"50 items with pictures at the bounds "
              f"(2048 x 2048, {len(bounded) / 2**20:.1f} MiB each)", None)]
    results = {case: [] for case in cases}
    try:
        for _ in range(runs):
            for case in cases:
                mode, NewsHandler.items, NewsHandler.paragraphs, NewsHandler.picture = case[:4]
                results[case].append(run_json([bench, "news", mode, url, bundle], env))
    finally:
        server.shutdown()
    base = cases[0]
    base_mem = statistics.median(r["web_pss_kb"] for r in results[base]) / 1024
    for case in cases:
        gap = statistics.median(r["max_gap_ms"] for r in results[case])
        mem = statistics.median(r["web_pss_kb"] for r in results[case]) / 1024
        shown = results[case][-1]["status"]
        line = (f"{case[4]} (median of {runs}): longest frame gap {gap:.0f} ms, "
                f"web process {mem:.0f} MiB, {shown} {'paragraphs' if case[0] == 'article' else 'items'} drawn")
        if case != base:
            line += f", memory ratio {mem / base_mem:.2f} against the 6-item feed"
            if case[5] is not None:
                line += f" (goals: gap < 100 ms, ratio <= {case[5]:.2f})"
        print(line)


def pictures(bench, env, work, runs):
    cert, key, bundle = certificates(work)
    server = serve(NewsHandler, cert, key)
    url = f"https://127.0.0.1:{server.server_address[1]}"
    bounded = cached_picture(work, "bounded-2048.png",
                             lambda: grey_png(2048, 2048, noise_rows=(2 << 20) * 95 // 100 // 2049))
    frames_file = os.path.join(work, "animated-2048.frames")
    if not os.path.exists(frames_file):
        print("bench/page: generating an animated 2048 x 2048 GIF (once) ...")
        gif, frames = animated_gif()
        cached_picture(work, "animated-2048.gif", lambda: gif)
        with open(frames_file, "w") as f:
            f.write(str(frames))
    animated = cached_picture(work, "animated-2048.gif", lambda: b"")
    with open(frames_file) as f:
        frames = int(f.read())
    # The 6-item feed with pictures as the demo news has them: 480 x 270.
    demo = cached_picture(work, "demo-480.png", lambda: grey_png(480, 270, noise_rows=270))
    cases = [(6, demo, 0, "6-item feed (480 x 270 pictures)"),
             (50, animated, 0, f"50 items with animated pictures (2048 x 2048 GIF, "
              f"{len(animated) / 2**20:.1f} MiB, {frames} frames each)"),
             (50, bounded, 0, f"50 items with still pictures at the bounds (2048 x 2048 PNG, "
              f"{len(bounded) / 2**20:.1f} MiB each)"),
             (50, bounded, 8, "8 pictures that send a byte every 10 s among 50 at the bounds")]
    results = {case: [] for case in cases}
    try:
        for _ in range(runs):
            for case in cases:
                NewsHandler.items, NewsHandler.picture, NewsHandler.drips = case[:3]
                NewsHandler.paragraphs = 6
                results[case].append(run_json([bench, "news", "pictures", url, bundle], env))
    finally:
        NewsHandler.drips = 0
        server.shutdown()
    base = cases[0]
    median = lambda case, key: statistics.median(r[key] for r in results[case])
    base_mem = median(base, "web_pss_kb") / 1024
    for case in cases:
        mem = median(case, "web_pss_kb") / 1024
        line = (f"{case[3]}, each picture shown and the feed scrolled (median of {runs}): "
                f"longest frame gap {median(case, 'max_gap_ms'):.0f} ms, web process {mem:.0f} MiB, "
                f"idle CPU {median(case, 'idle_cpu_percent'):.1f} %, pictures shown after "
                f"{median(case, 'ms'):.0f} ms, {results[case][-1]['status']}")
        if case != base:
            line += f", memory ratio {mem / base_mem:.2f} against the 6-item feed"
            line += (" (goal: the other 42 shown within 3000 ms)" if case[2] else
                     " (goals: ratio <= 1.30, gap < 50 ms, idle CPU < 5 %)")
        print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each install and news case")
    parser.add_argument("--only", default="signin,events,install,news,pictures")
    args = parser.parse_args()
    only = set(args.only.split(","))
    bench = os.path.join(args.build, "bench", "tolmo_bench_page")
    invoke = os.path.join(args.build, "tools", "tolmo-invoke")
    work = os.environ.get("TOLMO_BENCH_DIR", "/tmp/tolmo-bench-page")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ)
    with tempfile.TemporaryDirectory() as home:
        env["XDG_DATA_HOME"] = os.path.join(home, "data")
        env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
        if "signin" in only:
            signin(bench, env, args.runs)
        if "events" in only:
            events(bench, env, work, args.events)
        if "install" in only:
            install(bench, invoke, env, work, args.repeat)
        if "news" in only:
            news(bench, env, work, args.repeat)
        if "pictures" in only:
            pictures(bench, env, work, args.repeat)


if __name__ == "__main__":
    main()
