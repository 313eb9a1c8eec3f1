#include "panes/local_copy_thread.h"

#include "language/translation.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/working_entry.h"
#include "base/sync.h"
#include "platform/last_error.h"
#include "uikit/gui_thread_call.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "uikit/file_entries.h"
#include "uikit/progress_dialog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace {

// The end of a copy that is no error: a stop request or the user's Cancel.
struct CCopyStopped {};

std::string Bytes(const plib::TString& path)
{
    return path.ToUtf8();
}

plib::TString Text(const std::string& bytes)
{
    return plib::TString::FromUtf8(bytes);
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

WIN32_FIND_DATAW EntryOf(const std::string& path, const struct stat& info)
{
    return plib::MakeFindData(Text(path), info);
}

// A system error as text: what failed, on which path, and the system's reason.
plib::TString SystemError(const wchar_t* pattern, const std::string& path, int error)
{
    return TrFormat(pattern, Text(path)) + L": " + Text(std::strerror(error));
}

using plib::MakeUnderFreeName;

// An entry the copy made: its path and what stands there (device and inode), so that the copy
// touches the name again only while its own entry is still there.
struct COwnEntry {
    std::string Path;
    struct stat Info {};
    bool IsStillThere() const
    {
        struct stat now {};
        return ::lstat(Path.c_str(), &now) == 0 && now.st_dev == Info.st_dev && now.st_ino == Info.st_ino;
    }
};

// Takes away an entry the copy made and did not put in place (one that someone else put under its
// name meanwhile stays).
void RemoveOwn(const COwnEntry& own)
{
    if (!own.IsStillThere())
        return;
    if (S_ISDIR(own.Info.st_mode))
        plib::DeleteDirectoryRecursive(Text(own.Path));
    else
        ::unlink(own.Path.c_str());
}

} // namespace

// One run's work; lives on the copy thread.
class CLocalCopyThread::CCopier {
public:
    CCopier(CLocalCopyThread& thread, CResult& result) : m_Thread(thread), m_Result(result) {}

    void CopyInto(const std::string& source, const std::string& folder)
    {
        CheckStop();
        const std::string name = BaseName(source);
        // A name with a line end is not copied, as a transfer does not take it either.
        if (!IsUsableEntryName(Text(name).ToStdWString()))
            return NotCopied(source, Tr(L"invalid name"));
        const std::string target = folder + "/" + name;
        // A path longer than the system takes (PATH_MAX) is this entry's failure, not the copy's:
        // the rest goes on, and the entry is named with the system's reason.
        if (source.size() >= PATH_MAX || target.size() >= PATH_MAX)
            return NotCopied(source, Text(std::strerror(ENAMETOOLONG)));
        struct stat from {};
        if (::lstat(source.c_str(), &from) != 0)
            throw SystemError(L"Could not read %s", source, errno);

        struct stat existing {};
        const bool exists = ::lstat(target.c_str(), &existing) == 0;
        // What the question shows, by identity: only that entry is replaced or continued.
        const std::optional<plib::EntryIdentity> asked = exists ? plib::LookAtEntry(target) : std::nullopt;
        if (exists && existing.st_dev == from.st_dev && existing.st_ino == from.st_ino)
            throw TrFormat(L"%s cannot be copied onto itself", Text(source));
        const EAnswer answer = exists ? Ask(source, from, target, existing) : EAnswer::Replace;
        if (answer == EAnswer::Skip)
            return Skip();
        if (answer == EAnswer::Resume)
            return Resume(source, target, from, existing, asked);

        if (S_ISDIR(from.st_mode)) {
            if (exists && !S_ISDIR(existing.st_mode))
                return ReplaceByFolder(source, target, from, existing, asked);
            if (!exists && ::mkdir(target.c_str(), 0700) != 0)
                throw SystemError(L"Could not create folder %s", target, errno);
            // The folder gets the source's mode and times however its copy ends: a copy that
            // failed or was cancelled leaves no folder at the 0700 it was made with.
            try {
                CopyChildren(source, target);
            } catch (...) {
                FinishFolder(target, from);
                throw;
            }
            FinishFolder(target, from);
        } else if (S_ISLNK(from.st_mode)) {
            CopyLink(source, target, exists ? &existing : nullptr, asked);
        } else if (S_ISREG(from.st_mode)) {
            CopyFile(source, target, from, exists ? &existing : nullptr, asked);
        } else {
            NotCopied(source, Tr(S_ISFIFO(from.st_mode)   ? L"a named pipe"
                                 : S_ISSOCK(from.st_mode) ? L"a socket"
                                                          : L"a device"));
        }
    }

private:
    void CheckStop()
    {
        if (m_Thread.IsStopRequested() || m_Thread.m_Progress->IsCancelled())
            throw CCopyStopped();
    }

