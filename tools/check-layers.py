#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the includes of src/ run one way.

Three levels, each listed and checked:
  - between the subfolders of each folder that tools/layers.txt orders (the
    top-level folders of src/, the command groups, the updater's rooms): an
    include may only point to a layer further down the order;
  - between the units (a header with its source, by file name) inside each
    folder: no round of includes, of any length.
A round between folders always holds an arrow that runs back up, so the
first check names it through that arrow.

Usage: tools/check-layers.py [--units] [--layers FILE] [ROOT]
  ROOT     the repository (default: the one this script is in)
  --units  also list every include between units, not only the rounds
  --layers the order file (default: tools/layers.txt beside this script)
Exits 1, naming each arrow that runs back up and each round, when any does.
"""

import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".h", ".cpp")


def read_layers(path):
    """{folder: {part: rank}} from the order file."""
    layers = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            folder, sep, order = line.partition(":")
            if not sep:
                sys.exit(f"{path}:{number}: expected 'FOLDER: LAYER | LAYER ...'")
            ranks = {}
            for rank, layer in enumerate(order.split("|")):
                for part in layer.split():
                    ranks[part] = rank
            layers[folder.strip()] = ranks
    return layers


def source_files(root):
    """Every header and source under src/, as paths relative to ROOT."""
    files = []
    for folder, _, names in os.walk(os.path.join(root, "src")):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                files.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(files)


def includes(root, files):
    """(from, to) pairs of files under src/, each with the line that makes it."""
    known = set(files)
    arrows = []
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            # As the compiler looks: from src/, then beside the file.
            for candidate in (os.path.join("src", name), os.path.join(os.path.dirname(path), name)):
                candidate = os.path.normpath(candidate)
                if candidate in known and candidate != path:
                    arrows.append((path, candidate))
                    break
    return arrows


def part_of(folder, path):
    """The subfolder of `folder` that holds `path` ("." for its own files), or None."""
    prefix = folder + "/"
    if not path.startswith(prefix):
        return None
    rest = path[len(prefix):]
    return rest.split("/", 1)[0] if "/" in rest else "."


def unit_of(path):
    folder, name = os.path.split(path)
    return folder, name.rsplit(".", 1)[0]


def rounds(graph):
    """The strongly connected sets of more than one node (Tarjan), each sorted."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for succ in sorted(graph.get(node, ())):
            if succ not in index:
                visit(succ)
                low[node] = min(low[node], low[succ])
            elif succ in on_stack:
                low[node] = min(low[node], index[succ])
        if low[node] == index[node]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == node:
                    break
            if len(members) > 1:
                found.append(sorted(members))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def cycle_through(graph, members):
    """One round through the first member, staying inside `members`."""
    start = members[0]
    inside = set(members)
    paths = {start: [start]}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for succ in sorted(graph[node]):
            if succ == start:
                return paths[node] + [start]
            if succ in inside and succ not in paths:
                paths[succ] = paths[node] + [succ]
                queue.append(succ)
    return members + [start]


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    list_units = False
    layers_file = os.path.join(here, "layers.txt")
    args = []
    rest = iter(argv)
    for arg in rest:
        if arg == "--units":
            list_units = True
        elif arg == "--layers":
            layers_file = next(rest, "")
        else:
            args.append(arg)
    root = os.path.abspath(args[0]) if args else os.path.dirname(here)
    layers = read_layers(layers_file)
    files = source_files(root)
    arrows = includes(root, files)
    problems = []

    # Folders with subfolders of sources must have a place in the order.
    folders = {os.path.dirname(p) for p in files}
    for folder in sorted(folders):
        parent = os.path.dirname(folder)
        while parent.startswith("src"):
            if parent not in layers:
                problems.append(f"{parent}: has subfolders but no order in tools/layers.txt")
            child = part_of(parent, folder + "/")
            if parent in layers and child not in layers[parent]:
                problems.append(f"{parent}: '{child}' has no place in the order")
            folder, parent = parent, os.path.dirname(parent)
    problems = sorted(set(problems))

    print("Includes between folders (lower layers to the right of the order):")
    for folder, ranks in layers.items():
        counted = defaultdict(list)
        for source, target in arrows:
            a, b = part_of(folder, source), part_of(folder, target)
            if a is None or b is None or a == b:
                continue
            counted[(a, b)].append((source, target))
        if not counted:
            continue
        print(f"  {folder}")
        by_source = defaultdict(list)
        for (a, b), pairs in sorted(counted.items()):
            by_source[a].append((b, pairs))
        for a in sorted(by_source, key=lambda p: (-ranks.get(p, -1), p)):
            targets = ", ".join(f"{b} ({len(pairs)})" for b, pairs in by_source[a])
            print(f"    {a} -> {targets}")
        for (a, b), pairs in sorted(counted.items()):
            if a not in ranks or b not in ranks or ranks[a] < ranks[b]:
                how = "runs back up"
            elif ranks[a] == ranks[b]:
                how = "joins two peers"
            else:
                continue
            if a in ranks and b in ranks:
                examples = "; ".join(f"{s} includes {t}" for s, t in pairs[:3])
                more = f" and {len(pairs) - 3} more" if len(pairs) > 3 else ""
                problems.append(f"{folder}: {a} -> {b} {how}: {examples}{more}")

    # Rounds of units inside each folder.
    unit_graph = defaultdict(set)
    made_by = defaultdict(list)
    for source, target in arrows:
        (fa, ua), (fb, ub) = unit_of(source), unit_of(target)
        if fa != fb or ua == ub:
            continue
        unit_graph[(fa, ua)].add((fb, ub))
        made_by[((fa, ua), (fb, ub))].append(os.path.basename(source))
    for node in list(unit_graph):
        for succ in list(unit_graph[node]):
            unit_graph.setdefault(succ, set())
    if list_units:
        print("Includes between units, by folder:")
        for folder in sorted({f for f, _ in unit_graph}):
            print(f"  {folder}")
            for node in sorted(n for n in unit_graph if n[0] == folder):
                if unit_graph[node]:
                    names = ", ".join(sorted(u for _, u in unit_graph[node]))
                    print(f"    {node[1]} -> {names}")
    for members in rounds(unit_graph):
        cycle = cycle_through(unit_graph, members)
        steps = [cycle[0][1]]
        for a, b in zip(cycle, cycle[1:]):
            steps.append(f"{b[1]} ({', '.join(sorted(set(made_by[(a, b)])))})")
        names = ", ".join(u for _, u in members)
        problems.append(f"{cycle[0][0]}: round of units {{{names}}}: " + " -> ".join(steps))

    if problems:
        print("Layer check failed:")
        for problem in problems:
            print(f"  {problem}")
        return 1
    print("Layer check: every include runs one way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
