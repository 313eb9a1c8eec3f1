// String resource lists: the program's string resources (menu texts, captions, prompts and the
// program title that the UI code loads by id with plib::TString::Load) as UTF-8 text.
//
// One resource per line: the decimal id, "=" and the text, the line ended by LF (or CR LF). In the
// text "\n" stands for a line feed, "\t" for a tab and "\\" for a backslash; every other character
// is itself. Empty lines and lines that begin with "#" are skipped. The program's own list is
// registered at start-up; a language module carries the list of its language, which replaces the
// program's strings when the module loads.
#pragma once

#include "base/tstring.h"

#include <map>
#include <vector>

namespace Localization {

// The resources of a list, by id. A line without "=" or without a valid id (a number from 1 to
// 65535) is skipped; `badLines` (optional) receives how many were. Never throws (except the
// allocator).
std::map<UINT, plib::TString> ParseStringResources(const std::vector<char>& bytes, int* badLines = nullptr);

// Registers every resource of the list with plib::SetStringResource, replacing a resource of the
// same id. Skipped lines are reported at level 2 in the application log.
void RegisterStringResources(const std::vector<char>& bytes);

} // namespace Localization
