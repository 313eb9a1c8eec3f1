// File, folder and shell helpers of plib over the POSIX file system.
//
// Conventions shared by every function here:
//  - Paths are plib::TString POSIX paths ('/' separates, see base/path_utils.h). They reach the
//    system as the lossless "ANSI" bytes of the text (TString::ToAnsi), so a name read from disk
//    and written back is the same byte sequence even when it is not valid UTF-8.
//  - Nothing throws (except the allocator) and nothing logs: failure shows only in the result
//    (false, 0, an empty text, vector or holder). Where a system call failed, the calling
//    thread's last error (platform/last_error.h) holds its errno.
//  - Files we create get 0666 and folders 0777, both limited by the umask, unless a function
//    takes a mode; settings and log folders pass 0700.
#pragma once

#include "base/path_utils.h"
#include "base/tstring.h"
#include "platform/win_types.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

// Special folders by their Windows numbers (see GetSpecialFolderPath).
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_DRIVES = 0x0011;
constexpr int CSIDL_APPDATA = 0x001a;
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002b;
constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 0x002c;

namespace plib {

// ---- Shared holders ---------------------------------------------------------------------------

// A counted cell holding a C stream. The last owner closes the stream unless the cell holds null
// or (FILE*)-1; CloseSharedFile closes it early.
using SharedFile = std::shared_ptr<std::FILE*>;
// (FILE*)-1 gives an empty holder; any other value, null included, gets a cell.
SharedFile CreateSharedFile(std::FILE* file);
// Closes the held stream now (when there is one) and clears the cell, so the last owner does
// nothing more. Safe on an empty holder.
void CloseSharedFile(const SharedFile& file);

// A counted cell holding a dlopen() handle; the last owner dlcloses it unless it is null or -1.
using SharedModule = std::shared_ptr<void*>;
SharedModule CreateSharedModule(void* module);

// A counted file descriptor; the last owner closes it. A negative descriptor gives an empty
// holder.
using SharedHandle = std::shared_ptr<const int>;
SharedHandle CreateSharedHandle(int fd);

// ---- Directory entries ------------------------------------------------------------------------

// Fills a directory-entry record from stat(2) data: the name as given, FILE_ATTRIBUTE_DIRECTORY
// for a folder, FILE_ATTRIBUTE_READONLY when the owner may not write, FILE_ATTRIBUTE_HIDDEN for a
// name that begins with '.', FILE_ATTRIBUTE_NORMAL when none of these applies; the size (0 for a
// folder); the modification time as last-write and creation time, the access time as last-access.
WIN32_FIND_DATAW MakeFindData(const TString& name, const struct stat& info);

// The entry of `path` (its file name in cFileName). When the last path element holds '*' or '?',
// the first entry of that folder that matches it (in name order). False when nothing is found.
bool GetFindData(const TString& path, WIN32_FIND_DATAW& entry);
ULONGLONG GetFindDataFileSize(const WIN32_FIND_DATAW& entry);

// ---- Files and folders ------------------------------------------------------------------------

bool PathExists(const TString& path);          // anything at that path (a dangling link too)
bool DirectoryExists(const TString& path);     // a folder, or a link to one

// Size of a regular file; 0 when it cannot be opened, is not a regular file, or is empty.
ULONGLONG GetFileSizeByPath(const TString& path);

// An existing file opened for writing (not truncated, not created); empty holder on failure. Opened
// as OpenOwnFileForWriting does: never through a link at its name, never anything but a regular file.
SharedHandle OpenFileForWrite(const TString& path);

// Opens a file of the program's own (a log, a lock file, a download of its own) for writing, never
// through what stands at its name: a link there, dangling or not, is not followed (ELOOP), and
// anything but a regular file (a FIFO, a device, a folder) is refused without blocking (EINVAL,
// EISDIR for a folder). `flags` holds O_WRONLY or O_RDWR and may add O_APPEND, O_TRUNC (applied
// only once the file is known to be regular) and O_CREAT (a missing file is created exclusively,
// O_EXCL, with `mode`). The descriptor is close-on-exec and blocking. -1 on failure, with errno and
// the last error set. `created` (when given) says whether this call made the file.
int OpenOwnFileForWriting(const TString& path, int flags, mode_t mode = 0600, bool* created = nullptr);
// Why OpenOwnFileForWriting failed, as a log line says it: "a link stands there" for a link at the
// name (ELOOP), else the text of the last error (GetErrorText).
TString GetOwnFileErrorText();

// A regular file (or a link to one) opened for binary reading. Anything else (a FIFO, a device, a
// folder, a socket) is refused without blocking: a null stream in the holder, errno and the last
// error EINVAL (EISDIR for a folder); a file that cannot be opened gives the same with its errno.
// Settings files and stores are opened this way only.
SharedFile OpenRegularFile(const TString& path);

// Creates or truncates the file and writes the bytes. False only when the file cannot be opened
// (a short write is not reported, like the Windows original).
bool WriteFileBytes(const TString& path, std::size_t count, const void* data);
void WriteVectorToFile(const std::vector<char>& bytes, const TString& path);
// The whole file; empty when it cannot be opened or is not a regular file (OpenRegularFile).
std::vector<char> ReadFileBytes(const TString& path);

// A text file: UTF-16LE after an FF FE mark, otherwise "ANSI" (lossless UTF-8) bytes. The mark is
// not part of the text. Empty when the file cannot be opened or is not a regular file.
TString ReadTextFile(const TString& path);
// The end of a text file: at most its last `maxBytes` bytes, from the start of a line (the part of
// a line cut by the limit is left out). `whole` says whether that is the whole file. A UTF-16 file
// (FF FE) is read whole. Empty when the file cannot be opened. Reads only what it returns.
TString ReadTextFileTail(const TString& path, std::size_t maxBytes, bool& whole);
// Writes FF FE and the text as UTF-16LE (characters above U+FFFF as surrogate pairs), up to its
// terminator. False when the file cannot be opened or a write fails (the partial file stays).
bool WriteUnicodeTextFile(const TString& path, const wchar_t* text);

// Creates the folder and every missing parent with `mode` (before the umask). True when the
// folder exists afterwards (also when it existed before, and for an empty path).
bool CreateDirectoryRecursive(const TString& path, mode_t mode = 0777);

// Deletes a folder with everything below it on the folder's own file system. Links are removed,
// never followed; a folder below that belongs to another file system (a mount point) is neither
// entered nor removed, so it stays with the folders above it. True when nothing is left at the path
// (a missing path counts as deleted); on failure as much as possible is gone and the last error
// holds the first failure's reason (EXDEV for a mount point below), not that of the folders it
// kept from being removed.
bool DeleteDirectoryRecursive(const TString& path);

// Whether the entry at `path` (a link at its name not followed) lies on the mount that the folder
// `top` lies on: 0 when it does, EXDEV when it does not (a mount point, a bind mount of the same
// file system included), else the errno of the look.
int CompareMountOf(const TString& top, const TString& path);

// Deletes the entry `path`, which lies below the folder `top`, through descriptors of the folders
// between them (openat, unlinkat): a link at any name on the way is never followed, and nothing is
// deleted off the mount that `top` lies on (a mount point on the way, or the entry itself one, a
// bind mount of the same file system included). `folder`: the entry is an empty folder to remove,
// else a file or a link (the link itself) to unlink. `top` itself is opened as named, through a link
// at its own name only with `followTop`. 0, or the
// errno with `where` (when given) the path that stopped it: ELOOP a link stands there, EXDEV
// another mount lies there (or `path` is not below `top`), ENOTDIR a file stands there, and the
// removal's own errno at `path`.
int DeleteEntryBelow(const TString& top, const TString& path, bool folder, TString* where = nullptr,
                     bool followTop = true);

// Renames `from` to `to` only where nothing has the name `to`: renameat2 with RENAME_NOREPLACE, and
// on a file system without it a look at `to` first, then rename(2). False with the last error set
// (EEXIST when the name is taken).
bool RenameWithoutReplacing(const TString& from, const TString& to);

// ---- Temporary files --------------------------------------------------------------------------

// $TMPDIR when it is an absolute path, else "/tmp"; always ends with '/'.
TString GetTempFolder();
// Creates a new empty file "~XXXXXX.tmp" (mode 0600) in `folder` (the temporary folder when
// empty) and returns its path; empty text on failure. The caller deletes the file.
TString GetTempFilePath(const TString& folder = TString());

// ---- Sizes, drives, special folders, own path ---------------------------------------------------

// "123 bytes", "1.50 KB", "12.3 MB", "123 GB": three significant digits, truncated, units of
// 1024, '.' as decimal mark whatever the locale. The unit is the English word; a text the user
// sees takes its unit translated (TrByteSize, language/translation.h).
TString FormatByteSize(ULONGLONG size);

// The two halves of FormatByteSize's text: the number ("123", "1.50") and the English unit
// ("bytes", "KB", "MB", "GB", "TB", "PB" or "EB").
struct CByteSizeText {
    TString Number;
    TString Unit;
};
CByteSizeText SplitByteSize(ULONGLONG size);

// The roots of the local tree: on Linux the single root "/".
std::vector<TString> ListLogicalDrives();

// Special folders by their CSIDL number, without a trailing '/' (XDG rules):
//   CSIDL_APPDATA              $XDG_CONFIG_HOME, default ~/.config
//   CSIDL_LOCAL_APPDATA        $XDG_DATA_HOME, default ~/.local/share
//   CSIDL_COMMON_APPDATA       the first folder of $XDG_CONFIG_DIRS, default /etc/xdg
//   CSIDL_PERSONAL             the home folder
//   CSIDL_DESKTOP(DIRECTORY)   ~/Desktop when it exists, else the home folder
//   CSIDL_DRIVES               "/"
//   CSIDL_PROGRAM_FILES_COMMON(X86)  the folder of the running program
// Empty for any other number and when the home folder is unknown.
TString GetSpecialFolderPath(int csidl);

// Full path of the running executable (/proc/self/exe); empty when it cannot be read.
TString GetModulePath();

// The target of a symbolic link as it is stored; empty (with the last error set) when `path` is no
// link or cannot be read.
TString ReadSymbolicLink(const TString& path);

// ---- The desktop ------------------------------------------------------------------------------

// Opens a file or folder with the desktop's handler for its type (xdg-open), never running the
// file itself: the command is started with an argument vector and no shell, and a relative path
// is made absolute first so that it cannot be taken for an option or a URL. Desktop launchers
// (".desktop" files, which name a command to run) are refused. `verb`, `owner` and `parameters`
// are accepted for the callers' sake; xdg-open has no use for them. Returns without waiting for
// the handler; true when xdg-open was started.
bool ShellOpenFile(const TString& verb, const TString& file, void* owner = nullptr,
                   const TString& parameters = TString());

// Starts one of our own programs with the given arguments (argument vector, no shell) and returns
// without waiting for it; true when it was started. For the program's own helpers (the updater),
// never for a file that came from outside.
bool StartProgram(const TString& program, const std::vector<TString>& arguments);

// ---- Folder walks -----------------------------------------------------------------------------

// Called with the folder text (ending with '/'), the entry (its bare name in cFileName) and a
// stop flag that the callback may set to end the walk.
using WalkCallback = std::function<void(const TString& folder, const WIN32_FIND_DATAW& entry, bool& stop)>;

// True when `path` names an existing entry whose name matches `pattern` (MatchesWildcard).
bool MatchesPattern(const TString& path, const TString& pattern);

// Walks `folder` in name order, "." and ".." skipped. Without `filter`, only entries matching
// `pattern` are reported and entered; with `filter`, every sub-folder is entered (when
// `recursive`) and only matching entries are reported. A folder's contents come before the
// folder itself. Links to folders are reported but not entered (no cycles). A missing folder
// gives true without a call; false as soon as a callback set the stop flag.
bool WalkDirectory(const TString& folder, const TString& pattern, const WalkCallback& callback,
                   bool recursive, bool filter);

// One folder, matching entries with their full path in cFileName.
std::vector<WIN32_FIND_DATAW> ListFilesWithData(const TString& folder, const TString& pattern);
// One folder, the full paths of the matching entries.
std::vector<TString> ListFilePaths(const TString& folder, const TString& pattern);

} // namespace plib

using plib::CloseSharedFile;
using plib::CreateDirectoryRecursive;
using plib::CreateSharedFile;
using plib::CreateSharedHandle;
using plib::CreateSharedModule;
using plib::DeleteDirectoryRecursive;
using plib::DirectoryExists;
using plib::FormatByteSize;
using plib::SplitByteSize;
using plib::GetFileSizeByPath;
using plib::GetFindData;
using plib::GetFindDataFileSize;
using plib::GetModulePath;
using plib::GetSpecialFolderPath;
using plib::GetTempFilePath;
using plib::GetTempFolder;
using plib::ListFilePaths;
using plib::ListFilesWithData;
using plib::ListLogicalDrives;
using plib::MatchesPattern;
using plib::OpenFileForWrite;
using plib::PathExists;
using plib::ReadFileBytes;
using plib::ReadSymbolicLink;
using plib::ReadTextFile;
using plib::RenameWithoutReplacing;
using plib::ShellOpenFile;
using plib::StartProgram;
using plib::WalkDirectory;
using plib::WriteFileBytes;
using plib::WriteUnicodeTextFile;
using plib::WriteVectorToFile;