    void Skip() { ++m_Result.Skipped; }

    // An entry that was not copied, with the reason the user is shown at the end.
    void NotCopied(const std::string& path, const plib::TString& reason)
    {
        ++m_Result.Skipped;
        // A line end in a name would break the line and show a part of it as a name of its own.
        m_Result.NotCopied.Add(plib::EscapeControlCharacters(Text(path)), reason);
    }

    enum class EAnswer { Skip, Replace, Resume };

    // Asks about an existing target on the GUI thread. "Yes" replaces a file or merges into a
    // folder, "Resume transfer" continues a file; a kept answer of the same kind (file against
    // file, folder against folder) answers without a question. An entry against one of the other
    // kind is asked about as the replacement it is, alone: no kept answer stands for it and its
    // answer is kept for nothing else, so neither a merge nor an answer for all ever deletes a
    // folder that the user was not shown.
    EAnswer Ask(const std::string& source, const struct stat& from, const std::string& target,
                const struct stat& existing)
    {
        const WIN32_FIND_DATAW first = EntryOf(source, from);
        const WIN32_FIND_DATAW second = EntryOf(target, existing);
        const bool otherKind = CKeptOverwriteAnswers::IsOtherKind(first, second);
        if (const std::optional<int> kept = m_Kept.Find(first, second))
            return AnswerOf(*kept);
        struct CQuestion {
            plib::CEvent Answered;
            std::atomic<bool> Abandoned{false};
            int Result = CConfirmOverwriteDialog::IdNo;
            bool ApplyToAll = false;
        };
        auto question = std::make_shared<CQuestion>();
        const plib::TString contents = otherKind && S_ISDIR(existing.st_mode) ? CConfirmOverwriteDialog::DescribeLocalFolder(Text(target))
                                                                          : plib::TString();
        PostToGui([question, first, second, otherKind, contents] {
            if (!question->Abandoned) {
                CConfirmOverwriteDialog dialog;
                dialog.m_FirstEntry = first;
                dialog.m_SecondEntry = second;
                dialog.m_ReplacesOtherKind = otherKind;
                dialog.m_SecondEntryContents = contents;
                question->Result = dialog.DoModal();
                question->ApplyToAll = dialog.m_ApplyToAll;
            }
            question->Answered.Set();
        });
        if (plib::WaitForAnyEvent({question->Answered, m_Thread.GetStopEvent()}, INFINITE) != 0) {
            question->Abandoned = true;
            throw CCopyStopped();
        }
        m_Kept.Keep(first, second, question->Result, question->ApplyToAll);
        return AnswerOf(question->Result);
    }

    static EAnswer AnswerOf(int result)
    {
        if (result == CConfirmOverwriteDialog::IdYes)
            return EAnswer::Replace;
        return result == CConfirmOverwriteDialog::IdResume ? EAnswer::Resume : EAnswer::Skip;
    }

