// The per-user runtime folder: where instance locks, the message channel's sockets and other
// files that live only while programs run are kept. Nothing else composes this path.
//
//   $XDG_RUNTIME_DIR set to an absolute path   $XDG_RUNTIME_DIR/corvane
//   otherwise                                  <temporary folder>/corvane-<uid>
//                                              (the temporary folder is $TMPDIR when absolute,
//                                              else /tmp; see GetTempFolder)
//
// The folder is created with mode 0700 (a missing $XDG_RUNTIME_DIR too, with its parents). It is
// used only when it is a real folder (not a link), owned by the calling user, with no access at
// all for group and others; anything else at that path is refused, never repaired or replaced:
// in a shared temporary folder it may belong to someone else.
#pragma once

#include "base/tstring.h"

namespace plib {

// The runtime folder, ending with exactly one '/' so that callers append file names directly.
// Created on demand on every call (cheap once it exists) and computed afresh from the environment
// each time, so a test that changes $XDG_RUNTIME_DIR gets the new folder. Never falls back to
// another place: when the folder cannot be created, or what is at its path is not a private folder
// of ours, the result is the empty text and the calling thread's last error says why (the errno of
// the failed call; EACCES when the folder belongs to another user or others may use it, ENOTDIR
// when the path holds something other than a folder). Thread-safe; never throws.
TString GetRuntimeFolder();

// Makes `path` a folder with mode 0700 when nothing is at it, then checks what is there: true only
// for a real folder (a link at the path, even with a trailing '/' written, is refused and never
// followed) owned by the calling user with no access at all for group and others. Otherwise false,
// with the last error set as GetRuntimeFolder sets it. Nothing that is there is changed.
bool MakePrivateFolder(const TString& path);

// The path the runtime folder has under the current environment, without creating or checking
// anything (for messages and tests).
TString ComposeRuntimeFolder();

} // namespace plib

using plib::GetRuntimeFolder;
