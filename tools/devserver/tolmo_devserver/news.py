# SPDX-License-Identifier: MIT
"""The demo news service on the account listener.

    GET  /api/news                the list: a JSON array of news items
    GET  /api/news/<slug>         one item, 404 for an unknown slug
    GET  /news/pictures/<n>.png   the items' pictures, made at start
    POST /demo/news-mode          {"mode": "ok"|"fail"|"slow", "delay": SECONDS}

The page reads the news from its own origin with plain cross-origin GETs,
so the news answers allow any origin to read them (they are public and
sent without credentials). The pictures are fetched by the launcher for the
page, over https only and within its bounds for a picture (2 MiB, 2048 x
2048 pixels): the demo's are 480 x 270 PNGs of a few KiB on this listener.

For tests, --news-mode fail makes both news reads answer 500 and slow
delays them by --news-delay seconds (pictures are not affected);
POST /demo/news-mode switches at run time. --news-extra FILE appends the
items of a JSON array in FILE to the demo list, as they are.
"""

import json
import os
import struct
import threading
import time
import urllib.parse
import zlib

from .core import Response

PICTURE_SIZE = (480, 270)

_LONG_TEXT = "\n\n".join(
    f"{title}. " + " ".join([sentence] * 4)
    for title, sentence in [
        ("The marsh at dawn", "Mist lifts off the glass reeds and the light breaks into colours."),
        ("Getting there", "Take the ferry from Lowmoor; the crossing is safe only at low tide."),
        ("What lives there", "Heron-kin nest in the shallows and guard their eggs fiercely."),
        ("The old causeway", "Half sunk and overgrown, it still leads to the drowned chapel."),
        ("Crafting", "Marsh glass can be worked into lenses, charms and lanterns."),
        ("Weather", "Storms roll in from the west without warning; carry a lantern."),
        ("Rewards", "Explorers who map every islet earn the Cartographer's Seal."),
        ("A word of caution", "Some reeds hum at night. Nobody knows why. Do not follow the hum."),
    ]
)

_PATCH_TEXT = (
    "Patch 1.0.2 is out.\n\n"
    "Fixes\n- Lanterns no longer go dark after a zone change.\n- The ferry waits for the whole party.\n\n"
    "\n"
    "Balance\n- Heron-kin hit a little less hard.\n- Marsh glass drops a little more often.\n\n"
    "Known issues\nThe drowned chapel's door sometimes sticks.\n\n\n\n"
    "Thanks for every report."
)

DEMO_ITEMS = [
    {"slug": "season-of-embers", "title": "The Season of Embers begins",
     "excerpt": "Ember trials, new cosmetics and a reworked hearth system arrive this week.",
     "content": "The Season of Embers begins today.\n\nLight the great hearth in Lowmoor to "
                "open the Ember trials, earn cinders and trade them for the new cloaks.\n\n"
                "The season runs for ten weeks. See you by the fire.",
     "category": "announcement", "published_at": "2025-03-05T10:00:00Z", "colours": ((200, 120, 40), (60, 20, 10))},
    {"slug": "patch-1-0-2", "title": "Patch notes 1.0.2",
     "excerpt": "Lantern fixes, ferry fixes and a round of balance changes.",
     "content": _PATCH_TEXT, "category": "patch_notes", "published_at": "2025-03-03T16:30:00Z",
     "colours": ((40, 140, 130), (10, 30, 40))},
    {"slug": "harvest-festival", "title": "Harvest Festival weekend",
     "excerpt": "Double harvest yields and the travelling market, Friday to Sunday.",
     "content": "The travelling market comes to Lowmoor this weekend.\n\nAll harvest yields are "
                "doubled from Friday 18:00 to Sunday 23:59 server time.",
     "category": "event", "published_at": "2025-02-28T09:00:00Z", "colours": ((150, 110, 200), (30, 20, 50))},
    {"slug": "glass-marshes", "title": "New region: the Glass Marshes",
     "excerpt": "A drowned land of humming reeds, heron-kin and marsh glass.",
     "content": _LONG_TEXT, "category": "content", "published_at": "2025-02-20T12:00:00Z",
     "colours": ((90, 170, 190), (20, 40, 60))},
    {"slug": "hotfix-1-0-1", "title": "Hotfix 1.0.1",
     "excerpt": "A quick fix for the log-in queue.",
     "content": "The log-in queue no longer stalls at position 1.", "category": "patch",
     "published_at": "2025-02-14T08:45:00Z", "colours": ((70, 160, 120), (15, 35, 30))},
    {"slug": "community-spotlight", "title": "Community spotlight: fan art",
     "excerpt": "Our favourite drawings, maps and songs from the last month.",
     "content": "Thank you for every drawing, map and song.\n\nThis month's favourites are "
                "up on the forum.", "category": "community",
     "published_at": "2025-02-10T18:00:00Z", "colours": ((200, 170, 110), (40, 30, 20))},
]


