// A run of installations: download, signature check, close, silent install.
#include "updater/update_install.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/process.h"
#include "platform/last_error.h"
#include "updater/release_refusals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

// Each WaitForExit call in RunInstaller blocks for at most this many milliseconds; the loop there
// keeps calling until the installer ends.
constexpr DWORD kInstallerPoll = 100;

// Only ASCII letters, digits, '.', '_' and '-' pass; every other character, non-ASCII letters
// included, is replaced in MakeInstallerFileName.
bool IsSafeNameCharacter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'.' || c == L'_'
           || c == L'-';
}

// The download's handler: an object of its own that the client holds weakly. It forwards progress
// at most once per interval; counters held back are forwarded by a later report or by the client's
// wait callback (Tick), so the last ones before a pause reach the observer too. It cancels the
// download (by throwing, which the client turns into code 5) as soon as the run is asked to stop.
class CDownloadHandler : public Ftp::IClientHandler {
public:
    // The update is held by reference, so the CUpdateInfo passed has to outlive every report;
    // UpdateOne passes an element of m_Updates, which lives as long as the run. The stop event is
    // a copy of its own.
    CDownloadHandler(IUpdateRunObserver& observer, const CUpdateInfo& update, plib::CEvent stop, DWORD interval)
        : m_Observer(observer), m_Update(update), m_Stop(std::move(stop)), m_Interval(interval)
    {
    }

    void OnTransfer(Ftp::ErrorCode result, bool, const plib::TString&, const plib::TString&, std::uint64_t done,
                    std::uint64_t total) override
    {
        // Any code other than kInProgress is the download's last call. Its counters bypass the
        // interval and are forwarded unless exactly these were the last delivered. Example: 900 of
        // 1000 went out, the final call brings 1000 of 1000, so 1000 is delivered.
        if (result.code != Ftp::kInProgress) {
            if (m_Reported != done || m_Total != total)
                Deliver(done, total);
            return;
        }
        // The stop is checked before the counters are stored, so every progress report is a point
        // where a cancel ends the download.
        ThrowIfStopped(m_Stop);
        m_PendingDone = done;
        m_PendingTotal = total;
        m_Pending = true;
        DeliverIfDue();
    }

    // The client's wait callback.
    void Tick()
    {
        // Called while no data arrives. It notices a stop and flushes counters that the interval
        // held back.
        ThrowIfStopped(m_Stop);
        DeliverIfDue();
    }

    static void ThrowIfStopped(const plib::CEvent& stop)
    {
        if (stop.IsSet())
            throw std::runtime_error("canceled");
    }

private:
    void DeliverIfDue()
    {
        if (!m_Pending)
            return;
        // The first report, while m_Reported is still kNone, goes out at once. After that the
        // interval gates it. Example with 100 ms: a report at t=0 is delivered, one at t=40 is
        // held, and a Tick at t=120 delivers it.
        if (m_Reported != kNone && std::chrono::steady_clock::now() - m_LastReport < std::chrono::milliseconds(m_Interval))
            return;
        Deliver(m_PendingDone, m_PendingTotal);
    }
    // Pending is cleared and the delivered counters and time are recorded before the observer is
    // called. The final-call comparison in OnTransfer and the interval check both read these.
    void Deliver(std::uint64_t done, std::uint64_t total)
    {
        m_Pending = false;
        m_LastReport = std::chrono::steady_clock::now();
        m_Reported = done;
        m_Total = total;
        m_Observer.OnDownloadProgress(m_Update, done, total);
    }

    // The sentinel for "nothing delivered yet".
    static constexpr std::uint64_t kNone = ~std::uint64_t(0);
    IUpdateRunObserver& m_Observer;
    const CUpdateInfo& m_Update;
    const plib::CEvent m_Stop;
    const DWORD m_Interval;
    std::chrono::steady_clock::time_point m_LastReport;
    std::uint64_t m_Reported = kNone;
    std::uint64_t m_Total = 0;
    bool m_Pending = false;
    std::uint64_t m_PendingDone = 0;
    std::uint64_t m_PendingTotal = 0;
};

void DeleteDownload(const plib::TString& path)
{
    // A missing file is not logged. Callers can therefore pass files that were never written, such
    // as the signature file after a 404.
    if (::unlink(path.ToUtf8().c_str()) != 0 && errno != ENOENT)
        GetApplicationLogger()->Write(4, L"Could not delete the download " + path + L": " + plib::GetErrorText(::SetLastErrorFromErrno()));
}

} // namespace