    static std::vector<std::string> ListFolder(const std::string& folder)
    {
        std::vector<std::string> names;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            throw SystemError(L"Could not read %s", folder, errno);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    void CopyChildren(const std::string& source, const std::string& target)
    {
        for (const std::string& child : ListFolder(source))
            CopyInto(source + "/" + child, target);
    }

    // Puts `own` (the copy's new entry, whole beside the target) in place of `existing`, the entry
    // that the user agreed to replace, or under the target's free name (`existing` null). A file
    // or link over a file or link is one rename(2), which replaces only once it works. Where a
    // folder is replaced, or a folder replaces, the old entry is first moved aside to a free name in
    // its folder, the new one is put in place, and the old one goes last, never beyond its own file
    // system. Where the old entry cannot be moved aside nothing is deleted and the failure names
    // the reason; `own` is taken away on every failure but the last step's. Only the very entry the
    // user was asked about (`asked`) is replaced: another one put at the name since is kept, `own`
    // goes, and the entry is named at the end as not copied (false).
    bool PutInPlace(const COwnEntry& own, const std::string& target, const struct stat* existing,
                    const std::optional<plib::EntryIdentity>& asked)
    {
        if (!own.IsStillThere())
            throw TrFormat(L"Could not write %s", Text(target)) + L": " + Text(std::strerror(ENOENT));
        if (!existing) {
            // The name was free when the copy looked: what took it since is not replaced unasked.
            if (!plib::RenameWithoutReplacing(Text(own.Path), Text(target)))
                Fail(own, SystemError(L"Could not write %s", target, static_cast<int>(GetLastError())));
            return true;
        }
        if (!asked || !plib::IsSameEntry(*asked, plib::LookAtEntry(target)))
            return KeepOther(own, target);
        if (!S_ISDIR(existing->st_mode) && !S_ISDIR(own.Info.st_mode)) {
            if (::rename(own.Path.c_str(), target.c_str()) != 0)
                Fail(own, SystemError(L"Could not write %s", target, errno));
            return true;
        }
        int error = 0;
        const std::string aside = MakeUnderFreeName(
            target, ".replaced",
            [&](const std::string& name) {
                return plib::RenameWithoutReplacing(Text(target), Text(name)) ? 0 : static_cast<int>(GetLastError());
            },
            error);
        if (aside.empty()) {
            Fail(own, error == EEXIST
                          ? TrFormat(L"There is no free name to keep %s aside while it is replaced", Text(target))
                          : TrFormat(L"Could not move %s aside: %s", Text(target), Text(std::strerror(error))));
        }
        // What went aside is looked at before anything of it goes: another entry put at the name
        // meanwhile comes back.
        if (!plib::IsSameEntry(*asked, plib::LookAtEntry(aside))) {
            if (!plib::RenameWithoutReplacing(Text(aside), Text(target)))
                Fail(own, TrFormat(L"Another entry was put at %s after the question: it is kept as %s", Text(target),
                                   Text(aside)));
            return KeepOther(own, target);
        }
        if (!plib::RenameWithoutReplacing(Text(own.Path), Text(target))) {
            const plib::TString failure = SystemError(L"Could not write %s", target, static_cast<int>(GetLastError()));
            if (!plib::RenameWithoutReplacing(Text(aside), Text(target)))
                Fail(own, TrFormat(L"%s (the old entry is kept as %s)", failure, Text(aside)));
            Fail(own, failure);
        }
        const bool deleted = S_ISDIR(existing->st_mode) ? plib::DeleteDirectoryRecursive(Text(aside))
                                                        : ::unlink(aside.c_str()) == 0 || errno == ENOENT;
        if (!deleted) {
            const int failed = S_ISDIR(existing->st_mode) ? static_cast<int>(GetLastError()) : errno;
            const plib::TString reason = failed == EXDEV ? Tr(L"it holds the mount point of another file system")
                                                         : Text(std::strerror(failed));
            throw TrFormat(L"Could not delete the replaced %s (kept as %s)", Text(target), Text(aside)) + L": " + reason;
        }
        return true;
    }

    static plib::TString OtherEntryReason()
    {
        return Tr(L"another entry was put at its name after the question, and it is kept");
    }

    // Another entry at the name than the one the user was asked about: it stays, the copy's own
    // entry goes, and the entry is named at the end.
    bool KeepOther(const COwnEntry& own, const std::string& target)
    {
        RemoveOwn(own);
        NotCopied(target, OtherEntryReason());
        return false;
    }

    // A failure of PutInPlace before the new entry is in place: the entry goes, the failure is thrown.
    [[noreturn]] static void Fail(const COwnEntry& own, const plib::TString& error)
    {
        RemoveOwn(own);
        throw error;
    }

    // A folder in the place of a file or link of its name: the folder is copied whole under a
    // working name beside it, then put in place of the old entry. A copy that fails or is cancelled
    // takes its working folder away and leaves the old entry as it was.
    void ReplaceByFolder(const std::string& source, const std::string& target, const struct stat& from,
                         const struct stat& existing, const std::optional<plib::EntryIdentity>& asked)
    {
        COwnEntry own;
        int error = 0;
        own.Path = MakeUnderFreeName(
            target, plib::kWorkingEntryMarker,
            [](const std::string& name) { return ::mkdir(name.c_str(), 0700) == 0 ? 0 : errno; }, error);
        if (own.Path.empty() || ::lstat(own.Path.c_str(), &own.Info) != 0)
            throw WorkingNameError(target, error);
        try {
            CopyChildren(source, own.Path);
        } catch (...) {
            RemoveOwn(own);
            throw;
        }
        FinishFolder(own.Path, from);
        PutInPlace(own, target, &existing, asked);
    }

    static plib::TString WorkingNameError(const std::string& target, int error)
    {
        if (error == EEXIST)
            return TrFormat(L"There is no free name for the working file of %s", Text(target));
        return SystemError(L"Could not create %s", target, error);
    }

    // A copied folder's mode and times: those of its source, set through the folder itself, never
    // through a link that may stand at its name now.
    static void FinishFolder(const std::string& folder, const struct stat& from)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        ::fchmod(fd, from.st_mode & 07777);
        const timespec times[2] = {from.st_atim, from.st_mtim};
        ::futimens(fd, times);
        ::close(fd);
    }

