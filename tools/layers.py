#!/usr/bin/env python3
"""Prints the folder-to-folder includes of the product's code (tests/ left out) and checks them
against the layers of the tree.

The folders, lowest first (the README's layout table says what each holds):
  engine          platform < base < sshlib < sftp < transfer < transfer/clients; the copy hook's
                  C interface (copyhook, over base) sits beside sshlib
  beside it       language < url_handlers, connlogs < queue      (no Qt)
  UI kit          uikit
  features        panes, transfers, servers, options             (peers)
  programs        app (the client's shell), updater/program (Skylift) over the updater core
  beside them     tools, bench
A folder may include its own files and those of the folders below it. An include of a folder at
the same height or above is reported, so an include between two features always is.

Usage: tools/layers.py [--quiet] [SOURCE_ROOT]
Prints one line per pair of folders with the number of includes, "!!" in front of the pairs that
break the layers, and each breaking include under it. Exits with 1 when any include breaks them.
"""

import os
import re
import sys

# Folder -> height. Sub-folders listed here count as folders of their own; any other sub-folder
# belongs to its top folder.
HEIGHTS = {
    "platform": 0,
    "base": 1,
    "sshlib": 2,
    "copyhook": 2,
    "sftp": 3,
    "transfer": 4,
    "transfer/clients": 5,
    "language": 6,
    "updater": 6,
    "url_handlers": 7,
    "connlogs": 7,
    "queue": 8,
    "uikit": 9,
    "panes": 10,
    "transfers": 10,
    "servers": 10,
    "options": 10,
    "app": 11,
    "updater/program": 11,
    "tools": 12,
    "bench": 12,
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".c", ".cc")


def FolderOf(path):
    """The listed folder that `path` (relative to the source root) belongs to, or None."""
    parts = path.split("/")
    for depth in range(len(parts) - 1, 0, -1):
        folder = "/".join(parts[:depth])
        if folder in HEIGHTS:
            return folder
    return None


def Includes(root):
    """(from_folder, to_folder, file, line, included) for each include of a listed folder's file."""
    for folder in sorted(f for f in HEIGHTS if "/" not in f):
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root)
                source = FolderOf(rel)
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, text in enumerate(f, 1):
                        match = INCLUDE.match(text)
                        if not match:
                            continue
                        included = match.group(1)
                        # An include relative to the file's own folder first, as the compiler reads it.
                        local = os.path.normpath(os.path.join(os.path.dirname(rel), included))
                        target = local if os.path.exists(os.path.join(root, local)) else included
                        destination = FolderOf(target)
                        if destination and destination != source:
                            yield source, destination, rel, number, included


def main(argv):
    quiet = "--quiet" in argv
    args = [a for a in argv if a != "--quiet"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    pairs = {}
    for source, destination, rel, number, included in Includes(root):
        pairs.setdefault((source, destination), []).append(f"{rel}:{number}: {included}")
    broken = 0
    for (source, destination), where in sorted(pairs.items(), key=lambda p: (HEIGHTS[p[0][0]], p[0])):
        bad = HEIGHTS[destination] >= HEIGHTS[source]
        if bad or not quiet:
            print(f"{'!!' if bad else '  '} {source} -> {destination} ({len(where)})")
        if bad:
            broken += len(where)
            for line in where:
                print(f"     {line}")
    if broken:
        print(f"{broken} include(s) of a folder at the same height or above", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
