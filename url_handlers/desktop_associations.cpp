// The client's desktop entry and the mimeapps.list files of freedesktop.org's MIME-applications
// rules, for the "x-scheme-handler/<scheme>" types.
#include "url_handlers/desktop_associations.h"

#include "language/translation.h"
#include "url_handlers/url_schemes.h"
#include "base/file_utils.h"
#include "base/xml_document.h"
#include "platform/last_error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using plib::TString;

namespace {

// Headers are compared after trimming and are case-sensitive.
const char kDefaultGroup[] = "[Default Applications]";

// The absolute folders of a colon-separated XDG list; `fallback` when the variable is unset or
// empty. Relative entries are ignored, as the XDG base-directory rules ask.
std::vector<std::string> GetXdgFolderList(const char* variable, const char* fallback)
{
    // An unset variable and an empty one both fall back to `fallback`.
    const char* value = std::getenv(variable);
    std::string list = (value && *value) ? value : fallback;
    std::vector<std::string> folders;
    std::size_t start = 0;
    // The `<=` makes the item after the last colon count too. "/usr/share/:rel:/opt" gives
    // "/usr/share" and "/opt".
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string folder = list.substr(start, end - start);
        // Trailing slashes are stripped, but a lone "/" stays "/".
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (!folder.empty() && folder[0] == '/')
            folders.push_back(folder);
        start = end + 1;
    }
    return folders;
}

std::string GetConfigHome() { return GetSpecialFolderPath(CSIDL_APPDATA).ToAnsi(); }
std::string GetDataHome() { return GetSpecialFolderPath(CSIDL_LOCAL_APPDATA).ToAnsi(); }
std::string GetUserMimeAppsList() { return GetConfigHome() + "/mimeapps.list"; }

std::string_view Trim(std::string_view text)
{
    // Line feeds are already removed by SplitLines. Removing '\r' lets files with CRLF endings
    // match.
    const char* blanks = " \t\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Only ASCII letters are case-folded.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The lines of a key file (without their line feeds).
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The `<` means a final line feed adds no empty line. "a\n\nb\n" gives "a", "", "b".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool IsGroupHeader(const std::string& line)
{
    const std::string_view trimmed = Trim(line);
    // Any bracketed line ends the current group, whatever its name.
    return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']';
}

// The value when `line` is the entry of `key`.
std::optional<std::string> GetEntryValue(const std::string& line, std::string_view key)
{
    const std::size_t equals = line.find('=');
    // The key is trimmed and compared without case. "X-Scheme-Handler/ftp = a.desktop;" matches
    // "x-scheme-handler/ftp" and gives "a.desktop;".
    if (equals == std::string::npos || !EqualsNoCase(Trim(std::string_view(line).substr(0, equals)), key))
        return std::nullopt;
    return std::string(Trim(std::string_view(line).substr(equals + 1)));
}

// The line range [first, end) of the first "[Default Applications]" group's entries; first is 0
// when the lines have no such group.
struct GroupRange {
    // First is never 0 for a real group, because a header at index 0 gives First 1. So 0 can mean
    // "no group".
    std::size_t First = 0;
    std::size_t End = 0;
};

GroupRange FindDefaultGroup(const std::vector<std::string>& lines)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the first "[Default Applications]" group is used. Later groups with the same header
        // are ignored.
        if (Trim(lines[i]) != kDefaultGroup) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !IsGroupHeader(lines[end]))
            ++end;
        return {i + 1, end};
    }
    return {};
}

std::optional<std::string> ReadDefaultEntry(const std::string& listFile, std::string_view mimeType)
{
    std::vector<char> bytes = ReadFileBytes(TString(listFile));
    // An empty read yields no lines, hence no group and std::nullopt.
    const std::vector<std::string> lines = SplitLines(std::string(bytes.begin(), bytes.end()));
    const GroupRange group = FindDefaultGroup(lines);
    // The first matching line in the group wins.
    for (std::size_t i = group.First; group.First != 0 && i < group.End; ++i) {
        if (std::optional<std::string> value = GetEntryValue(lines[i], mimeType))
            return value;
    }
    return std::nullopt;
}