    void CopyLink(const std::string& source, const std::string& target, const struct stat* existing,
                  const std::optional<plib::EntryIdentity>& asked)
    {
        const plib::TString pointsTo = plib::ReadSymbolicLink(Text(source));
        if (pointsTo.IsEmpty())
            throw SystemError(L"Could not read %s", source, static_cast<int>(GetLastError()));
        const std::string link = Bytes(pointsTo);
        COwnEntry own;
        int error = 0;
        own.Path = MakeUnderFreeName(
            target, plib::kWorkingEntryMarker,
            [&link](const std::string& name) { return ::symlink(link.c_str(), name.c_str()) == 0 ? 0 : errno; }, error);
        if (own.Path.empty() || ::lstat(own.Path.c_str(), &own.Info) != 0)
            throw WorkingNameError(target, error);
        if (PutInPlace(own, target, existing, asked))
            ++m_Result.Copied;
    }

    void CopyFile(const std::string& source, const std::string& target, const struct stat& from,
                  const struct stat* existing, const std::optional<plib::EntryIdentity>& asked)
    {
        m_Thread.m_Progress->SetText(TrFormat(L"Copying %s", Text(source)), false);
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            throw SystemError(L"Could not read %s", source, errno);
        // The working file is the copy's own: made under a free name, never through a link or
        // over an entry that someone else put there.
        int error = 0;
        COwnEntry own;
        const int out = plib::CreateWorkingFile(target, own.Path, error);
        if (own.Path.empty() || ::fstat(out, &own.Info) != 0) {
            ::close(in);
            if (out >= 0)
                ::close(out);
            throw WorkingNameError(target, error);
        }
        try {
            CopyRest(in, out, source, target, from);
        } catch (...) {
            RemoveOwn(own);
            throw;
        }
        if (PutInPlace(own, target, existing, asked))
            ++m_Result.Copied;
    }