plib::TString MakeInstallerFileName(const plib::TString& link)
{
    std::wstring text(link.c_str());
    const std::size_t cut = text.find_last_of(L"/\\:");
    if (cut != std::wstring::npos)
        text.erase(0, cut + 1);
    for (wchar_t& c : text)
        if (!IsSafeNameCharacter(c))
            c = L'_';
    if (!text.empty() && text[0] == L'.')
        text[0] = L'_';
    return plib::TString(text.c_str());
}

DWORD GetInstallerTimeLimit(const CUpdateRunSettings& settings, std::uint64_t size)
{
    // A rate of 0 counts as 1 so the division cannot fail. Example with the defaults: 600000 +
    // 1048576 / 16384 * 1000 = 664000 ms for 1 MiB. Integer division drops the bytes left over,
    // and the result is kept below INFINITE.
    const std::uint64_t rate = settings.InstallerRate == 0 ? 1 : settings.InstallerRate;
    const std::uint64_t limit = settings.InstallerTimeLimit + size / rate * 1000;
    return limit >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(limit);
}

CUpdateRun::CUpdateRun(std::vector<CUpdateInfo> updates, std::shared_ptr<IUpdateRunObserver> observer,
                       CUpdateRunSettings settings)
    : m_Updates(std::move(updates)), m_Observer(std::move(observer)), m_Settings(std::move(settings))
{
}

// Run reads m_Updates, m_Observer and m_FolderHold. The thread therefore has to end here, before
// the members are destroyed after this body.
CUpdateRun::~CUpdateRun()
{
    StopBeforeDestruction();
}

void CUpdateRun::RequestCancel()
{
    RequestStop(0);
}

plib::TString CUpdateRun::GetDownloadFolder() const
{
    // The lock is needed because GetDownloadFolder is public and may be read from another thread
    // while the run's thread sets the folder.
    std::lock_guard<std::mutex> lock(m_FolderLock);
    return m_DownloadFolder;
}

bool CUpdateRun::MakeDownloadFolder()
{
    // The folder is made at most once per run. Later programs reuse it, and a failure is retried
    // by the next program's call.
    if (!GetDownloadFolder().IsEmpty())
        return true;
    const plib::TString folder = MakeUpdaterTempFolder(m_FolderHold);
    if (folder.IsEmpty()) {
        GetApplicationLogger()->Write(4, L"Could not create a folder for the downloads: " + plib::GetErrorText());
        return false;
    }
    // The lock covers only the assignment. Readers never see a half-written path, and only the
    // run's own thread reaches this private method.
    std::lock_guard<std::mutex> lock(m_FolderLock);
    m_DownloadFolder = folder;
    return true;
}

void CUpdateRun::RemoveEmptyDownloadFolder()
{
    // Fails, as it should, while an installer that ran is kept there.
    const plib::TString folder = GetDownloadFolder();
    // rmdir removes only an empty folder, and its result is ignored.
    if (!folder.IsEmpty())
        ::rmdir(folder.ToUtf8().c_str());
    // A folder that stays (its installers ran) is the next updater's to remove.
    m_FolderHold.Release();
}

DWORD CUpdateRun::Run()
{
    bool cancelled = false;
    for (const CUpdateInfo& update : m_Updates) {
        // A stop is checked before each program, so no program is started after it.
        if (IsStopRequested()) {
            cancelled = true;
            break;
        }
        // An earlier installer of this run may have brought this program up to date already.
        if (plib::CVersionInfo::Compare(plib::CVersionInfo::Load(update.ExeName), update.AvailableVersion) >= 0)
            continue;
        // UpdateOne returns false only when a stop ended its work. Failures of a single program
        // return true, and the loop goes on.
        if (!UpdateOne(update)) {
            cancelled = true;
            break;
        }
    }
    RemoveEmptyDownloadFolder();
    // The OR also reports a stop that came after the last program's UpdateOne returned true. Run
    // always returns 0.
    m_Observer->OnRunEnded(cancelled || IsStopRequested());
    return 0;
}

bool CUpdateRun::Fail(const CUpdateInfo& update, UpdateStep step, const plib::TString& reason, const plib::TString& detail,
                      const std::vector<plib::TString>& files)
{
    // The files are deleted before anything is reported.
    for (const plib::TString& file : files)
        DeleteDownload(file);
    // The detail is appended in parentheses only when it adds something. With reason "X" and
    // detail "X", the log shows just "X".
    GetApplicationLogger()->Write(4, (step == UpdateStep::Download ? L"Could not download the update of " : L"Refused the update of ")
                                         + update.Name + L" from " + update.Link + L": " + reason
                                         + (detail.IsEmpty() || detail == reason ? plib::TString() : L" (" + detail + L")"));
    // Once stopping, the observer is not asked. The result is false when a stop came while the
    // observer's call was open.
    if (IsStopRequested())
        return false;
    m_Observer->OnUpdateFailed(update, step, reason, GetStopEvent());
    return !IsStopRequested();
}

