#!/usr/bin/env python3
"""Prints the folder-to-folder includes of the product's code (tests/ left out) and checks them
against the layers of the tree.

The folders, lowest first (the README's layout table says what each holds):
  engine          platform < base < sshlib < sftp < transfer < transfer/clients; the copy hook's
                  library (copyhook, over base only) beside sshlib: the file pane includes its drop
                  decision
  beside it       language < url_handlers, connlogs < queue      (no Qt)
  UI kit          uikit
  features        panes, transfers, servers, options             (peers)
  programs        app (the client's shell), updater/program (Skylift) over the updater core
  beside them     tools, bench
A folder may include its own files and those of the folders below it. An include of a folder at
the same height or above is reported, so an include between two features always is. Both forms of
include count: "..." (first relative to the including file's folder) and <...> whose first path
part is one of the folders here (<app/main_frame.h>); other <...> includes (<QtWidgets/QWidget>,
<boost/...>, <vector>) are the system's and not looked at.

LAYERS lists the folders in one order, the order of the README's layout table and of the top
CMakeLists.txt's list of folders; a top folder stands after every folder that its files (those of
its sub-folders too) include. The check fails:
  - on an include of a folder at the same height or above, or of a top folder that stands later;
  - on a top folder with sources that LAYERS lacks (tests/, hidden folders and build trees aside);
  - when the README's layout table or CMakeLists.txt names the top folders in another order.

Usage: tools/layers.py [--quiet] [SOURCE_ROOT]
Prints one line per pair of folders with the number of includes, "!!" in front of the pairs that
break the layers, and each breaking include under it; then each other fault. Exits with 1 when
there is any.
"""

import os
import re
import sys

# (folder, height), lowest first, in the order of the tree. A sub-folder listed here counts as a
# folder of its own and stands right after its top folder; any other sub-folder belongs to its top
# folder.
LAYERS = [
    ("platform", 0),
    ("base", 1),
    ("sshlib", 2),
    ("copyhook", 2),
    ("sftp", 3),
    ("transfer", 4),
    ("transfer/clients", 5),
    ("language", 6),
    ("url_handlers", 7),
    ("connlogs", 7),
    ("queue", 8),
    ("uikit", 9),
    ("panes", 10),
    ("transfers", 10),
    ("servers", 10),
    ("options", 10),
    ("app", 11),
    ("updater", 6),
    ("updater/program", 11),
    ("tools", 12),
    ("bench", 12),
]
HEIGHTS = dict(LAYERS)
# The top folders in their order.
ORDER = [folder for folder, _ in LAYERS if "/" not in folder]
# Top folders that are no layer: the test suites include whatever they test.
NOT_LAYERS = {"tests"}

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".c", ".cc")
README_ROW = re.compile(r"^\|\s*`([^`]+?)/?`\s*\|")
CMAKE_FOLDERS = re.compile(r"foreach\s*\(\s*dir\s+([^)]*)\)")


def FolderOf(path):
    """The listed folder that `path` (relative to the source root) belongs to, or None."""
    parts = path.split("/")
    for depth in range(len(parts) - 1, 0, -1):
        folder = "/".join(parts[:depth])
        if folder in HEIGHTS:
            return folder
    return None


def TopOf(folder):
    return folder.split("/")[0]


def HasSources(top):
    for _, dirnames, filenames in os.walk(top):
        if any(name.endswith(SOURCE_SUFFIXES) for name in filenames):
            return True
    return False


def UnlistedFolders(root):
    """The top folders under `root` with sources that LAYERS lacks."""
    unlisted = []
    for name in sorted(os.listdir(root)):
        top = os.path.join(root, name)
        if (not os.path.isdir(top) or name.startswith(".") or name in NOT_LAYERS or name in HEIGHTS
                or os.path.exists(os.path.join(top, "CMakeCache.txt"))):
            continue
        if HasSources(top):
            unlisted.append(name)
    return unlisted


def Includes(root):
    """(from_folder, to_folder, file, line, included) for each include of a listed folder's file."""
    for folder in sorted(ORDER):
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
                        if match.group(1) is not None:
                            included = match.group(1)
                            # An include relative to the file's own folder first, as the compiler reads it.
                            local = os.path.normpath(os.path.join(os.path.dirname(rel), included))
                            target = local if os.path.exists(os.path.join(root, local)) else included
                        else:
                            target = match.group(2)
                            # Only a path under one of our folders: anything else is a system header.
                            if target.split("/")[0] not in ORDER:
                                continue
                            included = f"<{target}>"
                        destination = FolderOf(target)
                        if destination and destination != source:
                            yield source, destination, rel, number, included


def ReadmeOrder(root):
    """The folders of the README's layout table in its order (tests/ left out); None without one."""
    try:
        with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    folders, inLayout = [], False
    for line in lines:
        if line.startswith("## "):
            if inLayout:
                break
            inLayout = line.strip() == "## Layout"
        elif line.startswith("### ") and folders:
            break
        elif inLayout:
            match = README_ROW.match(line)
            if match and match.group(1) not in NOT_LAYERS:
                folders.append(match.group(1))
    return folders or None


def CMakeOrder(root):
    """The folders of the top CMakeLists.txt's add_subdirectory loop in its order; None without one."""
    try:
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            match = CMAKE_FOLDERS.search(f.read())
    except OSError:
        return None
    return match.group(1).split() if match else None


def Faults(root, pairs):
    """The faults other than includes of a folder at the same height or above, one text each."""
    faults = []
    for (source, destination), where in sorted(pairs.items()):
        if TopOf(source) != TopOf(destination) and ORDER.index(TopOf(destination)) > ORDER.index(TopOf(source)):
            faults.append(f"{source} includes {destination}, which stands after it in the order of the folders "
                          f"(first at {where[0]})")
    for folder in UnlistedFolders(root):
        faults.append(f"{folder}/ holds sources but has no place in the table of layers (tools/layers.py)")
    wanted = " ".join(ORDER)
    for name, order in (("README.md's layout table", ReadmeOrder(root)),
                        ("CMakeLists.txt's list of folders", CMakeOrder(root))):
        if order is None:
            faults.append(f"{name} was not found")
        elif order != ORDER:
            faults.append(f"{name} names the folders as\n       {' '.join(order)}\n     and not as\n       {wanted}")
    return faults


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
    faults = Faults(root, pairs)
    for fault in faults:
        print(f"!! {fault}")
    if broken:
        print(f"{broken} include(s) of a folder at the same height or above", file=sys.stderr)
    if faults:
        print(f"{len(faults)} fault(s) in the layers' table, order or folders", file=sys.stderr)
    return 1 if broken or faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
