// The application data folder: where settings files, the server list, the layout and the log
// folder of a program live. The folder is chosen by the running program's file name, so one code
// base serves the client, the updater and the other programs:
//
//   the lower-cased name contains   data folder
//   "corvaneserver"                 <common config>/Corvane/Server/<instance name>
//   "corvaneservice"                <common config>/Corvane/Server
//   "client"                        <user config>/Corvane/Client
//   "admin"                         <user config>/Corvane/Admin
//   "skylift"                       the client's folder when it exists, else the admin folder when
//                                   it exists, else the client's folder
//   "test.exe", or ends with "test" "." (the current folder)
//   nothing of these                the client's folder (never "/": every program of ours
//                                   names itself through GetDataFolderProgramName)
//
// The first matching row wins. <user config> is $XDG_CONFIG_HOME (default ~/.config) and
// <common config> the first folder of $XDG_CONFIG_DIRS (default /etc/xdg); see
// GetSpecialFolderPath. The result always ends with exactly one '/' ("." becomes "./"), so callers
// append file names directly.
#pragma once

#include "base/tstring.h"

namespace plib {

// The data folder. `programName` (usually empty) replaces the program's own file name; when it is
// empty, GetDataFolderProgramName() is used, and when that is empty too, the file name of the
// running executable. The first call in the process creates the folder and its missing parents
// with mode 0700, and narrows an existing folder of the user's that grants others any access to
// 0700 (the current folder, the test programs' data folder, stays as it is); later calls only
// compute the path. A folder that cannot be created is not
// reported (files written there fail on their own). Thread-safe.
TString GetDataFolder(const TString& programName = TString());

// The same path, without creating anything.
TString ComposeDataFolder(const TString& programName = TString());

// Process-wide overrides, empty unless a program sets them before its first GetDataFolder call:
// the program name, and the instance name of the "corvaneserver" row (otherwise taken from the
// first command-line argument when it begins with a non-zero number, as a port does; every ':'
// becomes '-').
TString& GetDataFolderProgramName();
TString& GetDataFolderInstanceName();

} // namespace plib

using plib::GetDataFolder;
using plib::GetDataFolderInstanceName;
using plib::GetDataFolderProgramName;
