#include "panes/local_copy_thread.h"

#include "language/translation.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/sync.h"
#include "uikit/gui_thread_call.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "uikit/file_entries.h"
#include "uikit/progress_dialog.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

} // namespace

// One run's work; lives on the copy thread.
class CLocalCopyThread::CCopier {
public:
    CCopier(CLocalCopyThread& thread, CResult& result) : m_Thread(thread), m_Result(result) {}

    void CopyInto(const std::string& source, const std::string& folder)
    {
        CheckStop();
        const std::string name = BaseName(source);
        if (!IsUsableEntryName(Text(name).ToStdWString()))
            return Skip();
        const std::string target = folder + "/" + name;
        struct stat from {};
        if (::lstat(source.c_str(), &from) != 0)
            throw SystemError(L"Could not read %s", source, errno);

        struct stat existing {};
        const bool exists = ::lstat(target.c_str(), &existing) == 0;
        if (exists && existing.st_dev == from.st_dev && existing.st_ino == from.st_ino)
            throw TrFormat(L"%s cannot be copied onto itself", Text(source));
        const bool merge = exists && S_ISDIR(from.st_mode) && S_ISDIR(existing.st_mode);
        if (exists && !Agree(EntryOf(source, from), EntryOf(target, existing), S_ISDIR(existing.st_mode)))
            return Skip();

        if (S_ISDIR(from.st_mode)) {
            if (!merge) {
                if (exists)
                    RemoveExisting(target, existing);
                if (::mkdir(target.c_str(), 0700) != 0)
                    throw SystemError(L"Could not create folder %s", target, errno);
            }
            for (const std::string& child : ListFolder(source))
                CopyInto(source + "/" + child, target);
            ::chmod(target.c_str(), from.st_mode & 07777);
            SetTimes(target, from, false);
        } else if (S_ISLNK(from.st_mode)) {
            CopyLink(source, target, exists ? &existing : nullptr);
        } else if (S_ISREG(from.st_mode)) {
            CopyFile(source, target, from, exists ? &existing : nullptr);
        } else {
            Skip();
        }
    }

private:
    void CheckStop()
    {
        if (m_Thread.IsStopRequested() || m_Thread.m_Progress->IsCancelled())
            throw CCopyStopped();
    }

    void Skip() { ++m_Result.Skipped; }

    // Asks about an existing target on the GUI thread: true for "Yes". A kept answer of the same
    // kind answers without a question.
    bool Agree(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target, bool folder)
    {
        std::optional<bool>& kept = folder ? m_KeptFolderAnswer : m_KeptFileAnswer;
        if (kept)
            return *kept;
        struct CQuestion {
            plib::CEvent Answered;
            std::atomic<bool> Abandoned{false};
            int Result = CConfirmOverwriteDialog::IdNo;
            bool ApplyToAll = false;
        };
        auto question = std::make_shared<CQuestion>();
        PostToGui([question, source, target] {
            if (!question->Abandoned) {
                CConfirmOverwriteDialog dialog;
                dialog.m_FirstEntry = source;
                dialog.m_SecondEntry = target;
                question->Result = dialog.DoModal();
                question->ApplyToAll = dialog.m_ApplyToAll;
            }
            question->Answered.Set();
        });
        if (plib::WaitForAnyEvent({question->Answered, m_Thread.GetStopEvent()}, INFINITE) != 0) {
            question->Abandoned = true;
            throw CCopyStopped();
        }
        // Resume has no meaning for a local copy: only "Yes" replaces.
        const bool yes = question->Result == CConfirmOverwriteDialog::IdYes;
        if (question->ApplyToAll)
            kept = yes;
        return yes;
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

    static void RemoveExisting(const std::string& target, const struct stat& existing)
    {
        const bool removed = S_ISDIR(existing.st_mode) ? plib::DeleteDirectoryRecursive(Text(target))
                                                       : ::unlink(target.c_str()) == 0;
        if (!removed)
            throw SystemError(L"Could not replace %s", target, errno);
    }

    static void SetTimes(const std::string& path, const struct stat& from, bool link)
    {
        const timespec times[2] = {from.st_atim, from.st_mtim};
        ::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0);
    }

