// A run of installations: for each chosen program in turn, check its release's signature, download
// its installer and check it against the signature, close the running program and run the
// installer silently into the program's folder. The updater window starts one run after "Update"; the run is its own thread
// and tells the window what happens through an observer, so nothing here knows of widgets.
//
// What a run promises:
//  - Nothing downloaded runs unchecked (update_signature.h): first the key (read once when the
//    updater started, CUpdateRunSettings::Key, never again from a file) must be a key,
//    then the release's signature file (GetReleaseSignatureUrl, at most kMaxReleaseSignatureSize
//    bytes) must verify under it and name the program's registered name and the offered version -
//    all before the installer is downloaded; the installer's download is then bounded by the
//    signed size (one that announces or sends more is refused with no more than that written),
//    and its size and SHA-256 must be the signed ones. The signature file and the installer each
//    have a time limit (CUpdateRunSettings), so a server that sends slowly cannot hold a run.
//    The checks come before the program is closed. A download that fails or a release that is
//    refused is reported (OnUpdateFailed with the step and a plain sentence; the log keeps the
//    details), its files are deleted, and the run goes on with the next program. A refusal of the
//    release for what its signature file states is remembered (KeepReleaseRefusal,
//    IsRememberedRefusal), so that the check does not offer it again; a release of the program
//    that passes every check forgets it.
//  - Downloads go into one folder of the run (MakeUpdaterTempFolder: in the updater's private
//    temporary folder, 0700, held while the run goes on, made when the first download starts). A file is named
//    after the last part of its link (MakeInstallerFileName) and becomes executable (0700) only
//    after its check. Installers that
//    ran stay there (until the next updater removes the folder, RemoveUpdaterLeftovers);
//    everything else is deleted, and the folder itself when the run ends with nothing in it.
//  - The installer is started with an argument vector and no shell: the file, "/silent" and
//    "/DIR=" + the program's folder with its trailing '/'; its input is closed at once and its
//    output is collected and written to the application log.
//  - A program whose installed version is no longer older than the offered one (an earlier
//    installer of the run updated it) is passed over.
//  - An installer that cannot be run from its folder (mounted noexec) fails the program's update
//    (step Check) before the program is closed.
//  - Closing the program: CLOSE on the message channel to the process that runs its file, for at
//    most the close wait (60 s); a stop ends the wait. The installer then starts as it would have.
//  - Cancel (RequestCancel) never kills an installer: a download stops at its next progress report
//    (its file is deleted), a close wait ends, an installer that runs is waited for until it ends;
//    then the run ends without touching a further program. A stop that comes after the program
//    was closed but before its installer started starts no installer.
#pragma once

#include "base/sync.h"
#include "base/thread.h"
#include "base/tstring.h"
#include "updater/http_client.h"
#include "updater/update_check.h"
#include "updater/update_signature.h"
#include "updater/updater_temp.h"

#include <cstdint>
#include <memory>
#include <vector>

// Where an update failed: its download, or the check of what was downloaded.
enum class UpdateStep { Download, Check };

// What a run tells its watcher. Every call comes on the run's thread, in this order for each
// program: OnDownloading, OnDownloadProgress (any number), then either OnUpdateFailed or
// OnClosing (only when the program runs), OnInstalling and OnInstallerEnded; OnRunEnded last.
class IUpdateRunObserver {
public:
    virtual ~IUpdateRunObserver() = default;

