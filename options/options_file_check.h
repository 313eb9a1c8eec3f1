// What the options pages share around writing their files: a test seam that makes a write fail,
// and the report of a failed write.
//
// Threads: GUI thread only.
#pragma once

#include "base/tstring.h"

#include <functional>

class QWidget;

// Test seam: while a filter is set, a page's write of a file for which it answers false is refused
// before anything is written, as a write that the system refused (last error EACCES).
using OptionsWriteFilter = std::function<bool(const plib::TString& path)>;
void SetOptionsWriteFilter(OptionsWriteFilter filter);

// Runs `write` for `path` unless the filter refuses the path; its answer (false when refused).
bool WriteOptionsFile(const plib::TString& path, const std::function<bool()>& write);

// WriteOptionsFile, and on failure ShowOptionsWriteError on `field`; its answer.
bool StoreOptionsFile(const plib::TString& path, const std::function<bool()>& write, QWidget* field);

// Tells the user that the page's settings could not be stored: an error balloon on `field` (the
// page's first field) titled "Could not save settings" with the system's text of the last error.
void ShowOptionsWriteError(QWidget* field);
