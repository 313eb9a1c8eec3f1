#include "panes/drop_to_explorer.h"

#include "language/program_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "panes/upload_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

namespace {

std::optional<bool>& CopyHookOverride()
{
    static std::optional<bool> installed;
    return installed;
}

std::optional<bool>& CopyHookDecision()
{
    static std::optional<bool> decided;
    return decided;
}

// The live placeholders: each as made and as its links resolve, for a look-up from any thread,
// with the identifier of the pane that made it (its record names it) and the run mark it holds.
struct CLivePlaceholder {
    plib::TString Path;
    plib::TString Canonical;
    std::int64_t Maker = 0;
    int Mark = -1;
    bool Held = false;
};

// What the run mark of a placeholder holds before the process number.
const char kRunMarkText[] = "Corvane Client drag placeholder of process ";

std::mutex& LiveLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<CLivePlaceholder>& LivePlaceholders()
{
    static std::vector<CLivePlaceholder> folders;
    return folders;
}

plib::TString RandomHex()
{
    static std::mt19937_64 generator{std::random_device{}()};
    static const wchar_t digits[] = L"0123456789abcdef";
    std::uint64_t value = generator();
    plib::TString text;
    for (int i = 0; i < 8; ++i, value >>= 4)
        text += plib::TString(std::wstring(1, digits[value & 15]));
    return text;
}

std::string Bytes(const plib::TString& path)
{
    return path.ToUtf8();
}

// Makes the run mark in `folder`: a new file (never through a link) holding kRunMarkText and this
// process's number, locked (flock) through the descriptor returned for as long as it stays open.
// -1 when it cannot be made.
int MakeRunMark(const plib::TString& folder)
{
    const plib::TString path = folder + L"/" + GetDropToExplorerRunMarkName();
    const int fd = ::open(Bytes(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    const std::string text = kRunMarkText + std::to_string(::getpid()) + "\n";
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        ::unlink(Bytes(path).c_str());
        return -1;
    }
    return fd;
}

// Whether `name` has the form of the placeholders' names: "~", eight hexadecimal digits, ".tmp" and
// the marker.
bool HasPlaceholderNameForm(const std::string& name)
{
    const std::string marker = plib::TString(GetDropToExplorerMarker()).ToUtf8();
    if (name.size() != 1 + 8 + 4 + marker.size() || name[0] != '~' || name.compare(9, 4, ".tmp") != 0 ||
        name.compare(13, std::string::npos, marker) != 0)
        return false;
    return std::all_of(name.begin() + 1, name.begin() + 9,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether the placeholder `folder` (a real folder of the user's) carries the run mark of a run that
// has ended: the mark is a regular file of the user's that holds kRunMarkText, and no process holds
// its lock (a run holds it until it deletes the placeholder or ends, however it ends).
bool IsLeftByAnEndedRun(const std::string& folder)
{
    const std::string mark = folder + "/" + plib::TString(GetDropToExplorerRunMarkName()).ToUtf8();
    const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    char text[sizeof kRunMarkText - 1] = {};
    const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
                      ::read(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text) &&
                      std::equal(text, text + sizeof text, kRunMarkText);
    const bool ended = ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ended;
}

// Deletes the record and the run mark of `folder`, then the folder; results ignored (a folder the
// user put something into stays).
void DeletePlaceholderFiles(const plib::TString& folder)
{
    ::unlink(Bytes(folder + L"/" + GetDraggedFilesInfoName()).c_str());
    ::unlink(Bytes(folder + L"/" + GetDropToExplorerRunMarkName()).c_str());
    ::rmdir(Bytes(folder).c_str());
}

} // namespace

const wchar_t* GetDropToExplorerRunMarkName()
{
    return L"CorvaneRun.lock";
}

const wchar_t* GetDropToExplorerMarker()
{
    return L"Corvane-DropToExplorer-Temp";
}

const wchar_t* GetDraggedFilesInfoName()
{
    return L"DraggedFilesInfo.bin";
}

plib::TString MakeDropToExplorerFolder(const std::vector<char>& block)
{
    std::int64_t maker = 0;
    ReadUploadInfoIdentifier(block.data(), block.size(), maker);
    const plib::TString temp = GetTempFolder();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const plib::TString folder = temp + L"~" + RandomHex() + L".tmp" + GetDropToExplorerMarker();
        if (::mkdir(Bytes(folder).c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return plib::TString();
        }
        const int mark = MakeRunMark(folder);
        const plib::TString file = folder + L"/" + GetDraggedFilesInfoName();
        const int fd = mark < 0 ? -1
                                : ::open(Bytes(file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool written = fd >= 0;
        for (std::size_t done = 0; written && done < block.size();) {
            const ssize_t put = ::write(fd, block.data() + done, block.size() - done);
            if (put < 0 && errno == EINTR)
                continue;
            written = put > 0;
            done += written ? static_cast<std::size_t>(put) : 0;
        }
        if (fd >= 0 && ::close(fd) != 0)
            written = false;
        if (!written) {
            DeletePlaceholderFiles(folder);
            if (mark >= 0)
                ::close(mark);
            return plib::TString();
        }
        std::lock_guard guard(LiveLock());
        LivePlaceholders().push_back({folder, CanonicalFolderPath(folder), maker, mark});
        return folder;
    }
    return plib::TString();
}

void DeleteDropToExplorerFolders(const plib::TString& folder)
{
    std::vector<int> marks;
    {
        const plib::TString canonical = CanonicalFolderPath(folder);
        std::lock_guard guard(LiveLock());
        std::vector<CLivePlaceholder>& live = LivePlaceholders();
        const auto gone = std::stable_partition(live.begin(), live.end(), [&](const CLivePlaceholder& placeholder) {
            return !(placeholder.Path == folder || placeholder.Canonical == folder ||
                     (!canonical.IsEmpty() && placeholder.Canonical == canonical));
        });
        for (auto it = gone; it != live.end(); ++it)
            marks.push_back(it->Mark);
        live.erase(gone, live.end());
    }
    DeletePlaceholderFiles(folder);
    // The lock goes last: until the mark is gone no other run may take the placeholder for one
    // that an ended run left.
    for (int mark : marks)
        if (mark >= 0)
            ::close(mark);
}

void HoldDropToExplorerFolder(const plib::TString& folder, bool held)
{
    std::lock_guard guard(LiveLock());
    for (CLivePlaceholder& placeholder : LivePlaceholders())
        if (placeholder.Path == folder || placeholder.Canonical == folder)
            placeholder.Held = held;
}

bool IsDropToExplorerFolderHeld(const plib::TString& folder)
{
    std::lock_guard guard(LiveLock());
    const std::vector<CLivePlaceholder>& live = LivePlaceholders();
    return std::any_of(live.begin(), live.end(), [&](const CLivePlaceholder& placeholder) {
        return placeholder.Held && (placeholder.Path == folder || placeholder.Canonical == folder);
    });
}

bool IsLiveDropToExplorerFolder(const plib::TString& path)
{
    const plib::TString canonical = CanonicalFolderPath(path);
    if (canonical.IsEmpty())
        return false;
    std::lock_guard guard(LiveLock());
    const std::vector<CLivePlaceholder>& live = LivePlaceholders();
    return std::any_of(live.begin(), live.end(),
                       [&](const CLivePlaceholder& placeholder) { return placeholder.Canonical == canonical; });
}

plib::TString FindLiveDropToExplorerFolder(const plib::TString& name)
{
    if (name.IsEmpty())
        return plib::TString();
    std::lock_guard guard(LiveLock());
    for (const CLivePlaceholder& placeholder : LivePlaceholders())
        if (GetFileNameFromPath(placeholder.Path) == name)
            return placeholder.Path;
    return plib::TString();
}

plib::TString ReadDropToExplorerRecord(const plib::TString& folder, std::vector<char>& record)
{
    record.clear();
    const plib::TString canonical = CanonicalFolderPath(folder);
    std::optional<std::int64_t> maker;
    if (!canonical.IsEmpty()) {
        std::lock_guard guard(LiveLock());
        for (const CLivePlaceholder& placeholder : LivePlaceholders())
            if (placeholder.Canonical == canonical)
                maker = placeholder.Maker;
    }
    if (!maker)
        return L"the source " + plib::QuoteForLog(folder) + L" is no placeholder of an open pane";
    const plib::TString file = canonical + L"/" + GetDraggedFilesInfoName();
    struct stat info {};
    if (::lstat(Bytes(file).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        return L"the placeholder " + plib::QuoteForLog(folder) + L" holds no record of the dragged entries";
    const plib::TString named = L"the record of the dragged entries in " + plib::QuoteForLog(folder);
    record = plib::ReadFileBytes(file);
    if (record.empty())
        return named + L" cannot be read: " + plib::GetErrorText();
    if (record.size() != static_cast<std::size_t>(info.st_size)) {
        record.clear();
        return named + L" cannot be read whole";
    }
    // Read as the hand-over reads it: a record whose identifier reads but whose paths do not (a long
    // path that runs past its end) would be taken here and download nothing there.
    std::int64_t id = 0;
    std::vector<WIN32_FIND_DATAW> entries;
    if (!ReadUploadInfoBlock(record.data(), record.size(), entries, id)) {
        record.clear();
        return named + L" is damaged";
    }
    if (id != *maker) {
        record.clear();
        return named + L" names no open pane";
    }
    return plib::TString();
}

void DeleteDropToExplorerFoldersOfEndedRuns()
{
    const plib::TString temp = GetTempFolder();
    DIR* folder = ::opendir(Bytes(temp).c_str());
    if (!folder)
        return;
    std::vector<plib::TString> left;
    while (const dirent* entry = ::readdir(folder)) {
        if (!HasPlaceholderNameForm(entry->d_name))
            continue;
        const std::string path = Bytes(temp) + entry->d_name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
            IsLeftByAnEndedRun(path))
            left.push_back(plib::TString(path));
    }
    ::closedir(folder);
    for (const plib::TString& placeholder : left) {
        DeletePlaceholderFiles(placeholder);
        GetApplicationLogger()->Write(3, L"Deleted the drag placeholder " + plib::QuoteForLog(placeholder) +
                                             L" that an ended run of the client left");
    }
}

plib::TString GetCopyHookLibraryPath()
{
    return GetProgramFolder() + L"libCorvaneCopyHook.so";
}

bool IsCopyHookInstalled()
{
    if (CopyHookOverride())
        return *CopyHookOverride();
    if (!CopyHookDecision())
        CopyHookDecision() = plib::PathExists(GetCopyHookLibraryPath());
    return *CopyHookDecision();
}

void SetCopyHookInstalledForTests(std::optional<bool> installed)
{
    CopyHookOverride() = installed;
}

plib::TString CanonicalFolderPath(const plib::TString& path)
{
    char* real = ::realpath(path.ToUtf8().c_str(), nullptr);
    if (!real)
        return plib::TString();
    const plib::TString resolved = plib::TString::FromUtf8(real);
    std::free(real);
    return resolved;
}
