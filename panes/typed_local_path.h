// What the local pane makes of a path the user typed or picked: where it leads (relative paths
// start at the folder shown, "~" at the home folder) and which part of it is not there.
//
// Threads: any thread. FindFirstMissingLocalPart reads the local file system (one stat per
// part of the path) and may block as long as the file system takes to answer.
#pragma once

#include "base/tstring.h"

#include <optional>

// The absolute path that `typed` names when the pane shows `shownFolder` (ending with '/'; empty
// or "/" at the top level):
//  - empty: empty (the top level);
//  - "~" or "~/rest": `home` followed by "/" and the rest ("~user" is an ordinary name);
//  - a path that does not start with '/': the shown folder joined with it, "." and ".." resolved;
//  - an absolute path: unchanged.
// A trailing '/' of `typed` is kept, so that the pane still tells a folder to enter from an
// entry to open.
plib::TString ResolveTypedLocalPath(const plib::TString& typed, const plib::TString& shownFolder,
                                    const plib::TString& home);

// The first part of the absolute local path `path` that is not there: its name and the folder it
// was looked for in (ending with '/'). A part before the last, or the last one when `path` ends
// with '/', must be a folder (or a link to one); a file standing there makes the part after it the
// missing one. Nothing when every part is there, and when a part cannot be looked at for another
// reason than its absence (no permission: the listing will say so), and for a trailing '/' after
// a file.
struct SMissingLocalPart {
    plib::TString Name;
    plib::TString Folder;
};
std::optional<SMissingLocalPart> FindFirstMissingLocalPart(const plib::TString& path);