def _png(width, height, top, bottom):
    """A small real PNG: a vertical gradient from top to bottom with a light band."""
    rows = []
    for y in range(height):
        t = y / (height - 1)
        colour = bytes(round(a + (b - a) * t) for a, b in zip(top, bottom))
        band = bytes(min(255, c + 40) for c in colour)
        edge = width // 3
        rows.append(b"\x00" + colour * edge + band * (width // 6) + colour * (width - edge - width // 6))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


class NewsService:
    def __init__(self, state_dir, base_url, options):
        self._pictures = os.path.join(state_dir, "news")
        os.makedirs(self._pictures, exist_ok=True)
        self._items = []
        for number, demo in enumerate(DEMO_ITEMS, 1):
            name = f"{number}.png"
            path = os.path.join(self._pictures, name)
            if not os.path.exists(path):
                with open(path + ".tmp", "wb") as target:
                    target.write(_png(*PICTURE_SIZE, *demo["colours"]))
                os.replace(path + ".tmp", path)
            item = {key: value for key, value in demo.items() if key != "colours"}
            item = {"id": number, **item, "image_url": f"{base_url}/news/pictures/{name}"}
            self._items.append(item)
        extra = getattr(options, "news_extra", None)
        if extra:
            with open(extra, encoding="utf-8") as source:
                self._items.extend(json.load(source))
        self._lock = threading.Lock()
        self._mode = getattr(options, "news_mode", "ok")
        self._delay = getattr(options, "news_delay", 3.0)

    def handle(self, request):
        path = request.path
        if path == "/demo/news-mode" and request.method == "POST":
            return self._set_mode(request)
        if request.method not in ("GET", "HEAD"):
            return None
        if path.startswith("/news/pictures/"):
            name = path[len("/news/pictures/"):]
            picture = os.path.join(self._pictures, name)
            if "/" in name or not name.endswith(".png") or not os.path.isfile(picture):
                return None
            return Response(200, file=picture, headers=[("Content-Type", "image/png")])
        if path == "/api/news":
            return self._news(lambda: Response.json(self._items))
        if path.startswith("/api/news/") and len(path) > len("/api/news/"):
            slug = urllib.parse.unquote(path[len("/api/news/"):])
            found = next((item for item in self._items
                          if isinstance(item, dict) and item.get("slug") == slug), None)
            if found is None:
                return self._news(lambda: Response.json({"error": "Not found."}, 404))
            return self._news(lambda: Response.json(found))
        return None

    def _news(self, answer):
        with self._lock:
            mode, delay = self._mode, self._delay
        if mode == "slow":
            time.sleep(delay)
        response = (Response.json({"error": "News unavailable."}, 500) if mode == "fail"
                    else answer())
        response.headers.append(("Access-Control-Allow-Origin", "*"))
        response.headers.append(("Cache-Control", "no-store"))
        return response

    def _set_mode(self, request):
        body = request.json()
        mode = body.get("mode") if isinstance(body, dict) else None
        delay = body.get("delay", None) if isinstance(body, dict) else None
        if mode not in ("ok", "fail", "slow") or (
                delay is not None and (not isinstance(delay, (int, float)) or not 0 <= delay <= 60)):
            return Response.json({"error": "mode is ok, fail or slow; delay 0 to 60 s"}, 400)
        with self._lock:
            self._mode = mode
            if delay is not None:
                self._delay = float(delay)
        return Response.json({"mode": mode})


def add_arguments(parser):
    parser.add_argument("--news-mode", choices=["ok", "fail", "slow"], default="ok",
                        help="news answers: normal, 500, or delayed (default: %(default)s)")
    parser.add_argument("--news-delay", type=float, default=3.0, metavar="SECONDS",
                        help="delay of the slow news mode (default: %(default)s)")
    parser.add_argument("--news-extra", metavar="FILE",
                        help="JSON array of items appended to the demo news, as they are")


def create(context):
    return NewsService(context.state_dir, context.urls["account"], context.options)
