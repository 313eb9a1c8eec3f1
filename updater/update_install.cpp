// A run of installations: download, signature check, close, silent install.
#include "updater/update_install.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/process.h"
#include "platform/last_error.h"
#include "updater/http_client.h"
#include "updater/update_signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

constexpr DWORD kInstallerPoll = 100;

bool IsSafeNameCharacter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'.' || c == L'_'
           || c == L'-';
}

// The download's handler: an object of its own that the client holds weakly. It forwards progress
// at most once per interval and cancels the download (by throwing, which the client turns into
// code 5) as soon as the run is asked to stop.
class CDownloadHandler : public Ftp::IClientHandler {
public:
    CDownloadHandler(IUpdateRunObserver& observer, const CUpdateInfo& update, plib::CEvent stop, DWORD interval)
        : m_Observer(observer), m_Update(update), m_Stop(std::move(stop)), m_Interval(interval)
    {
    }

    void OnTransfer(Ftp::ErrorCode result, bool, const plib::TString&, const plib::TString&, std::uint64_t done,
                    std::uint64_t total) override
    {
        if (result.code != Ftp::kInProgress) {
            if (m_Reported != done || m_Total != total)
                m_Observer.OnDownloadProgress(m_Update, done, total);
            return;
        }
        if (m_Stop.IsSet())
            throw std::runtime_error("canceled");
        const auto now = std::chrono::steady_clock::now();
        if (m_Reported != kNone && now - m_LastReport < std::chrono::milliseconds(m_Interval))
            return;
        m_LastReport = now;
        m_Reported = done;
        m_Total = total;
        m_Observer.OnDownloadProgress(m_Update, done, total);
    }

private:
    static constexpr std::uint64_t kNone = ~std::uint64_t(0);
    IUpdateRunObserver& m_Observer;
    const CUpdateInfo& m_Update;
    const plib::CEvent m_Stop;
    const DWORD m_Interval;
    std::chrono::steady_clock::time_point m_LastReport;
    std::uint64_t m_Reported = kNone;
    std::uint64_t m_Total = 0;
};

void DeleteDownload(const plib::TString& path)
{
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

CUpdateRun::CUpdateRun(std::vector<CUpdateInfo> updates, std::shared_ptr<IUpdateRunObserver> observer,
                       CUpdateRunSettings settings)
    : m_Updates(std::move(updates)), m_Observer(std::move(observer)), m_Settings(std::move(settings))
{
}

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
    std::lock_guard<std::mutex> lock(m_FolderLock);
    return m_DownloadFolder;
}

bool CUpdateRun::MakeDownloadFolder()
{
    std::string pattern = (plib::GetTempFolder() + L"corvane-update-XXXXXX").ToUtf8();
    if (::mkdtemp(pattern.data()) == nullptr) {
        GetApplicationLogger()->Write(4, L"Could not create a folder for the downloads: " + plib::GetErrorText(::SetLastErrorFromErrno()));
        return false;
    }
    std::lock_guard<std::mutex> lock(m_FolderLock);
    m_DownloadFolder = plib::TString::FromUtf8(pattern) + L"/";
    return true;
}

DWORD CUpdateRun::Run()
{
    const bool haveFolder = MakeDownloadFolder();
    bool cancelled = false;
    for (const CUpdateInfo& update : m_Updates) {
        if (IsStopRequested()) {
            cancelled = true;
            break;
        }
        // An earlier installer of this run may have brought this program up to date already.
        if (plib::CVersionInfo::Compare(plib::CVersionInfo::Load(update.ExeName), update.AvailableVersion) >= 0)
            continue;
        if (!haveFolder) {
            m_Observer->OnDownloading(update);
            m_Observer->OnUpdateFailed(update, L"Could not create a folder for the download", GetStopEvent());
            continue;
        }
        if (!UpdateOne(update)) {
            cancelled = true;
            break;
        }
    }
    m_Observer->OnRunEnded(cancelled || IsStopRequested());
    return 0;
}

bool CUpdateRun::UpdateOne(const CUpdateInfo& update)
{
    m_Observer->OnDownloading(update);
    const plib::TString name = MakeInstallerFileName(update.Link);
    if (name.IsEmpty()) {
        m_Observer->OnUpdateFailed(update, L"The update's address names no file: " + update.Link, GetStopEvent());
        return !IsStopRequested();
    }
    const plib::TString target = GetDownloadFolder() + name;

    Ftp::CHttpClient client;
    client.SetCaFile(m_Settings.CaFile);
    auto handler = std::make_shared<CDownloadHandler>(*m_Observer, update, GetStopEvent(), m_Settings.ProgressInterval);
    client.SetHandler(handler);
    const Ftp::ErrorCode result = client.DownloadUrl(target, update.Link);
    client.SetHandler(std::weak_ptr<Ftp::IClientHandler>());
    if (result.code != Ftp::kComplete && result.code != Ftp::kTransferComplete) {
        DeleteDownload(target);
        if (IsStopRequested())
            return false;
        m_Observer->OnUpdateFailed(update, result.GetText(), GetStopEvent());
        return !IsStopRequested();
    }

    plib::TString whyNot;
    if (!VerifyUpdateSignature(target, update.Signature, m_Settings.KeyFile, &whyNot)) {
        GetApplicationLogger()->Write(4, L"The installer " + target + L" of " + update.Name + L" did not verify: " + whyNot);
        DeleteDownload(target);
        m_Observer->OnUpdateFailed(update, L"The update could not be verified", GetStopEvent());
        return !IsStopRequested();
    }
    if (::chmod(target.ToUtf8().c_str(), 0700) != 0) {
        const plib::TString error = plib::GetErrorText(::SetLastErrorFromErrno());
        DeleteDownload(target);
        m_Observer->OnUpdateFailed(update, L"Could not make the installer executable: " + error, GetStopEvent());
        return !IsStopRequested();
    }
    if (IsStopRequested())
        return false;

    CloseProgram(update);
    if (IsStopRequested())
        return false;
    RunInstaller(update, target);
    return !IsStopRequested();
}

void CUpdateRun::CloseProgram(const CUpdateInfo& update)
{
    if (FindOtherInstanceProcess(update.ExeName) == 0)
        return;
    m_Observer->OnClosing(update);
    plib::CloseProcessWindows(update.ExeName, m_Settings.CloseWait, GetStopEvent());
}

void CUpdateRun::RunInstaller(const CUpdateInfo& update, const plib::TString& installer)
{
    m_Observer->OnInstalling(update);
    const plib::TString folder = plib::GetParentPath(update.ExeName);
    GetApplicationLogger()->Write(2, L"Running the installer " + installer + L" /silent /DIR=" + folder);
    plib::CProcess process({installer, L"/silent", L"/DIR=" + folder});
    process.CloseInput();
    // A stop does not end the installer: a program left half installed is worse than a late stop.
    while (!process.WaitForExit(kInstallerPoll)) {
    }
    const std::vector<char> output = process.ReadOutput();
    const std::vector<char> errors = process.ReadErrors();
    const int exitCode = process.GetExitCode();
    GetApplicationLogger()->Write(2, L"The installer of " + update.Name + L" ended with code " + plib::TString::FromInt64(exitCode));
    if (!output.empty())
        GetApplicationLogger()->Write(1, L"Installer output: " + plib::TString::FromUtf8(std::string(output.begin(), output.end())));
    if (!errors.empty())
        GetApplicationLogger()->Write(1, L"Installer errors: " + plib::TString::FromUtf8(std::string(errors.begin(), errors.end())));
    m_Observer->OnInstallerEnded(update, exitCode);
}