// A desktop id names "<folder>/<id>", or a file in a sub-folder whose path, with '/' replaced by
// '-', is the id ("vendor-app.desktop" may be "vendor/app.desktop").
bool FindDesktopFile(const std::string& folder, const std::string& id)
{
    struct stat info {};
    // stat follows links, so a link to a regular file counts as installed.
    if (::stat((folder + "/" + id).c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return true;
    // Each dash is tried as a folder split, recursively. "a-b-c.desktop" may be "a/b-c.desktop",
    // "a/b/c.desktop" or "a-b/c.desktop".
    for (std::size_t dash = id.find('-'); dash != std::string::npos; dash = id.find('-', dash + 1)) {
        const std::string sub = folder + "/" + id.substr(0, dash);
        if (DirectoryExists(TString(sub)) && FindDesktopFile(sub, id.substr(dash + 1)))
            return true;
    }
    return false;
}

bool IsDesktopEntryInstalled(const std::string& id)
{
    // Ids with '/' and the dot names are refused, so the lookup cannot leave the applications
    // folders.
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..")
        return false;
    // The user's data folder is searched before the system folders of XDG_DATA_DIRS.
    std::vector<std::string> folders {GetDataHome()};
    for (const std::string& folder : GetXdgFolderList("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
        folders.push_back(folder);
    for (const std::string& folder : folders) {
        if (FindDesktopFile(folder + "/applications", id))
            return true;
    }
    return false;
}

// The desktops named in $XDG_CURRENT_DESKTOP, lower-cased.
std::vector<std::string> GetCurrentDesktops()
{
    std::vector<std::string> desktops;
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    // When the variable is unset, there are no desktop prefixes, and only plain mimeapps.list
    // files are read.
    std::string list = value ? value : "";
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string desktop = list.substr(start, end - start);
        for (char& c : desktop)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // A name with '/' is dropped, because it becomes part of a file name.
        if (!desktop.empty() && desktop.find('/') == std::string::npos)
            desktops.push_back(desktop);
        start = end + 1;
    }
    return desktops;
}

// A string value of a desktop entry: backslash, line breaks and tabs escaped.
std::string EscapeDesktopString(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace

TString GetHandlerDesktopId()
{
    return L"corvane-client.desktop";
}

TString GetHandlerDesktopFilePath()
{
    return TString(GetDataHome()) + L"/applications/" + GetHandlerDesktopId();
}

TString GetSchemeMimeType(const TString& scheme)
{
    // "FTP" gives "x-scheme-handler/ftp".
    return TString(L"x-scheme-handler/") + scheme.ToLower();
}

TString FormatDesktopExecLine(const TString& programPath)
{
    // Characters that make an Exec argument need quotes; inside the quotes '"', '`', '$' and '\'
    // take a backslash.
    const std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const std::string path = programPath.ToAnsi();
    std::string argument;
    // An empty path is quoted, giving "\"\"".
    if (!path.empty() && path.find_first_of(reserved) == std::string::npos) {
        argument = path;
    } else {
        argument = "\"";
        for (char c : path) {
            // "/opt/My App/run" becomes "\"/opt/My App/run\"", and a '$' inside becomes "\$".
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
            argument += c;
        }
        argument += "\"";
    }
    std::string line;
    for (char c : argument) {
        line += c;
        // '%' is doubled after the quoting, because field codes are read anywhere in Exec, even
        // inside quotes.
        if (c == '%') line += '%';
    }
    // " %U" is appended after the doubling, so it stays a field code.
    line += " %U";
    // The string escapes apply before the quoting rules, so the quoted form is escaped as a whole.
    return TString(EscapeDesktopString(line));
}

bool WriteHandlerDesktopFile(const TString& programPath)
{
    std::string mimeTypes;
    // Each default scheme's MIME type is listed with a terminating ';'.
    ForEachDefaultSchemeName([&mimeTypes](const TString& scheme) { mimeTypes += GetSchemeMimeType(scheme).ToAnsi() + ";"; });
    const TString description = Tr(
        L"Corvane Client is the application to work with FTP, FTP over TLS and SFTP protocols");
    // The Name is fixed, while the Comment is translated and escaped as UTF-8.
    const std::string text = std::string("[Desktop Entry]\n")
                             + "Type=Application\n"
                             + "Name=Corvane Client\n"
                             + "Comment=" + EscapeDesktopString(description.ToUtf8()) + "\n"
                             + "Exec=" + FormatDesktopExecLine(programPath).ToAnsi() + "\n"
                             + "Terminal=false\n"
                             + "Categories=Network;FileTransfer;\n"
                             + "MimeType=" + mimeTypes + "\n";
    const TString path = GetHandlerDesktopFilePath();
    // The folder creation's result is not checked; a failure shows up in the write.
    CreateDirectoryRecursive(GetParentPath(path), 0755);
    return plib::WriteFileAtomically(path, text.data(), text.size());
}

bool RemoveHandlerDesktopFile()
{
    const std::string path = GetHandlerDesktopFilePath().ToAnsi();
    // A file that is already missing counts as removed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    SetLastErrorFromErrno();
    return false;
}

TString GetDefaultApplication(const TString& mimeType)
{
    const std::string type = mimeType.ToAnsi();
    // The folders go in lookup order: config home, XDG_CONFIG_DIRS, then the applications folders
    // of data home and XDG_DATA_DIRS.
    std::vector<std::string> folders {GetConfigHome()};
    for (const std::string& folder : GetXdgFolderList("XDG_CONFIG_DIRS", "/etc/xdg"))
        folders.push_back(folder);
    folders.push_back(GetDataHome() + "/applications");
    for (const std::string& folder : GetXdgFolderList("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
        folders.push_back(folder + "/applications");

    std::vector<std::string> prefixes;
    for (const std::string& desktop : GetCurrentDesktops())
        prefixes.push_back(desktop + "-");
    // The empty prefix comes last, so in each folder the desktop-specific lists come before the
    // plain one.
    prefixes.push_back("");

    for (const std::string& folder : folders) {
        for (const std::string& prefix : prefixes) {
            const std::optional<std::string> value = ReadDefaultEntry(folder + "/" + prefix + "mimeapps.list", type);
            if (!value) continue;
            // An entry whose ids are all uninstalled does not end the search; later prefixes and
            // folders are still tried.
            for (const TString& id : TString(*value).Split(L";")) {
                const std::string trimmed(Trim(id.ToAnsi()));
                if (IsDesktopEntryInstalled(trimmed))
                    return TString(trimmed);
            }
        }
    }
    return TString();
}

std::optional<TString> ReadUserDefaultApplication(const TString& mimeType)
{
    const std::optional<std::string> value = ReadDefaultEntry(GetUserMimeAppsList(), mimeType.ToAnsi());
    if (!value) return std::nullopt;
    return TString(*value);
}

bool WriteUserDefaultApplication(const TString& mimeType, const std::optional<TString>& value)
{
    const std::string type = mimeType.ToAnsi();
    const std::string newValue = value ? value->ToAnsi() : std::string();
    // '=' or '[' in the type and line breaks in the value would break the key-file line structure.
    if (newValue.find_first_of("\r\n") != std::string::npos || type.find_first_of("\r\n=[") != std::string::npos) {
        SetLastError(EINVAL);
        return false;
    }
    const std::string path = GetUserMimeAppsList();
    std::string text;
    // A missing file starts from no lines, so a new file is created.
    if (::access(path.c_str(), F_OK) == 0) {
        // A list that exists but cannot be read is never replaced by one without its lines.
        if (::access(path.c_str(), R_OK) != 0) {
            SetLastErrorFromErrno();
            return false;
        }
        std::vector<char> bytes = ReadFileBytes(TString(path));
        text.assign(bytes.begin(), bytes.end());
    }
    std::vector<std::string> lines = SplitLines(text);
    const std::string entry = type + "=" + newValue;

    GroupRange group = FindDefaultGroup(lines);
    bool changed = false;
    bool placed = false;
    // The first matching entry is replaced and later duplicates are erased, with End shrinking.
    // With std::nullopt, every match is erased.
    for (std::size_t i = group.First; group.First != 0 && i < group.End;) {
        if (!GetEntryValue(lines[i], type)) {
            ++i;
            continue;
        }
        if (value && !placed) {
            // An identical entry leaves `changed` false, so nothing is written.
            changed = changed || lines[i] != entry;
            lines[i] = entry;
            placed = true;
            ++i;
        } else {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            --group.End;
            changed = true;
        }
    }
    if (value && !placed) {
        // With no group, a blank separator line is added unless the last line is already blank,
        // then the header. First becomes the index just past the header.
        if (group.First == 0) {
            if (!lines.empty() && !Trim(lines.back()).empty())
                lines.emplace_back();
            lines.emplace_back(kDefaultGroup);
            group.First = lines.size();
        }
        // The new entry becomes the first line of the group.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(group.First), entry);
        changed = true;
    }
    if (!changed)
        return true;

    std::string result;
    for (const std::string& line : lines)
        result += line + "\n";
    // The config folder is created as 0700 when missing, before the atomic replace.
    CreateDirectoryRecursive(TString(GetConfigHome()), 0700);
    return plib::WriteFileAtomically(TString(path), result.data(), result.size());
}
