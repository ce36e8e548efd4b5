# SPDX-License-Identifier: MIT
"""The demo self-update host: the launcher's update.json and its archive.

By default it has nothing newer to offer: GET /update.json answers 204 No
Content, which the launcher takes as "no update". With
--offer-launcher-update it offers the update bundle a development build
makes in ${build}/update (a newer demo launcher, signed with the build's
own key):

    GET /update.json                    that build's manifest, its archive
                                        address pointing at this host
    GET /Tolmo-Launcher-0.2.0-linux-x86_64.tar.gz   the archive (Content-Length set)

The folder defaults to update/ beside the state directory (build/debug/
update for the default state directory); --offer-launcher-update DIR names
another.
"""

import json
import os
import urllib.parse

from .core import Response


def add_arguments(parser):
    parser.add_argument("--offer-launcher-update", nargs="?", const="", default=None,
                        metavar="DIR",
                        help="offer the newer demo launcher of a development build "
                             "(default DIR: update/ beside the state directory)")


class UpdateHost:
    def __init__(self, directory, own_url):
        self._directory = directory
        self._own_url = own_url

    def _offer(self):
        """The manifest with archive addresses on this host, and path -> file."""
        with open(os.path.join(self._directory, "update.json"), encoding="utf-8") as source:
            manifest = json.load(source)
        files = {}
        for entry in manifest.get("platforms", {}).values():
            path = urllib.parse.urlsplit(entry["url"]).path
            files[path] = os.path.join(self._directory, urllib.parse.unquote(path.lstrip("/")))
            entry["url"] = self._own_url + path
        return manifest, files

    def handle(self, request):
        if request.method not in ("GET", "HEAD"):
            return None
        if self._directory is None:
            return Response(204) if request.path == "/update.json" else None
        # Read afresh on each request: a rebuild may have replaced the bundle.
        manifest, files = self._offer()
        if request.path == "/update.json":
            return Response.json(manifest)
        if request.path in files and os.path.isfile(files[request.path]):
            return Response(200, file=files[request.path],
                            headers=[("Content-Type", "application/gzip")])
        return None


def create(context):
    directory = context.options.offer_launcher_update
    if directory == "":
        directory = os.path.join(os.path.dirname(context.state_dir), "update")
    return UpdateHost(directory and os.path.abspath(directory), context.urls["update"])
