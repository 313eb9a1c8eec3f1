// FTP folder listing: turns the lines of a "STAT -a" status reply into directory entries.
//
// Two layouts are understood, tried in this order on every line:
//   DOS   "01-15-09  09:15PM       <DIR>          Pictures"
//         "12-31-2008  11:59AM             1234567 report.pdf"
//   UNIX  "drwxr-xr-x   2 user group  4096 Jan 15 12:30 docs"
//         "-rw-r--r--   1 user group  5000000000 Jan 15  2009 big.iso"
// Dates are taken as the server printed them, without any time-zone conversion.
#pragma once

#include <vector>

#include "base/tstring.h"
#include "platform/win_types.h"

namespace Ftp {

// Parses one listing line. Returns false (and leaves `entry` empty) when neither layout accepts it.
// An accepted line fills dwFileAttributes (FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL),
// ftLastWriteTime (zero when the printed date is no valid calendar time), the size (0, unknown, when
// the line gives no plain decimal number below 2^63) and cFileName.
// A symbolic link's name is cut at " -> ", so the entry carries the link's own name. In the UNIX
// layout the name is everything after the one blank that ends the date, its own blanks included.
bool ParseListingLine(const plib::TString& line, WIN32_FIND_DATAW& entry);

// One entry per accepted line, in the order of the lines. Lines no layout accepts, and entries named
// "", "." or ".." (the folder itself and its parent) are dropped. A name that holds '/' or a line end
// is kept as the server gave it, so that whoever would transfer it can name it to the user and skip
// it: such a name never becomes part of a local path (the file panes' IsUsableEntryName) nor of a
// command (the client refuses a command text with a line end or NUL). A line that held a NUL never
// gets here: the client's reply reader leaves it out (CFtpClient::ReadMultiLineReply).
std::vector<WIN32_FIND_DATAW> ParseListingLines(const std::vector<plib::TString>& lines);

// The second of two entries that carry one name, or null. A folder holds one entry of a name: a
// listing that names one twice does not show the folder (a name it cut, a line it repeated), and
// the client fails it rather than take one file for two.
const WIN32_FIND_DATAW* FindRepeatedName(const std::vector<WIN32_FIND_DATAW>& entries);

// The year that a UNIX-layout date without a year ("Jan 15 12:30") belongs to: the latest year in
// which the date exists and is no more than a day after today (UTC) (ls prints the time instead of
// the year only for dates of the last six months; the day covers a server whose time zone is ahead,
// across the year's end too). "Feb 29" takes the latest such leap year.
int YearForRecentDate(int month, int day, const SYSTEMTIME& now);

}  // namespace Ftp