    // "Resume transfer": the target goes on from its end with the source's bytes after it, where
    // its bytes are the source's first bytes; any other target (other bytes, longer than the
    // source, no plain file) stays as it is, and the user is told that it cannot be resumed.
    void Resume(const std::string& source, const std::string& target, const struct stat& from,
                const struct stat& existing, const std::optional<plib::EntryIdentity>& asked)
    {
        const plib::TString cannot = Tr(L"cannot be resumed: it does not hold the first bytes of the source");
        if (!S_ISREG(from.st_mode) || !S_ISREG(existing.st_mode) || existing.st_size > from.st_size)
            return NotCopied(target, cannot);
        m_Thread.m_Progress->SetText(TrFormat(L"Copying %s", Text(source)), false);
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            throw SystemError(L"Could not read %s", source, errno);
        const int out = ::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (out < 0) {
            const int error = errno;
            ::close(in);
            throw SystemError(L"Could not write %s", target, error);
        }
        // The file opened is the one the user chose to continue, or nothing is written to it.
        struct stat opened {};
        if (!asked || ::fstat(out, &opened) != 0 || opened.st_dev != asked->File.Device ||
            opened.st_ino != asked->File.Inode) {
            ::close(in);
            ::close(out);
            return NotCopied(target, OtherEntryReason());
        }
        bool prefix = false;
        try {
            prefix = StartsTheSource(in, out, source, target);
        } catch (...) {
            ::close(in);
            ::close(out);
            throw;
        }
        if (!prefix) {
            ::close(in);
            ::close(out);
            return NotCopied(target, cannot);
        }
        // Both files stand at the target's end now.
        CopyRest(in, out, source, target, from);
        ++m_Result.Copied;
    }

    // Reads the target through and compares it with as many of the source's first bytes: true when
    // they are equal (an empty target starts any source).
    bool StartsTheSource(int in, int out, const std::string& source, const std::string& target)
    {
        std::vector<char> theirs(1 << 20);
        std::vector<char> ours(1 << 20);
        for (;;) {
            CheckStop();
            const ssize_t got = ReadSome(out, ours, target);
            if (got == 0)
                return true;
            for (ssize_t done = 0; done < got;) {
                const ssize_t read = ReadSome(in, theirs, source, static_cast<std::size_t>(got - done));
                if (read == 0 || std::memcmp(theirs.data(), ours.data() + done, static_cast<std::size_t>(read)) != 0)
                    return false;
                done += read;
            }
        }
    }

    // Up to `limit` bytes (the buffer's size when 0) from `fd`; 0 at its end.
    static ssize_t ReadSome(int fd, std::vector<char>& buffer, const std::string& path, std::size_t limit = 0)
    {
        const std::size_t wanted = limit == 0 ? buffer.size() : std::min(limit, buffer.size());
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), wanted);
            if (got >= 0)
                return got;
            if (errno != EINTR)
                throw SystemError(L"Could not read %s", path, errno);
        }
    }

    // Writes the rest of `in` to `out`, gives `out` the source's mode and times and closes both,
    // also when it fails (a failure throws its text, a stop CCopyStopped).
    void CopyRest(int in, int out, const std::string& source, const std::string& target, const struct stat& from)
    {
        try {
            std::vector<char> buffer(1 << 20);
            for (;;) {
                CheckStop();
                const ssize_t got = ReadSome(in, buffer, source);
                if (got == 0)
                    break;
                for (ssize_t done = 0; done < got;) {
                    const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
                    if (put < 0 && errno == EINTR)
                        continue;
                    if (put < 0)
                        throw SystemError(L"Could not write %s", target, errno);
                    done += put;
                }
            }
        } catch (...) {
            ::close(in);
            ::close(out);
            throw;
        }
        ::close(in);
        ::fchmod(out, from.st_mode & 07777);
        const timespec times[2] = {from.st_atim, from.st_mtim};
        ::futimens(out, times);
        if (::close(out) != 0)
            throw SystemError(L"Could not write %s", target, errno);
    }

    CLocalCopyThread& m_Thread;
    CResult& m_Result;
    CKeptOverwriteAnswers m_Kept;   // the dialog results kept for all files and for all folders
};