    void CopyLink(const std::string& source, const std::string& target, const struct stat* existing)
    {
        const plib::TString pointsTo = plib::ReadSymbolicLink(Text(source));
        if (pointsTo.IsEmpty())
            throw SystemError(L"Could not read %s", source, errno);
        if (existing)
            RemoveExisting(target, *existing);
        if (::symlink(Bytes(pointsTo).c_str(), target.c_str()) != 0)
            throw SystemError(L"Could not create %s", target, errno);
        ++m_Result.Copied;
    }

    void CopyFile(const std::string& source, const std::string& target, const struct stat& from,
                  const struct stat* existing)
    {
        m_Thread.m_Progress->SetText(TrFormat(L"Copying %s", Text(source)), false);
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            throw SystemError(L"Could not read %s", source, errno);
        const std::string part = target + ".corvane-part";
        const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) {
            const int error = errno;
            ::close(in);
            throw SystemError(L"Could not create %s", target, error);
        }
        auto fail = [&](const plib::TString& error) {
            ::close(in);
            ::close(out);
            ::unlink(part.c_str());
            throw error;
        };
        std::vector<char> buffer(1 << 20);
        for (;;) {
            if (m_Thread.IsStopRequested() || m_Thread.m_Progress->IsCancelled()) {
                ::close(in);
                ::close(out);
                ::unlink(part.c_str());
                throw CCopyStopped();
            }
            const ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                fail(SystemError(L"Could not read %s", source, errno));
            if (got == 0)
                break;
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
                if (put < 0 && errno == EINTR)
                    continue;
                if (put < 0)
                    fail(SystemError(L"Could not write %s", target, errno));
                done += put;
            }
        }
        ::fchmod(out, from.st_mode & 07777);
        const timespec times[2] = {from.st_atim, from.st_mtim};
        ::futimens(out, times);
        if (::close(out) != 0) {
            const int error = errno;
            ::close(in);
            ::unlink(part.c_str());
            throw SystemError(L"Could not write %s", target, error);
        }
        ::close(in);
        if (existing && S_ISDIR(existing->st_mode))
            RemoveExisting(target, *existing);
        if (::rename(part.c_str(), target.c_str()) != 0) {
            const int error = errno;
            ::unlink(part.c_str());
            throw SystemError(L"Could not write %s", target, error);
        }
        ++m_Result.Copied;
    }

    CLocalCopyThread& m_Thread;
    CResult& m_Result;
    std::optional<bool> m_KeptFileAnswer;
    std::optional<bool> m_KeptFolderAnswer;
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
    if (result.Error.IsEmpty()) {
        m_Progress->PostClose();
    } else {
        GetApplicationLogger()->Write(4, L"Local copy: " + result.Error);
        m_Progress->SetTitle(Tr(L"Error"));
        m_Progress->SetText(result.Error, true);
    }
    if (OnFinished)
        PostToGui(OnFinished);
    return result.Error.IsEmpty() ? 0 : 1;
}

namespace {

// Holds a copy thread for the lifetime of its owner widget at most: it goes (stopping the thread)
// with the owner, or once the thread has ended.
class CCopyThreadHolder : public QObject {
public:
    CCopyThreadHolder(QObject* owner, std::shared_ptr<CLocalCopyThread> thread)
        : QObject(owner), m_Thread(std::move(thread))
    {
    }
    ~CCopyThreadHolder() override
    {
        if (m_Thread)
            m_Thread->RequestStop(0);
    }
    std::shared_ptr<CLocalCopyThread> m_Thread;
};

} // namespace

bool CopyFilesWithShell(QWidget* owner, const std::vector<plib::TString>& sources, const plib::TString& targetFolder,
                        std::function<void(const CLocalCopyThread::CResult&)> finished)
{
    auto progress = std::make_shared<CProgressDialog>(owner);
    auto thread = std::make_shared<CLocalCopyThread>(sources, targetFolder, progress);
    auto* holder = new CCopyThreadHolder(owner, thread);
    const QPointer<CCopyThreadHolder> guard(holder);
    thread->OnFinished = [guard, finished] {
        if (!guard)
            return;
        const CLocalCopyThread::CResult result = guard->m_Thread->GetResult();
        guard->deleteLater();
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