    virtual void OnDownloading(const CUpdateInfo& update) = 0;
    // At most once per progress interval (100 ms), and once more with the download's last counters.
    // Counters held back by the interval follow within about a second also when the download then
    // waits for data, so the last progress before a pause is never kept from the observer.
    // `total` is 0 when the server did not say.
    virtual void OnDownloadProgress(const CUpdateInfo& update, std::uint64_t done, std::uint64_t total) = 0;
    // The download failed (`step` Download) or the release was refused (`step` Check); `reason` is
    // a plain sentence that says why (for a refusal one of GetReleaseCheckText's). The run waits
    // for the call to return: an observer that asks the user returns once the user has answered or
    // `stop` is set (the run has been cancelled), whichever comes first.
    virtual void OnUpdateFailed(const CUpdateInfo& update, UpdateStep step, const plib::TString& reason,
                                const plib::CEvent& stop) = 0;
    virtual void OnClosing(const CUpdateInfo& update) = 0;
    virtual void OnInstalling(const CUpdateInfo& update) = 0;
    virtual void OnInstallerEnded(const CUpdateInfo& update, int exitCode) = 0;
    // The run is over; `cancelled` when a stop ended it.
    virtual void OnRunEnded(bool cancelled) = 0;
};

struct CUpdateRunSettings {
    CUpdateKey Key;                       // the installers' public key, as read at the updater's start
    plib::TString CaFile;                 // for https downloads; empty: the system's store
    DWORD CloseWait = 60000;              // how long the program may take to close
    DWORD ProgressInterval = 100;         // the least time between two progress reports
    long StallTimeout = 30;               // seconds a download may receive nothing before it fails
    // The most time a release's signature file may take to arrive, and its installer: the base
    // time and one more second for every InstallerRate bytes of its signed size. A download that
    // takes longer fails (Ftp::CHttpClient::kTimedOutText).
    DWORD SignatureTimeLimit = 60000;
    DWORD InstallerTimeLimit = 600000;
    std::uint64_t InstallerRate = 16384;
};

// The time an installer of `size` bytes may take to arrive under `settings`, in milliseconds.
DWORD GetInstallerTimeLimit(const CUpdateRunSettings& settings, std::uint64_t size);

class CUpdateRun : public plib::CThread {
public:
    // The run does nothing until Start. The observer is kept for the run's life.
    CUpdateRun(std::vector<CUpdateInfo> updates, std::shared_ptr<IUpdateRunObserver> observer,
               CUpdateRunSettings settings);
    // Requests the stop and waits for the run to end (an installer that runs is waited for).
    ~CUpdateRun() override;

    // Asks the run to stop (see above) and returns at once. Any thread.
    void RequestCancel();

    // The folder of this run's downloads; empty until the run made it.
    plib::TString GetDownloadFolder() const;

private:
    DWORD Run() override;
    // One program; false when a stop ended its work.
    bool UpdateOne(const CUpdateInfo& update);
    // The release's signature file checked against the key and the offer; false when it was
    // refused or failed (reported) or a stop came.
    bool CheckRelease(const CUpdateInfo& update, Ftp::CHttpClient& client, const plib::TString& target,
                      CReleaseStatement& statement);
    // Reports the release's refusal for `check` (remembered when IsRememberedRefusal) and deletes
    // `files`; false when a stop came meanwhile.
    bool Refuse(const CUpdateInfo& update, ReleaseCheck check, const plib::TString& detail,
                const std::vector<plib::TString>& files = {});
    // Reports a failure and deletes `files`; false when a stop came meanwhile.
    bool Fail(const CUpdateInfo& update, UpdateStep step, const plib::TString& reason, const plib::TString& detail,
              const std::vector<plib::TString>& files = {});
    bool MakeDownloadFolder();
    void RemoveEmptyDownloadFolder();
    void CloseProgram(const CUpdateInfo& update);
    void RunInstaller(const CUpdateInfo& update, const plib::TString& installer);

    const std::vector<CUpdateInfo> m_Updates;
    const std::shared_ptr<IUpdateRunObserver> m_Observer;
    const CUpdateRunSettings m_Settings;
    mutable std::mutex m_FolderLock;
    plib::TString m_DownloadFolder;
    CUpdaterTempHold m_FolderHold;  // held while the run uses its folder
};

// The local name of an installer: the part of `link` after its last '/', '\' or ':', with every
// character outside [A-Za-z0-9._-] made "_" and a leading "." made "_" (so the name is never hidden,
// never "." or "..", and never leaves the download folder). Empty when the link ends in one of
// the separators.
plib::TString MakeInstallerFileName(const plib::TString& link);