CLocalCopyThread::CLocalCopyThread(std::vector<plib::TString> sources, plib::TString targetFolder,
                                   std::shared_ptr<CProgressDialog> progress)
    : m_Sources(std::move(sources)), m_TargetFolder(std::move(targetFolder)), m_Progress(std::move(progress))
{
}

CLocalCopyThread::~CLocalCopyThread()
{
    StopBeforeDestruction();
}

CLocalCopyThread::CResult CLocalCopyThread::GetResult() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Result;
}

DWORD CLocalCopyThread::Run()
{
    CResult result;
    m_Progress->SetTitle(TrFormat(L"Copying into %s", m_TargetFolder));
    const std::string folder = WithoutTrailingSlashes(Bytes(m_TargetFolder));
    try {
        CCopier copier(*this, result);
        for (const plib::TString& source : m_Sources)
            copier.CopyInto(WithoutTrailingSlashes(Bytes(source)), folder);
    } catch (const CCopyStopped&) {
        result.Cancelled = true;
    } catch (const plib::TString& error) {
        result.Error = error;
    }
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Result = result;
    }
    const plib::TString notCopied = result.NotCopied.Text(Tr(L"These items were not copied:"));
    if (!result.Error.IsEmpty()) {
        GetApplicationLogger()->Write(4, L"Local copy: " + result.Error);
        m_Progress->SetTitle(Tr(L"Error"));
        m_Progress->SetText(notCopied.IsEmpty() ? result.Error : result.Error + L"\r\n\r\n" + notCopied, true,
                            result.NotCopied.ShownEnds());
    } else if (!notCopied.IsEmpty()) {
        m_Progress->SetText(notCopied, true, result.NotCopied.ShownEnds());
    } else {
        m_Progress->PostClose();
    }
    if (OnFinished)
        PostToGui(OnFinished);
    return result.Error.IsEmpty() ? 0 : 1;
}

namespace {

// Holds a copy thread, and with it its progress dialog, for the lifetime of its owner widget at
// most: it goes (stopping the thread) with the owner, or once the thread has ended and the dialog
// with it; a dialog that was left showing what went wrong goes when the user closes it.
class CCopyThreadHolder : public QObject {
public:
    CCopyThreadHolder(QObject* owner, std::shared_ptr<CLocalCopyThread> thread,
                      std::shared_ptr<CProgressDialog> progress)
        : QObject(owner), m_Thread(std::move(thread)), m_Progress(std::move(progress))
    {
    }
    ~CCopyThreadHolder() override
    {
        if (m_Thread)
            m_Thread->RequestStop(0);
    }

    // The thread has ended: the holder goes now, or once the user has closed a dialog that shows
    // an error or entries not copied.
    void Release(const CLocalCopyThread::CResult& result)
    {
        const bool stays = !result.Error.IsEmpty() || !result.NotCopied.IsEmpty();
        if (!stays || m_Progress->HasEnded()) {
            deleteLater();
            return;
        }
        m_Progress->installEventFilter(this);
        if (!m_Progress->isVisible())
            m_Progress->show();
    }

    std::shared_ptr<CLocalCopyThread> m_Thread;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_Progress.get() && event->type() == QEvent::Hide && m_Progress->HasEnded())
            deleteLater();
        return false;
    }

private:
    const std::shared_ptr<CProgressDialog> m_Progress;
};

} // namespace

bool CopyFilesWithShell(QWidget* owner, const std::vector<plib::TString>& sources, const plib::TString& targetFolder,
                        std::function<void(const CLocalCopyThread::CResult&)> finished)
{
    auto progress = std::make_shared<CProgressDialog>(owner);
    auto thread = std::make_shared<CLocalCopyThread>(sources, targetFolder, progress);
    auto* holder = new CCopyThreadHolder(owner, thread, progress);
    const QPointer<CCopyThreadHolder> guard(holder);
    thread->OnFinished = [guard, finished] {
        if (!guard)
            return;
        const CLocalCopyThread::CResult result = guard->m_Thread->GetResult();
        guard->Release(result);
        if (finished)
            finished(result);
    };
    if (!thread->Start()) {
        delete holder;
        return false;
    }
    progress->show();
    return true;
}