bool CUpdateRun::Refuse(const CUpdateInfo& update, ReleaseCheck check, const plib::TString& detail,
                        const std::vector<plib::TString>& files)
{
    // Only refusals that IsRememberedRefusal selects are stored, under this run's key id. All
    // refusals are then reported as step Check.
    if (IsRememberedRefusal(check))
        KeepReleaseRefusal(update, check, GetUpdateKeyId(m_Settings.Key));
    return Fail(update, UpdateStep::Check, GetReleaseCheckText(check), detail, files);
}

bool CUpdateRun::CheckRelease(const CUpdateInfo& update, Ftp::CHttpClient& client, const plib::TString& target,
                              CReleaseStatement& statement)
{
    // The signature is fetched next to the installer's target path, so it lands in the run's
    // folder.
    const plib::TString signatureFile = target + L".sig";
    const plib::TString signatureUrl = GetReleaseSignatureUrl(update.Link);
    client.SetSizeLimit(kMaxReleaseSignatureSize);
    client.SetTimeLimit(m_Settings.SignatureTimeLimit);
    const Ftp::ErrorCode fetched = client.DownloadUrl(signatureFile, signatureUrl);
    // The signature's size limit is reset at once, so it does not carry over to the installer
    // download, which sets its own.
    client.SetSizeLimit(0);
    // A cancel returns without any report. UpdateOne then returns !IsStopRequested().
    if (fetched.code == Ftp::kCancelled || IsStopRequested()) {
        DeleteDownload(signatureFile);
        return false;
    }
    if (fetched.code == Ftp::kFileNotFound) {
        Refuse(update, ReleaseCheck::NoSignature, L"no signature at " + signatureUrl, {signatureFile});
        return false;
    }
    if (fetched.code != Ftp::kComplete) {
        if (client.GetLastFailure() == Ftp::HttpFailure::TooLarge)
            Refuse(update, ReleaseCheck::Unreadable, signatureUrl + L" is too long", {signatureFile});
        else
            Fail(update, UpdateStep::Download, fetched.GetText(), L"the signature file " + signatureUrl, {signatureFile});
        return false;
    }

    plib::TString detail;
    ReleaseCheck check = ReadReleaseSignature(signatureFile, m_Settings.Key, statement, &detail);
    // The signature file is deleted right after it is read, whatever the result.
    DeleteDownload(signatureFile);
    // The statement's name and version are checked only after the signature verified under the
    // key.
    if (check == ReleaseCheck::Accepted)
        check = CheckReleaseOffer(statement, update.RegisteredName, update.AvailableVersion, &detail);
    if (check != ReleaseCheck::Accepted) {
        Refuse(update, check, signatureUrl + L": " + detail);
        return false;
    }
    return true;
}

