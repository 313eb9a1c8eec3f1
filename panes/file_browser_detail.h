// What the file pane's sources share (file_browser_dialog.cpp, the widget, and
// file_browser_listing.cpp, its listing state): the path separator, the grid's column headers,
// the translation wrappers, the form of a folder path and the return of a large listing's memory.
#pragma once

#include <malloc.h>

#include <QCoreApplication>

#include <cstddef>

#include "base/path_utils.h"
#include "base/tstring.h"
#include "language/translation.h"
#include "uikit/gui_thread_call.h"

namespace FileBrowserDetail {

inline const plib::TString kSeparator(L"/");
inline const wchar_t* const kNameColumn = L"Name";
inline const wchar_t* const kSizeColumn = L"Size";
inline const wchar_t* const kTypeColumn = L"Type";
inline const wchar_t* const kDateColumn = L"Date modified";

inline bool EndsWithSeparator(const plib::TString& path)
{
    return !path.IsEmpty() && path[path.Length() - 1] == L'/';
}

// A folder path as the pane keeps it: normalised, ending with exactly one '/'.
inline plib::TString FolderPath(const plib::TString& path)
{
    plib::TString folder = NormalizePath(path, kSeparator);
    while (EndsWithSeparator(folder))
        folder.Erase(folder.Length() - 1);
    return folder + kSeparator;
}

// A listing this long leaves enough memory behind to be worth giving back to the system.
constexpr std::size_t kLargeListing = 10000;

// Gives the memory that the allocator holds free back to the system, once the events now waiting
// (the deletion of a pane, the end of a report) have run. Heap memory freed by another thread
// than the one that took it (the client's worker reads a listing, the GUI thread frees it) stays
// in that thread's arena otherwise, and the process keeps its largest listing's size for good.
inline void ReturnFreedMemorySoon()
{
    PostToGui([] { ::malloc_trim(0); });
}

} // namespace FileBrowserDetail
