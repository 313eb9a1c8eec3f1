// The texts of a file pane's commands that do not need a window: the URLs that "Copy URL" puts on
// the clipboard and the question that "Delete" asks. The commands themselves are members of
// CFileBrowserDialog (panes/file_pane_commands.cpp).
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"
#include "transfer/registered_server.h"

#include <vector>

// `path` with the characters that a URL parser decodes or cuts at written as %XX escapes: "%",
// "#", "?", the blank, control characters and every character outside ASCII (as the bytes of its
// UTF-8 form; a byte that a name held as it was, U+DC80 to U+DCFF, as that byte). Percent-decoding
// the result gives the path's bytes back.
plib::TString EncodeUrlPath(const plib::TString& path);

// The "Copy URL" text of a pane of `server` that shows `currentFolder`: one line per entry of
// `entryPaths` (full paths), joined by "\n", a folder's line ending in exactly one "/"; without
// entries the URL of the folder itself (without a trailing "/" unless it is the top). The local
// file system gives "file://" URLs of absolute paths ("file:///tmp/a.txt").
plib::TString BuildCopyUrlText(const CRegisteredFtpServer& server, const plib::TString& currentFolder,
                               const std::vector<WIN32_FIND_DATAW>& entryPaths);

// The question before a deletion of `entries` (bare names), translated: the folder's or the
// file's name for one entry, the number of entries for several. Empty for no entries.
plib::TString BuildDeleteQuestion(const std::vector<WIN32_FIND_DATAW>& entries);
