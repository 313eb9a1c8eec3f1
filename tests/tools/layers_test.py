#!/usr/bin/env python3
"""tools/layers.py on made-up trees: each case builds a small tree in a temporary folder, with the
real README.md and CMakeLists.txt unless the case changes them, and says whether the check must
pass and what its report must name."""

import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

SOURCE_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tools"))
import layers  # noqa: E402

# A tree that keeps to the layers: each file includes only folders below its own.
GOOD_TREE = {
    "platform/win_types.h": "",
    "base/tstring.h": '#include "platform/win_types.h"\n',
    "copyhook/copy_hook.h": '#include "base/tstring.h"\n',
    "transfer/clients/client_ex.h": '#include "base/tstring.h"\n',
    "uikit/grid_window.h": '#include "base/tstring.h"\n',
    "panes/file_browser_dialog.cpp": '#include "uikit/grid_window.h"\n#include "copyhook/copy_hook.h"\n',
    "app/main_frame.cpp": '#include "panes/file_browser_dialog.h"\n',
    "tests/panes/pane_test.cpp": '#include "app/main_frame.h"\n',
    "cmake/CorvaneTargets.cmake": "",
}


def Moved(folders, folder, after):
    """`folders` with `folder` taken out of its place and put after `after`."""
    folders = [f for f in folders if f != folder]
    folders.insert(folders.index(after) + 1, folder)
    return folders


def ReadmeWithRowMoved(readme, folder, after):
    lines = readme.split("\n")
    row = next(i for i, line in enumerate(lines) if line.startswith(f"| `{folder}/`"))
    moved = lines.pop(row)
    lines.insert(next(i for i, line in enumerate(lines) if line.startswith(f"| `{after}/`")) + 1, moved)
    return "\n".join(lines)


def CMakeWithFolders(cmake, change):
    """`cmake` with its list of folders changed by `change` (a list in, a list out)."""
    match = layers.CMAKE_FOLDERS.search(cmake)
    return cmake[:match.start(1)] + " ".join(change(match.group(1).split())) + cmake[match.end(1):]


# (name, files added or replaced, must pass, texts the report must hold)
CASES = [
    ("a tree that keeps to its layers", {}, True, []),
    ("an unlisted folder with sources that includes app/ and that panes/ includes",
     {"widgets/pane_frame.h": '#include "app/main_frame.h"\n',
      "panes/pane_host.cpp": '#include "widgets/pane_frame.h"\n'},
     False, ["widgets/ holds sources but has no place"]),
    ("an unlisted folder with a source below its top only",
     {"scripts/deep/er/helper.c": ""}, False, ["scripts/ holds sources"]),
    ("an unlisted folder without sources", {"docs/notes.txt": "#include \"app/main_frame.h\"\n"}, True, []),
    ("a build tree inside the source tree",
     {"build/CMakeCache.txt": "", "build/app/moc_main_frame.cpp": '#include "app/main_frame.h"\n'}, True, []),
    ("a hidden folder with sources", {".cache/x.cpp": ""}, True, []),
    ("an include between two features",
     {"panes/server_link.cpp": '#include "servers/server_manager.h"\n'}, False, ["!! panes -> servers"]),
    ("an include of a lower folder that stands further down the table",
     {"url_handlers/registration.cpp": '#include "updater/update_check.h"\n'},
     False, ["url_handlers includes updater, which stands after it"]),
    ("an include relative to the file's own folder stays inside it",
     {"app/program/main.cpp": '#include "../main_frame.h"\n'}, True, []),
    ("an angle-bracket include of a higher folder",
     {"uikit/grid_frame.cpp": "#include <QtWidgets/QWidget>\n#include <app/main_frame.h>\n"},
     False, ["!! uikit -> app", "uikit/grid_frame.cpp:2: <app/main_frame.h>"]),
    ("an angle-bracket include between two features",
     {"panes/server_link.cpp": "#  include <servers/server_manager.h>\n"}, False, ["!! panes -> servers"]),
    ("an angle-bracket include of the updater program from the updater core",
     {"updater/update_check.cpp": "#include <updater/program/skylift_dialog.h>\n"}, False, ["!! updater -> updater/program"]),
    ("angle-bracket includes of system headers and of lower folders",
     {"uikit/grid_frame.cpp": "#include <QtWidgets/QWidget>\n#include <boost/asio.hpp>\n#include <sys/app.h>\n"
                              "#include <vector>\n#include <base/tstring.h>\n#include <transfer/clients/client_ex.h>\n"},
     True, []),
    ("the README listing transfer/ before sshlib/ and sftp/",
     {"README.md": lambda text: ReadmeWithRowMoved(ReadmeWithRowMoved(text, "sshlib", "transfer"), "sftp", "sshlib")},
     False, ["README.md's layout table names the folders as"]),
    ("the README listing a folder twice",
     {"README.md": lambda text: text.replace("| `tests/`", "| `queue/` | again |\n| `tests/`")},
     False, ["README.md's layout table names"]),
    ("a README without its layout table",
     {"README.md": lambda text: text.replace("## Layout", "## Folders")}, False, ["README.md's layout table was not found"]),
    ("CMakeLists.txt adding copyhook/ after the panes that include it",
     {"CMakeLists.txt": lambda text: CMakeWithFolders(text, lambda folders: Moved(folders, "copyhook", "app"))},
     False, ["CMakeLists.txt's list of folders names the folders as"]),
    ("CMakeLists.txt without app/",
     {"CMakeLists.txt": lambda text: CMakeWithFolders(text, lambda folders: [f for f in folders if f != "app"])},
     False, ["CMakeLists.txt's list of folders names"]),
]


def Build(root, changes):
    for name in ("README.md", "CMakeLists.txt"):
        shutil.copy(os.path.join(SOURCE_ROOT, name), os.path.join(root, name))
    files = dict(GOOD_TREE)
    files.update(changes)
    for path, content in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if callable(content):
            with open(full, encoding="utf-8") as f:
                content = content(f.read())
        with open(full, "w", encoding="utf-8") as f:
            f.write(content)


def Run(root):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = layers.main(["--quiet", root])
    return code, out.getvalue() + err.getvalue()


class MadeUpTrees(unittest.TestCase):
    def test_each_tree_passes_or_fails_naming_its_fault(self):
        for name, changes, passes, texts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                Build(root, changes)
                code, report = Run(root)
                self.assertEqual(code == 0, passes, report)
                for text in texts:
                    self.assertIn(text, report)

    def test_the_table_names_each_folder_once_and_each_sub_folder_after_its_top(self):
        folders = [folder for folder, _ in layers.LAYERS]
        self.assertEqual(len(folders), len(set(folders)))
        for i, folder in enumerate(folders):
            if "/" in folder:
                self.assertEqual(folders[i - 1].split("/")[0], folder.split("/")[0])


if __name__ == "__main__":
    unittest.main()