bool CUpdateRun::UpdateOne(const CUpdateInfo& update)
{
    m_Observer->OnDownloading(update);
    plib::TString detail;
    // The key is checked before anything is downloaded.
    if (CheckUpdateKey(m_Settings.Key, &detail) != ReleaseCheck::Accepted)
        return Refuse(update, ReleaseCheck::NoKey, detail);
    const plib::TString name = MakeInstallerFileName(update.Link);
    if (name.IsEmpty())
        return Fail(update, UpdateStep::Download, L"The update's address names no file: " + update.Link, plib::TString());
    if (!MakeDownloadFolder())
        return Fail(update, UpdateStep::Download, L"Could not create a folder for the download", plib::TString());
    const plib::TString target = GetDownloadFolder() + name;

    Ftp::CHttpClient client;
    client.SetCaFile(m_Settings.CaFile);
    client.SetStallTimeout(m_Settings.StallTimeout);
    const plib::CEvent stop = GetStopEvent();
    // This callback only watches for a stop. It is replaced by the handler's Tick for the
    // installer download.
    client.SetWaitCallback([stop] { CDownloadHandler::ThrowIfStopped(stop); });

    CReleaseStatement statement;
    // A refused or failed release has already been reported, so the run moves on to the next
    // program unless a stop came.
    if (!CheckRelease(update, client, target, statement))
        return !IsStopRequested();

    // The signed size bounds the download: no more than that is written, whatever the server sends.
    auto handler = std::make_shared<CDownloadHandler>(*m_Observer, update, stop, m_Settings.ProgressInterval);
    client.SetHandler(handler);
    client.SetWaitCallback([handler] { handler->Tick(); });
    // The size limit and time limit both come from the signed size, which the signature check has
    // just set.
    client.SetSizeLimit(statement.Size);
    client.SetTimeLimit(GetInstallerTimeLimit(m_Settings, statement.Size));
    const Ftp::ErrorCode result = client.DownloadUrl(target, update.Link);
    // The handler is detached from the client once the download is over.
    client.SetHandler(std::weak_ptr<Ftp::IClientHandler>());
    // Both kComplete and kTransferComplete count as a finished download.
    if (result.code != Ftp::kComplete && result.code != Ftp::kTransferComplete) {
        if (result.code == Ftp::kCancelled || IsStopRequested()) {
            DeleteDownload(target);
            return false;
        }
        // TooLarge here means the server announced or sent more than the signed size.
        if (client.GetLastFailure() == Ftp::HttpFailure::TooLarge)
            return Refuse(update, ReleaseCheck::LargerThanSigned,
                          update.Link + L" is larger than the signed " + plib::TString::FromInt64(static_cast<std::int64_t>(statement.Size))
                              + L" bytes",
                          {target});
        return Fail(update, UpdateStep::Download, result.GetText(), plib::TString(), {target});
    }

    const ReleaseCheck check = CheckReleaseInstaller(statement, target, &detail);
    if (check != ReleaseCheck::Accepted)
        return Refuse(update, check, target + L": " + detail, {target});
    // The release is what its maker signed: an earlier refusal of the program by this key no
    // longer holds.
    ForgetReleaseRefusal(update.RegisteredName, GetUpdateKeyId(m_Settings.Key));
    // The installer becomes executable only after its size and hash matched the signed ones.
    if (::chmod(target.ToUtf8().c_str(), 0700) != 0) {
        const plib::TString error = plib::GetErrorText(::SetLastErrorFromErrno());
        return Fail(update, UpdateStep::Check, L"Could not make the installer executable: " + error, plib::TString(), {target});
    }
    // Where the installer cannot run from its folder (one mounted noexec), that is found out
    // before the program is closed for it.
    if (::access(target.ToUtf8().c_str(), X_OK) != 0) {
        const plib::TString error = plib::GetErrorText(::SetLastErrorFromErrno());
        return Fail(update, UpdateStep::Check, L"The installer cannot run from " + GetDownloadFolder() + L": " + error, plib::TString(),
                    {target});
    }
    if (IsStopRequested())
        return false;

    CloseProgram(update);
    // A stop that comes during the close wait ends the program's work without an installer.
    if (IsStopRequested())
        return false;
    RunInstaller(update, target);
    return !IsStopRequested();
}

void CUpdateRun::CloseProgram(const CUpdateInfo& update)
{
    // When FindOtherInstanceProcess returns 0, nothing needs closing, and OnClosing is not called.
    if (FindOtherInstanceProcess(update.ExeName) == 0)
        return;
    m_Observer->OnClosing(update);
    plib::CloseProcessWindows(update.ExeName, m_Settings.CloseWait, GetStopEvent());
}

void CUpdateRun::RunInstaller(const CUpdateInfo& update, const plib::TString& installer)
{
    m_Observer->OnInstalling(update);
    // The installer is told the folder of the installed executable.
    const plib::TString folder = plib::GetParentPath(update.ExeName);
    GetApplicationLogger()->Write(2, L"Running the installer " + installer + L" /silent /DIR=" + folder);
    plib::CProcess process({installer, L"/silent", L"/DIR=" + folder});
    process.CloseInput();
    // A stop does not end the installer: a program left half installed is worse than a late stop.
    while (!process.WaitForExit(kInstallerPoll)) {
    }
    // The output and errors are read only after the process has ended.
    const std::vector<char> output = process.ReadOutput();
    const std::vector<char> errors = process.ReadErrors();
    const int exitCode = process.GetExitCode();
    GetApplicationLogger()->Write(2, L"The installer of " + update.Name + L" ended with code " + plib::TString::FromInt64(exitCode));
    if (!output.empty())
        GetApplicationLogger()->Write(1, L"Installer output: " + plib::TString::FromUtf8(std::string(output.begin(), output.end())));
    if (!errors.empty())
        GetApplicationLogger()->Write(1, L"Installer errors: " + plib::TString::FromUtf8(std::string(errors.begin(), errors.end())));
    // The exit code is only reported. A nonzero code does not end the run or fail the program.
    m_Observer->OnInstallerEnded(update, exitCode);
}
