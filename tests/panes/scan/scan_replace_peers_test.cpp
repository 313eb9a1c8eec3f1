// A file the user chose to replace stays until its job replaces it. Through the panes' commands, the
// collision scan and the transfers window, against ProFTPD (FTP) and sshd (SFTP): downloads answered
// "Yes" or "Resume transfer" that the server refuses or sends, uploads answered "Yes", and jobs
// removed from the queue before they run, each as a single entry and inside a folder merged into an
// existing one; and folders that replace a file of their name (holding a file, a new folder with a
// file, or nothing), whose file goes only with the first entry that arrives. A kept answer ("apply
// to all") never stands for a folder against a file or a file against a folder; a folder whose
// listing failed on either side fails with the listing's reason and nothing inside it is copied or
// replaced, copies and moves alike. A folder whose listing a reconnection ended (the reply held
// until the client gave up, or the connection cut) is listed again over the new session, never
// taken from what the cut listing left; and the pane's failed listing of the folder it shows is
// never taken for that folder's content.
#include "scan_test_support.h"

#include "../../queue/job_test_support.h"
#include "base/path_utils.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/options.h"
#include "transfers/file_transfer_dialog.h"
#include "../../transfers/transfers_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace scantest;
namespace fs = std::filesystem;

namespace {

enum class EOutcome {
    kRefused,   // the file fails: the server refuses it (mode 000), or an upload's source is gone
    kSent,      // the job runs and the file arrives
    kRemoved,   // the job is removed from the queue before it runs
};

// One entry of a transfer start, answered `answer` against an existing file of its name.
struct SCase {
    const char* what;
    const char* name;
    // A folder's one entry, a file ("in.bin" or "inner/in.bin", where "inner" is a new folder),
    // or "" for an empty folder; null: the entry is a file itself.
    const char* inside;
    const wchar_t* answer;  // "1" Yes, "1043" Resume transfer
    EOutcome outcome;
};

const SCase kDownloadCases[] = {
    {"Yes, refused", "yes-refused.bin", nullptr, L"1", EOutcome::kRefused},
    {"Yes, sent", "yes-sent.bin", nullptr, L"1", EOutcome::kSent},
    {"Resume, refused", "resume-refused.bin", nullptr, L"1043", EOutcome::kRefused},
    {"Resume, sent", "resume-sent.bin", nullptr, L"1043", EOutcome::kSent},
    {"Yes, removed before it runs", "yes-removed.bin", nullptr, L"1", EOutcome::kRemoved},
    {"a folder over a file, Yes, sent", "swap-sent", "in.bin", L"1", EOutcome::kSent},
    {"a folder over a file, Yes, its file refused", "swap-refused", "in.bin", L"1", EOutcome::kRefused},
    {"a folder over a file, Yes, a new folder's file sent", "swap-deep-sent", "inner/in.bin", L"1", EOutcome::kSent},
    {"a folder over a file, Yes, a new folder's file refused", "swap-deep-refused", "inner/in.bin", L"1",
     EOutcome::kRefused},
    {"an empty folder over a file, Yes", "swap-empty", "", L"1", EOutcome::kSent},
    {"a folder over a file, Yes, removed before it runs", "swap-removed", "in.bin", L"1", EOutcome::kRemoved},
};

const SCase kUploadCases[] = {
    {"Yes, sent", "up-sent.bin", nullptr, L"1", EOutcome::kSent},
    {"Yes, removed before it runs", "up-removed.bin", nullptr, L"1", EOutcome::kRemoved},
    {"a folder over a file, Yes, sent", "upswap-sent", "in.bin", L"1", EOutcome::kSent},
    {"a folder over a file, Yes, its file gone", "upswap-refused", "in.bin", L"1", EOutcome::kRefused},
    {"a folder over a file, Yes, a new folder's file sent", "upswap-deep-sent", "inner/in.bin", L"1", EOutcome::kSent},
    {"a folder over a file, Yes, a new folder's file gone", "upswap-deep-refused", "inner/in.bin", L"1",
     EOutcome::kRefused},
    {"an empty folder over a file, Yes", "upswap-empty", "", L"1", EOutcome::kSent},
    {"a folder over a file, Yes, removed before it runs", "upswap-removed", "in.bin", L"1", EOutcome::kRemoved},
};

// The folder that exists on both sides; the file cases are repeated inside it.
constexpr const char* kMerged = "merged";

// The panes, the transfers window and the jobs' clients of one test on one server. The derived
// fixture names the server.
template <class TServerFixture>
class ReplaceThroughThePanes : public TServerFixture {
protected:
    void SetUp() override
    {
        TServerFixture::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        ::unsetenv("CORVANE_TEST_ANSWERS");
        EnsureApplication();
    }
    void TearDown() override
    {
        m_Transfers.reset();
        m_Remote.reset();
        m_Local.reset();
        WriteTransferOptions(TransferOptions{});
        kittest::Settle();
    }

    virtual CRegisteredFtpServer Record() const = 0;
    // The server's disk folder that holds the test's files, and its path in the server's sessions.
    virtual fs::path ServerDisk() const = 0;
    virtual std::wstring ServerPath() const = 0;
    virtual std::string KnownHosts() const { return {}; }
    virtual void PutServerFolder(const std::string& relative) = 0;
    // Whether the server fails the listing of a folder it may enter and write but not read (mode
    // 0300): sshd does; ProFTPD's STAT lists such a folder as empty, which no client can tell apart.
    virtual bool RefusesUnreadableListings() const { return true; }

    // A file on the server, unreadable for the server's user unless `readable`.
    void PutServerFile(const std::string& relative, const std::string& content, bool readable)
    {
        const fs::path path = this->Server().PutFile(relative, content);
        if (!readable)
            fs::permissions(path, fs::perms::none);
    }
    std::wstring RemoteFolder(const std::string& relative) const { return ServerPath() + W(relative) + L"/"; }

    // Both panes on their folders, linked as the main window links them; each item goes to the
    // transfers window, whose queue holds every job until RemoveAndRun lets it run.
    void OpenPanes(const std::string& localFolder, const std::string& remoteFolder)
    {
        WriteTransferOptions(Held());
        m_Transfers = std::make_unique<CFileTransferDialog>();
        m_Transfers->show();
        m_Local = CreateFileBrowser(nullptr, LocalRecord((m_Dir.Path() / localFolder).string() + "/"));
        m_Local->show();
        m_Remote = OpenRemotePane(PaneRecord(), KnownHosts());
        m_Remote->show();
        ASSERT_TRUE(WaitListed(*m_Local, W((m_Dir.Path() / localFolder).string() + "/")));
        ASSERT_TRUE(WaitListed(*m_Remote)) << this->Server().LogTail();
        m_Remote->ChangeDirectory(false, plib::TString(), RemoteFolder(remoteFolder));
        ASSERT_TRUE(WaitListed(*m_Remote, RemoteFolder(remoteFolder))) << this->Server().LogTail();
        LinkPanes(m_Local, m_Remote, m_Queue);
        // As the main window does: a paste into either pane queues through the connection pane too.
        m_Remote->UploadCallback = m_Queue.Callback();
        m_Local->DownloadCallback = m_Queue.Callback();
        m_Queue.Forward = [this](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                                 const plib::TString& target, bool move, bool replace) {
            return m_Transfers->AddTransfers(parent, Record(), entry, target, m_Upload, {}, move, replace);
        };
    }

    // The remote pane's record: the server's own, or with a relay in front of it (m_Relay) the
    // relay's address and a short reply time-out, so that a held reply is given up on soon. The
    // jobs always connect to the server itself.
    CRegisteredFtpServer PaneRecord()
    {
        CRegisteredFtpServer record = Record();
        if (m_Relay) {
            record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(m_Relay->Port()));
            record.Timeout = kRelayedReplyTimeout;
            TrustRelay(m_Relay->Port());
        }
        return record;
    }
    // The port a relay stands in front of, and what a session through it must trust.
    virtual int ServerPort() const = 0;
    virtual void TrustRelay(int) {}
    static constexpr int kRelayedReplyTimeout = 2;

    static TransferOptions Held()
    {
        TransferOptions options;
        options.SimultaneousTransferLimit = 0;
        return options;
    }

    // The user selects `names` in the source pane and starts the transfer (a move: Cut there, Paste
    // in the target pane); the overwrite questions are answered by name ("again NAME" for the
    // question asked again after an upload's "Resume transfer"). Waits until the scan has ended; the
    // names asked about, in order. The questions themselves go to `questions`.
    std::vector<std::wstring> Start(bool upload, const std::vector<std::wstring>& names,
                                    const std::map<std::wstring, std::wstring>& answers, bool move = false,
                                    std::vector<SAsked>* questions = nullptr,
                                    const std::function<void()>& beforePaste = nullptr)
    {
        m_Upload = upload;
        CQuestionAnswers answered([&](const SAsked& question) -> std::optional<std::wstring> {
            const auto it = answers.find((IsAskedAgain(question) ? L"again " : L"") + AskedName(question));
            return it == answers.end() ? std::optional<std::wstring>() : it->second;
        });
        CFileBrowserDialog& source = upload ? *m_Local : *m_Remote;
        CFileBrowserDialog& target = upload ? *m_Remote : *m_Local;
        SelectRows(source, names);
        EXPECT_EQ(SelectedNames(source).size(), names.size());
        // The scan is kept by the pane that starts it (a paste may start it in either pane).
        const auto lastScan = [](CFileBrowserDialog& pane) {
            return pane.m_ScanThreads.empty() ? nullptr : pane.m_ScanThreads.back();
        };
        const std::shared_ptr<CScanCollisionsThread> sourceBefore = lastScan(source), targetBefore = lastScan(target);
        if (move) {
            source.OnCommand(CFileBrowserDialog::IdCut);
            if (beforePaste)
                beforePaste();
            QAbstractItemView& view = *target.UI.FileList->GetView();
            view.clearSelection();
            view.selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
            EXPECT_TRUE(target.OnUpdatePaste());
            target.OnCommand(CFileBrowserDialog::IdPaste);
        } else {
            source.OnCommand(upload ? CFileBrowserDialog::UploadMenuBase : CFileBrowserDialog::IdDownload);
        }
        // A paste reads the clipboard first: its scan may start a moment later.
        kittest::WaitUntil([&] { return lastScan(source) != sourceBefore || lastScan(target) != targetBefore; }, 30000);
        m_Scan = lastScan(source) != sourceBefore ? lastScan(source) : lastScan(target);
        if (!m_Scan || m_Scan == targetBefore) {
            ADD_FAILURE() << "no scan started";
            return {};
        }
        EXPECT_TRUE(WaitScanEnded(*m_Scan));
        std::vector<std::wstring> asked;
        for (const SAsked& question : answered.Asked())
            asked.push_back(AskedName(question));
        if (questions)
            *questions = answered.Asked();
        return asked;
    }

    // The jobs of the cases answered kRemoved go (with everything below them); then the queue runs
    // and the test waits until every other job has finished, a folder's own step too.
    void RemoveAndRun(const std::vector<std::wstring>& removedNames)
    {
        m_Transfers->RemoveTransfers([&](CFileTransfer& job) {
            const plib::TString name = GetFileNameFromPath(plib::TString(job.GetSourceEntry().cFileName));
            return std::find(removedNames.begin(), removedNames.end(), name.ToStdWString()) != removedNames.end();
        });
        ASSERT_TRUE(m_Transfers->WaitForRemover(30000));
        WriteTransferOptions(TransferOptions{});
        CTransferLimiter::Instance().ScheduleTransfers();
        const bool finished = kittest::WaitUntil(
            [&] {
                // The jobs left in the window (a folder counts the removed jobs, which the recorder
                // still holds, among its children): every file finished, no folder running its own
                // step, and every folder without entries past it.
                for (const auto& job : m_Transfers->GetTransfers()) {
                    if (job->IsRunning() || (!job->IsFolder() && !job->IsFinished(true)))
                        return false;
                    if (job->IsFolder() && job->GetChildren().empty() && job->CanStart())
                        return false;
                }
                return true;
            },
            120000);
        std::string states;
        for (const auto& job : m_Transfers->GetTransfers())
            states += plib::TString(job->GetSourceEntry().cFileName).ToUtf8() + ": " + jobtest::DescribeStatus(job->GetStatus()) +
                      (job->IsRunning() ? " running" : "") + "\n";
        ASSERT_TRUE(finished) << states << this->Server().LogTail();
    }

    std::wstring JoinQueued()
    {
        std::wstring all;
        for (const std::wstring& source : m_Queue.Sources())
            all += source + L"\n";
        return all;
    }

    // The job whose source path ends in `relative`.
    std::shared_ptr<CFileTransfer> JobOf(const std::wstring& sourceEnd)
    {
        for (const auto& job : m_Queue.Jobs()) {
            const std::wstring source = job->GetSourceEntry().cFileName;
            if (source.size() >= sourceEnd.size() && source.compare(source.size() - sourceEnd.size(), sourceEnd.size(), sourceEnd) == 0)
                return job;
        }
        return nullptr;
    }

    static std::string Content(int index) { return testsupport::PatternBytes(64 * 1024 + 17 * index, 100 + index); }
    static std::string OldBytes(const SCase& c, int index)
    {
        // A part of the new bytes where the answer continues the file, other bytes where it replaces it.
        return std::wstring(c.answer) == L"1043" ? Content(index).substr(0, 20000) : testsupport::PatternBytes(3000, 200 + index);
    }

    // The source side's folder (downloads: the server's "dl", uploads: the local "up") and the
    // target side's ("down" and "ul").
    static std::string SourceFolder(bool upload) { return upload ? "up" : "dl"; }
    static std::string TargetFolder(bool upload) { return upload ? "ul" : "down"; }
    void PutSource(bool upload, const std::string& relative, const std::string& content, bool readable)
    {
        if (upload)
            m_Dir.WriteFile("up/" + relative, content);
        else
            PutServerFile("dl/" + relative, content, readable);
    }
    void PutSourceFolder(bool upload, const std::string& relative)
    {
        if (upload)
            fs::create_directories(m_Dir.Path() / "up" / relative);
        else
            PutServerFolder("dl/" + relative);
    }
    // An upload's source file that the scan saw can no longer be read: a link to nothing in its place.
    void LoseSource(const std::string& relative)
    {
        const fs::path path = m_Dir.Path() / "up" / relative;
        fs::remove(path);
        fs::create_symlink(path.string() + ".gone", path);
    }
    void PutTarget(bool upload, const std::string& relative, const std::string& content)
    {
        if (upload)
            PutServerFile("ul/" + relative, content, true);
        else
            m_Dir.WriteFile("down/" + relative, content);
    }
    fs::path TargetOnDisk(bool upload, const std::string& relative) const
    {
        return (upload ? ServerDisk() / "ul" : m_Dir.Path() / "down") / relative;
    }

    // Transfers every case in one start, each also inside the folder that exists on both sides, and
    // checks what each left on the target side.
    template <std::size_t N>
    void RunTable(bool upload, const SCase (&cases)[N])
    {
        const std::vector<std::string> places{"", std::string(kMerged) + "/"};
        std::vector<std::wstring> names{W(kMerged)};
        std::map<std::wstring, std::wstring> answers{{W(kMerged), L"1"}};
        std::vector<std::wstring> removed;
        int index = 0;
        for (const SCase& c : cases) {
            const std::string name = c.name;
            for (const std::string& place : places) {
                const bool readable = c.outcome != EOutcome::kRefused;
                if (!c.inside)
                    PutSource(upload, place + name, Content(index), readable);
                else if (*c.inside)
                    PutSource(upload, place + name + "/" + c.inside, Content(index), readable);
                else
                    PutSourceFolder(upload, place + name);
                PutTarget(upload, place + name, OldBytes(c, index));
            }
            names.push_back(W(name));
            answers[W(name)] = c.answer;
            if (c.outcome == EOutcome::kRemoved)
                removed.push_back(W(name));
            ++index;
        }
        PutSource(upload, std::string(kMerged) + "/only-at-the-source.bin", Content(99), true);
        OpenPanes(upload ? SourceFolder(upload) : TargetFolder(upload), upload ? TargetFolder(upload) : SourceFolder(upload));
        ASSERT_FALSE(this->HasFatalFailure());
        // Every collision is asked about: the merged folder, the entries, then the merged ones.
        std::vector<std::wstring> expectedQuestions = names;
        for (const SCase& c : cases)
            expectedQuestions.push_back(W(c.name));
        std::vector<std::wstring> asked = Start(upload, names, answers);
        std::sort(asked.begin(), asked.end());
        std::sort(expectedQuestions.begin(), expectedQuestions.end());
        EXPECT_EQ(asked, expectedQuestions);
        ASSERT_FALSE(this->HasFatalFailure());
        // An upload's file fails after the scan has queued it.
        if (upload)
            for (const SCase& c : cases)
                if (c.outcome == EOutcome::kRefused)
                    for (const std::string& place : places)
                        LoseSource(place + c.name + (c.inside ? "/" + std::string(c.inside) : std::string()));
        RemoveAndRun(removed);
        ASSERT_FALSE(this->HasFatalFailure());

        index = 0;
        for (const SCase& c : cases) {
            SCOPED_TRACE(c.what);
            for (const std::string& place : places) {
                SCOPED_TRACE(place.empty() ? "a single entry" : "inside the merged folder");
                const std::string relative = place + c.name;
                const fs::path target = TargetOnDisk(upload, relative);
                // A folder's outcome is that of the file inside it (of its own job when it is empty).
                const std::string inside = c.inside && *c.inside ? "/" + std::string(c.inside) : std::string();
                const std::shared_ptr<CFileTransfer> job = JobOf(W("/" + SourceFolder(upload) + "/" + relative + inside));
                if (!job) {
                    ADD_FAILURE() << "not queued";
                    continue;
                }
                switch (c.outcome) {
                case EOutcome::kRefused:
                case EOutcome::kRemoved:
                    if (c.outcome == EOutcome::kRefused) {
                        EXPECT_FALSE(job->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(job->GetStatus());
                    }
                    EXPECT_TRUE(fs::is_regular_file(target)) << "the old file made way for a folder";
                    EXPECT_TRUE(testsupport::ReadWholeFile(target) == OldBytes(c, index)) << "the old file lost its bytes";
                    break;
                case EOutcome::kSent:
                    EXPECT_TRUE(job->IsComplete()) << jobtest::DescribeStatus(job->GetStatus());
                    EXPECT_EQ(fs::is_directory(target), c.inside != nullptr);
                    if (!c.inside || *c.inside) {
                        EXPECT_TRUE(testsupport::ReadWholeFile(target.string() + inside) == Content(index));
                    } else {
                        EXPECT_TRUE(fs::is_directory(target) && fs::is_empty(target)) << "the empty folder";
                    }
                    break;
                }
            }
            ++index;
        }
        EXPECT_TRUE(testsupport::ReadWholeFile(TargetOnDisk(upload, std::string(kMerged) + "/only-at-the-source.bin")) ==
                    Content(99));
    }

    // The transfers window's list is saved and read back by a new window, as by the program's next run.
    void RestartTransfersWindow()
    {
        const fs::path layout = m_Dir.Path() / "layout.xml";
        transferstest::SaveLayout(*m_Transfers, layout);
        ASSERT_FALSE(this->HasFatalFailure());
        m_Transfers = std::make_unique<CFileTransferDialog>();
        m_Transfers->show();
        transferstest::LoadLayout(*m_Transfers, layout);
        ASSERT_TRUE(m_Transfers->WaitForLoader(30000));
    }

    // A folder over a file whose one entry (in a new folder inside it) fails: the file stays. The
    // transfers window's list is saved and read back by a new window, as by the program's next run;
    // the entry's source is readable again, and "Resume all" brings the entry, which now replaces
    // the file with the folder.
    void RunAgainAfterARestart(bool upload)
    {
        const std::string name = upload ? "upswap-again" : "swap-again";
        const std::string inside = name + "/inner/in.bin";
        const std::string old = "the file that the folder replaces";
        PutSource(upload, inside, Content(7), false);
        PutTarget(upload, name, old);
        OpenPanes(upload ? SourceFolder(upload) : TargetFolder(upload), upload ? TargetFolder(upload) : SourceFolder(upload));
        ASSERT_FALSE(this->HasFatalFailure());
        EXPECT_EQ(Start(upload, {W(name)}, {{W(name), L"1"}}), std::vector<std::wstring>{W(name)});
        if (upload)
            LoseSource(inside);
        RemoveAndRun({});
        ASSERT_FALSE(this->HasFatalFailure());
        const fs::path target = TargetOnDisk(upload, name);
        const std::wstring entryEnd = W("/" + SourceFolder(upload) + "/" + inside);
        const std::shared_ptr<CFileTransfer> failed = JobOf(entryEnd);
        ASSERT_TRUE(failed);
        EXPECT_FALSE(failed->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(failed->GetStatus());
        ASSERT_TRUE(testsupport::ReadWholeFile(target) == old) << "the old file went with the failed entry";

        RestartTransfersWindow();
        ASSERT_FALSE(this->HasFatalFailure());
        std::shared_ptr<CFileTransfer> entry;
        for (const auto& job : m_Transfers->GetTransfers()) {
            const std::wstring source = job->GetSourceEntry().cFileName;
            if (source.size() >= entryEnd.size() && source.compare(source.size() - entryEnd.size(), entryEnd.size(), entryEnd) == 0)
                entry = job;
        }
        ASSERT_TRUE(entry) << "the entry did not come back";
        // A folder that comes back still to do makes its own step again; Resume passes over a job
        // that runs, its entries too, so the user's Resume comes after.
        ASSERT_TRUE(kittest::WaitUntil(
            [&] {
                for (const auto& job : m_Transfers->GetTransfers())
                    if (job->IsRunning() || job->CanStart())
                        return false;
                return true;
            },
            60000));
        ASSERT_TRUE(testsupport::ReadWholeFile(target) == old);

        if (upload) {
            fs::remove(m_Dir.Path() / "up" / inside);
            m_Dir.WriteFile("up/" + inside, Content(7));
        } else {
            fs::permissions(ServerDisk() / "dl" / inside, fs::perms::owner_read | fs::perms::owner_write |
                                                              fs::perms::group_read | fs::perms::others_read);
        }
        m_Transfers->RunCommand(CFileTransferDialog::kResumeAll);
        ASSERT_TRUE(kittest::WaitUntil([&] { return entry->IsComplete() || (!entry->IsRunning() && !entry->CanStart() &&
                                                                             !entry->GetStatus().IsNotFailed()); },
                                       120000));
        EXPECT_TRUE(entry->IsComplete()) << jobtest::DescribeStatus(entry->GetStatus());
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_TRUE(testsupport::ReadWholeFile(target / "inner" / "in.bin") == Content(7));
    }

    // Folders whose listing fails, in one start, each with a file inside that also exists in the
    // target folder of its name where there is one: the folder's job fails with the listing's reason,
    // the progress window names it, nothing inside it is queued, and every file stays as it was on
    // both sides (a move keeps its sources; a moved folder whose own walk fails is not queued at all).
    //   - download: the server's folder cannot be listed (mode 000);
    //   - upload: the local folder is gone when the scan lists it; the server's folder that the
    //     upload merges into can be entered and written but not listed (mode 0300), and holds a
    //     file of the name the upload carries.
    void RunFailedListings(bool upload, bool move)
    {
        struct SRow {
            const char* what;
            std::string name;
            bool merged;   // the folder exists in the target folder, holding "a.bin"
        };
        const std::string tag = move ? "-moved" : "-copied";
        std::vector<SRow> rows;
        if (upload) {
            rows = {{"a local folder gone before its listing", "gone" + tag, false}};
            if (RefusesUnreadableListings())
                rows.push_back({"merged into a server folder that cannot be listed", "unlisted" + tag, true});
        } else {
            rows = {{"a server folder that cannot be listed", "refused" + tag, false},
                    {"a server folder that cannot be listed, merged into a local one", "refused-merged" + tag, true}};
        }
        const std::string newBytes = Content(1), oldBytes = testsupport::PatternBytes(1500, 77);
        if (upload)
            PutServerFolder(TargetFolder(upload));
        else
            fs::create_directories(m_Dir.Path() / TargetFolder(upload));
        std::vector<std::wstring> names;
        std::map<std::wstring, std::wstring> answers;
        for (const SRow& row : rows) {
            PutSource(upload, row.name + "/a.bin", newBytes, true);
            if (row.merged)
                PutTarget(upload, row.name + "/a.bin", oldBytes);
            names.push_back(W(row.name));
            answers[W(row.name)] = L"1";
        }
        OpenPanes(upload ? SourceFolder(upload) : TargetFolder(upload), upload ? TargetFolder(upload) : SourceFolder(upload));
        ASSERT_FALSE(this->HasFatalFailure());
        // Each folder turns unlistable when the scan queues it, right before the scan lists it. A move
        // walks the folders it moves whole before it queues anything: a server's folder is unlistable
        // from the start, a local one goes between the Cut and the Paste. Such a folder is not moved
        // at all (nothing of it is queued); a folder whose walk completed is queued, and the server's
        // folder it merges into turns unlistable then.
        const auto walkFails = [&](const SRow& row) { return move && (!upload || !row.merged); };
        if (move && !upload)
            for (const SRow& row : rows)
                fs::permissions(ServerDisk() / "dl" / row.name, fs::perms::none);
        const auto beforePaste = [&] {
            if (move && upload)
                for (const SRow& row : rows)
                    if (walkFails(row))
                        fs::rename(m_Dir.Path() / "up" / row.name, m_Dir.Path() / "up" / (row.name + ".away"));
        };
        m_Queue.OnItem = [&](const SQueued& item) {
            for (const SRow& row : rows) {
                if (walkFails(row))
                    continue;
                if (item.Source.size() < row.name.size() + 1 ||
                    item.Source.compare(item.Source.size() - row.name.size() - 1, std::wstring::npos, W("/" + row.name)) != 0)
                    continue;
                if (upload && !row.merged)
                    fs::rename(m_Dir.Path() / "up" / row.name, m_Dir.Path() / "up" / (row.name + ".away"));
                else if (upload)
                    fs::permissions(ServerDisk() / "ul" / row.name, fs::perms::owner_write | fs::perms::owner_exec);
                else
                    fs::permissions(ServerDisk() / "dl" / row.name, fs::perms::none);
            }
        };
        const auto restore = [&] {
            for (const SRow& row : rows)
                for (const fs::path& folder : {ServerDisk() / SourceFolder(upload) / row.name, ServerDisk() / TargetFolder(upload) / row.name})
                    if (fs::exists(folder))
                        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec);
        };
        const std::vector<std::wstring> asked = Start(upload, names, answers, move, nullptr, beforePaste);
        m_Queue.OnItem = nullptr;
        std::vector<std::wstring> merged;
        for (const SRow& row : rows)
            if (row.merged)
                merged.push_back(W(row.name));
        EXPECT_EQ(asked, merged) << "only the merged folder is asked about";
        // The progress window stays open and names each folder with its reason.
        std::wstring progress;
        kittest::WaitUntil(
            [&] {
                progress = m_Scan ? ProgressText(*m_Scan->m_ProgressDialog) : std::wstring();
                return std::all_of(rows.begin(), rows.end(),
                                   [&](const SRow& row) { return progress.find(W(row.name + "/")) != std::wstring::npos; });
            },
            30000);
        RemoveAndRun({});
        restore();
        ASSERT_FALSE(this->HasFatalFailure());

        for (const SRow& row : rows) {
            SCOPED_TRACE(row.what);
            const std::shared_ptr<CFileTransfer> folder = JobOf(W("/" + row.name));
            if (walkFails(row)) {
                EXPECT_FALSE(folder) << "a folder whose walk failed was queued as a move";
                EXPECT_NE(progress.find(W(row.name + "/: ")), std::wstring::npos) << plib::TString(progress).ToUtf8();
                EXPECT_NE(progress.find(L"; nothing of the folder is moved)"), std::wstring::npos)
                    << plib::TString(progress).ToUtf8();
            } else {
                ASSERT_TRUE(folder) << "the folder was not queued; queued: " << plib::TString(JoinQueued()).ToUtf8();
                EXPECT_FALSE(folder->IsComplete());
                EXPECT_FALSE(folder->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(folder->GetStatus());
            }
            EXPECT_NE(progress.find(W(row.name + "/")), std::wstring::npos) << "the progress window does not name it:\n"
                                                                              << plib::TString(progress).ToUtf8();
            EXPECT_FALSE(JobOf(W("/" + row.name + "/a.bin"))) << "an entry of a folder that was not listed was queued";
            const fs::path target = TargetOnDisk(upload, row.name + "/a.bin");
            if (row.merged) {
                EXPECT_TRUE(testsupport::ReadWholeFile(target) == oldBytes) << "the target's file was replaced unasked";
            } else {
                EXPECT_FALSE(fs::exists(target));
            }
            const fs::path source = upload ? m_Dir.Path() / "up" / (row.name + (row.merged ? "" : ".away")) / "a.bin"
                                           : ServerDisk() / "dl" / row.name / "a.bin";
            EXPECT_TRUE(testsupport::ReadWholeFile(source) == newBytes) << "the source went";
        }
    }

    // A downloaded folder whose listing failed when the transfer started (`outage`: the server
    // went away as the scan listed it and stayed away past the reconnection budget; else the
    // server refused the listing) fails, and nothing inside it is queued. Once it can be listed,
    // "Resume" on its row, or "Resume all", lists it again: the file the local folder lacks is
    // queued, the one it holds is asked about first (while the question is open the row reads
    // "Listing the folder's entries"), and both come whole; the row then reads "Complete". Before,
    // Resume sent nothing and said nothing, and the folder stayed failed.
    void RunResumeOfAFolderWhoseListingFailed(bool outage)
    {
        const struct {
            const char* what;
            int command;
            std::string name;
        } rows[] = {
            {"Resume on the folder's row", CFileTransferDialog::kResume, "again"},
            {"Resume all", CFileTransferDialog::kResumeAll, "again-all"},
        };
        const std::string newBytes = Content(1), otherBytes = Content(2), oldBytes = testsupport::PatternBytes(1500, 78);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            m_Queue.Clear();
            PutSource(false, row.name + "/f.bin", newBytes, true);
            PutSource(false, row.name + "/g.bin", otherBytes, true);
            m_Dir.WriteFile("down/" + row.name + "/g.bin", oldBytes);
            if (outage) {
                m_Relay = std::make_unique<testsupport::CTcpRelay>(ServerPort());
                ASSERT_NE(m_Relay->Port(), 0);
            }
            OpenPanes("down", "dl");
            ASSERT_FALSE(this->HasFatalFailure());
            const fs::path folderOnDisk = ServerDisk() / "dl" / row.name;
            if (outage) {
                auto* wrapper = dynamic_cast<Ftp::CClientEx*>(m_Remote->m_Client.get());
                ASSERT_NE(wrapper, nullptr);
                wrapper->SetReconnectBudget(2);
                wrapper->SetReconnectPause(200);
                m_Relay->CutAtClientText("CWD " + plib::TString(RemoteFolder("dl/" + row.name)).TrimRight(L"/").ToUtf8(),
                                         false, true);
            } else {
                fs::permissions(folderOnDisk, fs::perms::owner_write | fs::perms::owner_exec);
            }
            Start(false, {W(row.name)}, {{W(row.name), L"1"}});
            const std::shared_ptr<CFileTransfer> folder = JobOf(W("/" + row.name));
            ASSERT_TRUE(folder) << plib::TString(JoinQueued()).ToUtf8();
            EXPECT_TRUE(folder->HasLostEntries()) << jobtest::DescribeStatus(folder->GetStatus());
            EXPECT_FALSE(JobOf(W("/" + row.name + "/f.bin"))) << "an entry of a folder whose listing failed was queued";
            fs::permissions(folderOnDisk, fs::perms::owner_all);
            RemoveAndRun({});
            ASSERT_FALSE(this->HasFatalFailure());

            // As the main window links the window to the scan.
            std::vector<std::shared_ptr<CScanCollisionsThread>> listings;
            m_Transfers->SetFolderLister([&](const std::shared_ptr<CFileTransfer>& lacking) {
                listings.push_back(StartListingAgain(
                    m_Transfers.get(), lacking,
                    [&](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                        const plib::TString& target, bool replace) {
                        return m_Transfers->AddTransfers(parent, Record(), entry, target, false, {}, false, replace);
                    }));
            });
            const int status = m_Transfers->GetGrid()->FindColumnByHeaderText(L"Status");
            std::wstring rowWhileAsked = L"(not asked)";
            CQuestionAnswers answered([&](const SAsked& question) -> std::optional<std::wstring> {
                m_Transfers->RefreshTransfers();
                rowWhileAsked = transferstest::CellText(*m_Transfers, *folder, status).ToStdWString();
                return AskedName(question) == L"g.bin" ? std::optional<std::wstring>(L"1") : std::nullopt;
            });
            m_Transfers->RefreshTransfers();
            ASSERT_TRUE(m_Transfers->GetTransferRow(*folder));
            m_Transfers->GetGrid()->selectionModel()->clearSelection();
            if (row.command == CFileTransferDialog::kResume)
                m_Transfers->GetGrid()->selectionModel()->select(
                    m_Transfers->GetGrid()->GetModel()->IndexOf(m_Transfers->GetTransferRow(*folder), 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
            m_Transfers->RunCommand(row.command);
            ASSERT_EQ(listings.size(), 1u) << "Resume did not list the folder again";
            ASSERT_TRUE(listings.front());
            ASSERT_TRUE(WaitScanEnded(*listings.front()));
            std::vector<std::wstring> asked;
            for (const SAsked& question : answered.Asked())
                asked.push_back(AskedName(question));
            EXPECT_EQ(asked, std::vector<std::wstring>{L"g.bin"}) << "only the file the local folder holds is asked about";
            EXPECT_EQ(rowWhileAsked, L"Listing the folder's entries");
            RemoveAndRun({});
            ASSERT_FALSE(this->HasFatalFailure());
            EXPECT_FALSE(folder->HasLostEntries()) << jobtest::DescribeStatus(folder->GetStatus());
            EXPECT_TRUE(testsupport::ReadWholeFile(m_Dir.Path() / "down" / row.name / "f.bin") == newBytes);
            EXPECT_TRUE(testsupport::ReadWholeFile(m_Dir.Path() / "down" / row.name / "g.bin") == otherBytes);
            EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, folder, status, L"Complete"));
            m_Transfers->SetFolderLister(nullptr);
            listings.clear();
            m_Relay.reset();
        }
    }

    // Folders whose listing a reconnection ended, in one start, through a relay in front of the
    // server: right before the scan lists such a folder on the server's side (a download's source,
    // an upload's folder that it merges into), the relay holds the scan's session (the reply would
    // come only after the client has given up: a late FTP listing, a silent SFTP session) or cuts
    // it (the connection lost); at the top of the selection and one level down. The scan's
    // connection reconnects and asks for the listing again over the new session, which stands for
    // the folder: what the cut one left is never used, and the folder comes whole, asked about as
    // any folder (an upload's file in it meets the server's file and is answered "No": the server's
    // file stays). Before, each such folder failed with the loss, and nothing inside it was queued.
    void RunListingsEndedByAReconnection(bool upload, bool move)
    {
        struct SRow {
            const char* what;
            std::string name;   // the folder selected
            bool cut;           // the connection is cut, else held
            bool nested;        // the listing of "in" below it is the one that fails
            std::string Failing() const { return name + (nested ? "/in" : ""); }
        };
        const std::string tag = move ? "-moved" : "-copied";
        const std::vector<SRow> rows{
            {"held at the top", "held" + tag, false, false},
            {"cut at the top", "cut" + tag, true, false},
            {"held one level down", "held-outer" + tag, false, true},
            {"cut one level down", "cut-outer" + tag, true, true},
        };
        const std::string newBytes = Content(2), oldBytes = testsupport::PatternBytes(1500, 78);
        if (upload)
            PutServerFolder(TargetFolder(upload));
        else
            fs::create_directories(m_Dir.Path() / TargetFolder(upload));
        std::vector<std::wstring> names, expectedQuestions;
        std::map<std::wstring, std::wstring> answers{{L"in", L"1"}, {L"a.bin", L"2"}};
        for (const SRow& row : rows) {
            PutSource(upload, row.Failing() + "/a.bin", newBytes, true);
            if (upload) {
                // The server's folders that the upload merges into, each holding the file it carries.
                PutTarget(upload, row.Failing() + "/a.bin", oldBytes);
                expectedQuestions.push_back(W(row.name));
                if (row.nested)
                    expectedQuestions.push_back(L"in");
                expectedQuestions.push_back(L"a.bin");
            }
            names.push_back(W(row.name));
            answers[W(row.name)] = L"1";
        }
        m_Relay = std::make_unique<testsupport::CTcpRelay>(ServerPort());
        ASSERT_NE(m_Relay->Port(), 0);
        OpenPanes(upload ? SourceFolder(upload) : TargetFolder(upload), upload ? TargetFolder(upload) : SourceFolder(upload));
        ASSERT_FALSE(this->HasFatalFailure());
        int held = 0;
        m_Queue.OnItem = [&](const SQueued& item) {
            for (const SRow& row : rows) {
                const std::wstring end = W("/" + row.Failing());
                if (item.Source.size() < end.size() || item.Source.compare(item.Source.size() - end.size(), end.size(), end) != 0)
                    continue;
                if (row.cut) {
                    m_Relay->CutOpenConnections();
                } else {
                    m_Relay->HoldOpenConnections();
                    ++held;
                }
            }
        };
        std::vector<std::wstring> asked = Start(upload, names, answers, move);
        m_Queue.OnItem = nullptr;
        // The client gave up on every held reply (it closed the session): the lateness was the
        // client's own time-out.
        EXPECT_TRUE(kittest::WaitUntil([&] { return m_Relay->GivenUp() == held; }, 30000))
            << m_Relay->GivenUp() << " of " << held << " held sessions closed";
        std::sort(asked.begin(), asked.end());
        std::sort(expectedQuestions.begin(), expectedQuestions.end());
        EXPECT_EQ(asked, expectedQuestions) << "the folders listed again are asked about as any";
        RemoveAndRun({});
        ASSERT_FALSE(this->HasFatalFailure());

        const int status = m_Transfers->GetGrid()->FindColumnByHeaderText(L"Status");
        for (const SRow& row : rows) {
            SCOPED_TRACE(row.what);
            const std::shared_ptr<CFileTransfer> folder = JobOf(W("/" + row.Failing()));
            ASSERT_TRUE(folder) << "the folder was not queued; queued: " << plib::TString(JoinQueued()).ToUtf8();
            EXPECT_FALSE(folder->HasLostEntries()) << jobtest::DescribeStatus(folder->GetStatus());
            EXPECT_TRUE(folder->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(folder->GetStatus());
            // A download's file comes; an upload's met the server's file and was answered "No".
            EXPECT_EQ(JobOf(W("/" + row.Failing() + "/a.bin")) != nullptr, !upload) << plib::TString(JoinQueued()).ToUtf8();
            const std::shared_ptr<CFileTransfer> top = JobOf(W("/" + row.name));
            ASSERT_TRUE(top);
            const fs::path target = TargetOnDisk(upload, row.Failing() + "/a.bin");
            if (upload) {
                EXPECT_TRUE(testsupport::ReadWholeFile(target) == oldBytes) << "the server's file was replaced unasked";
            } else {
                EXPECT_TRUE(testsupport::ReadWholeFile(target) == newBytes) << "the folder's file did not come whole";
                // The folder's row reads what its entries did once the window has summed them.
                std::string cell;
                EXPECT_TRUE(kittest::WaitUntil(
                    [&] {
                        m_Transfers->RefreshTransfers();
                        cell = transferstest::CellText(*m_Transfers, *top, status).ToUtf8();
                        return cell == "Complete";
                    },
                    30000))
                    << cell;
            }
            const fs::path source = upload ? m_Dir.Path() / "up" / row.Failing() / "a.bin" : ServerDisk() / "dl" / row.Failing() / "a.bin";
            // A move deletes a source only once its copy is proven; an upload answered "No" keeps it.
            EXPECT_EQ(fs::exists(source), upload || !move) << "the source of a move went unproven, or a copy's went";
        }
        m_Relay.reset();
    }

    // An upload into the folder that the server pane shows, whose listing there failed (the
    // folder could not be read then and can now): the scan lists the folder itself and asks about
    // the file it holds, never taking the failed listing for the folder's content.
    void RunIntoAFolderWhoseShownListingFailed()
    {
        const std::string oldBytes = testsupport::PatternBytes(2000, 79);
        m_Dir.WriteFile("up/a.bin", Content(4));
        PutTarget(true, "a.bin", oldBytes);
        const fs::path shown = ServerDisk() / TargetFolder(true);
        fs::permissions(shown, fs::perms::none);
        OpenPanes(SourceFolder(true), TargetFolder(true));
        fs::permissions(shown, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        ASSERT_FALSE(this->HasFatalFailure());
        ASSERT_FALSE(IsErrorCodeSuccess(m_Remote->m_LastListResult)) << "the pane listed a folder it could not read";
        ASSERT_EQ(m_Remote->m_CurrentPath.ToStdWString(), RemoteFolder(TargetFolder(true)));
        const std::vector<std::wstring> asked = Start(true, {L"a.bin"}, {{L"a.bin", L"2"}});
        EXPECT_EQ(asked, std::vector<std::wstring>{L"a.bin"});
        RemoveAndRun({});
        ASSERT_FALSE(this->HasFatalFailure());
        EXPECT_TRUE(testsupport::ReadWholeFile(shown / "a.bin") == oldBytes) << "the server's file was replaced unasked";
    }

    // Kept answers and pairs of different kinds, in one start: the merge question of a folder that
    // exists on both sides is answered "Yes" for all folders, a file's question "Yes" for all files;
    // inside the merged folder the later folders that meet a file of their name, and a file that
    // meets a folder, are each asked about (a folder in a file's place as the replacement it is),
    // while a file that meets a file takes the kept answer.
    void RunKeptAnswersWithOtherKinds(bool upload)
    {
        const std::string top = "kept-merged";
        const std::string oldBytes = "the user's file";   // 15 bytes
        const std::string newBytes = Content(3);
        // The source side.
        PutSource(upload, "kept-file.bin", newBytes, true);
        PutSource(upload, top + "/folder-declined/in.bin", newBytes, true);
        PutSource(upload, top + "/folder-accepted/in.bin", newBytes, true);
        PutSource(upload, top + "/file-on-folder.bin", newBytes, true);
        PutSource(upload, top + "/file-on-file.bin", newBytes, true);
        // The target side.
        PutTarget(upload, "kept-file.bin", oldBytes);
        PutTarget(upload, top + "/folder-declined", oldBytes);
        PutTarget(upload, top + "/folder-accepted", oldBytes);
        PutTarget(upload, top + "/file-on-folder.bin/keep.txt", oldBytes);
        PutTarget(upload, top + "/file-on-file.bin", oldBytes);
        OpenPanes(upload ? SourceFolder(upload) : TargetFolder(upload), upload ? TargetFolder(upload) : SourceFolder(upload));
        ASSERT_FALSE(this->HasFatalFailure());
        std::vector<SAsked> questions;
        std::vector<std::wstring> asked = Start(upload, {W(top), L"kept-file.bin"},
                                                {{W(top), L"1,all"},
                                                 {L"kept-file.bin", L"1,all"},
                                                 {L"folder-declined", L"2,all"},
                                                 {L"folder-accepted", L"1"},
                                                 {L"file-on-folder.bin", L"2,all"}},
                                                false, &questions);
        std::vector<std::wstring> expected{L"file-on-folder.bin", L"folder-accepted", L"folder-declined", W(top),
                                           L"kept-file.bin"};
        std::sort(asked.begin(), asked.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(asked, expected);
        for (const SAsked& question : questions) {
            if (AskedName(question).rfind(L"folder-", 0) == 0) {
                EXPECT_NE(question.Message.find(L"put this folder in its place"), std::wstring::npos)
                    << plib::TString(question.Message).ToUtf8();
            }
        }
        RemoveAndRun({});
        ASSERT_FALSE(this->HasFatalFailure());
        const fs::path merged = TargetOnDisk(upload, top);
        EXPECT_TRUE(fs::is_regular_file(merged / "folder-declined")) << "a folder took a file's place unasked";
        EXPECT_TRUE(testsupport::ReadWholeFile(merged / "folder-declined") == oldBytes);
        EXPECT_TRUE(testsupport::ReadWholeFile(merged / "folder-accepted" / "in.bin") == newBytes);
        EXPECT_TRUE(testsupport::ReadWholeFile(merged / "file-on-folder.bin" / "keep.txt") == oldBytes);
        EXPECT_TRUE(testsupport::ReadWholeFile(merged / "file-on-file.bin") == newBytes) << "the kept answer for files";
        EXPECT_TRUE(testsupport::ReadWholeFile(TargetOnDisk(upload, "kept-file.bin")) == newBytes);
    }

    // A file against a folder of its name is asked about as the replacement it is, each time, and
    // never as a merge: "Confirm folder replacement" names the folder (a local one with what it
    // holds) and its answer stands for nothing else, "all" or not. A download answered "Yes" puts
    // the file in the folder's place; "No" keeps the folder as it was. An upload does not replace a
    // server folder, and its question ("Folder on the server") says so.
    void RunFileAgainstFolder(bool upload)
    {
        const std::string oldBytes = "the user's file";
        const std::string newBytes = Content(4);
        PutSource(upload, "on-folder-no.bin", newBytes, true);
        PutSource(upload, "on-folder-yes.bin", newBytes, true);
        PutTarget(upload, "on-folder-no.bin/keep.txt", oldBytes);
        PutTarget(upload, "on-folder-yes.bin/inside/keep.txt", oldBytes);
        OpenPanes(upload ? SourceFolder(upload) : TargetFolder(upload), upload ? TargetFolder(upload) : SourceFolder(upload));
        ASSERT_FALSE(this->HasFatalFailure());
        std::vector<SAsked> questions;
        const std::vector<std::wstring> asked =
            Start(upload, {L"on-folder-no.bin", L"on-folder-yes.bin"},
                  {{L"on-folder-no.bin", L"2,all"}, {L"on-folder-yes.bin", L"1"}}, false, &questions);
        EXPECT_EQ(asked, (std::vector<std::wstring>{L"on-folder-no.bin", L"on-folder-yes.bin"}));
        for (const SAsked& question : questions) {
            // An upload's question says what its "Yes" does: the server's folder stays and the
            // file's row fails; it never offers to delete the folder.
            EXPECT_EQ(question.Title, upload ? L"Folder on the server" : L"Confirm folder replacement");
            for (const wchar_t* said : {L"delete the folder with everything in it", L"put this file in its place"})
                EXPECT_EQ(question.Message.find(said) != std::wstring::npos, !upload)
                    << plib::TString(question.Message).ToUtf8();
            for (const wchar_t* said : {L"on the server\r\n", L"An upload does not replace a server folder",
                                        L"Yes leaves the folder as it is and the file's transfer fails"})
                EXPECT_EQ(question.Message.find(said) != std::wstring::npos, upload)
                    << plib::TString(question.Message).ToUtf8();
            if (!upload) {
                EXPECT_NE(question.Message.find(L"Files: 1, folders: "), std::wstring::npos)
                    << plib::TString(question.Message).ToUtf8();
            }
        }
        RemoveAndRun({});
        ASSERT_FALSE(this->HasFatalFailure());
        EXPECT_TRUE(testsupport::ReadWholeFile(TargetOnDisk(upload, "on-folder-no.bin/keep.txt")) == oldBytes);
        if (upload) {
            // An upload does not replace a server folder: its row says so in the client's words, the
            // same over every protocol, and the folder keeps everything in it.
            std::shared_ptr<CFileTransfer> job;
            for (const auto& shown : m_Transfers->GetTransfers())
                if (GetFileNameFromPath(plib::TString(shown->GetSourceEntry().cFileName)) == L"on-folder-yes.bin")
                    job = shown;
            ASSERT_TRUE(job);
            const int status = m_Transfers->GetGrid()->FindColumnByHeaderText(L"Status");
            EXPECT_TRUE(transferstest::WaitForCellText(
                *m_Transfers, job, status,
                plib::TString(L"Error: The server holds a folder at " + ServerPath() +
                              L"ul/on-folder-yes.bin, which an upload does not replace: remove the folder on the server first")));
            // "Yes" leaves the folder as it is: the job looked at the name and sent no delete of it
            // (a server whose delete takes an empty folder would lose it).
            const std::string folder = plib::TString(ServerPath() + L"ul/on-folder-yes.bin").ToUtf8();
            EXPECT_FALSE(m_JobLog->Find(plib::TString(ServerPath() + L"ul/").ToUtf8()).empty())
                << "the upload's connection log is read\n" << m_JobLog->Dump();
            for (const std::string& sent : {"DELE " + folder, "Deleting file " + folder})
                EXPECT_EQ(m_JobLog->Find(sent), std::vector<std::string>{}) << m_JobLog->Dump();
            EXPECT_TRUE(testsupport::ReadWholeFile(TargetOnDisk(upload, "on-folder-yes.bin/inside/keep.txt")) == oldBytes);
        } else {
            EXPECT_TRUE(fs::is_regular_file(TargetOnDisk(upload, "on-folder-yes.bin")));
            EXPECT_TRUE(testsupport::ReadWholeFile(TargetOnDisk(upload, "on-folder-yes.bin")) == newBytes);
            EXPECT_EQ(DiskFolderNames(TargetOnDisk(upload, "")),
                      (std::vector<std::wstring>{L"on-folder-no.bin", L"on-folder-yes.bin"}));
        }
    }

    // The job shown in the transfers window whose source path ends in `sourceEnd` (after a restart
    // the window's jobs are not those the panes queued).
    std::shared_ptr<CFileTransfer> ShownJobOf(const std::wstring& sourceEnd)
    {
        for (const auto& job : m_Transfers->GetTransfers()) {
            const std::wstring source = job->GetSourceEntry().cFileName;
            if (source.size() >= sourceEnd.size() && source.compare(source.size() - sourceEnd.size(), sourceEnd.size(), sourceEnd) == 0)
                return job;
        }
        return nullptr;
    }

    // "Yes" stands for the file or folder that the question showed, and for nothing else put at its
    // name before the replacement comes: a server folder answered "Yes" over a local file whose
    // place a newer file of the user's took, and a server file answered "Yes" over a local folder
    // for which the user made a new one with a file of its own. The rows wait in the queue while the
    // user does so (and, `restart`, the client is closed then: the saved list, read back, still
    // knows what the answers were given for). The new file and the new folder are kept as they are,
    // and each row says why in the owner's words. A file that the question showed and that is still
    // there is replaced in the same start.
    void RunReplacementsOfWhatTheQuestionShowed()
    {
        for (const bool restart : {false, true}) {
            SCOPED_TRACE(restart ? "the client closed meanwhile" : "while the rows wait");
            RunReplacementsOfWhatTheQuestionShowed(restart);
            m_Transfers.reset();
            m_Remote.reset();
            m_Local.reset();
            m_Queue.Clear();
        }
    }
    void RunReplacementsOfWhatTheQuestionShowed(bool restart)
    {
        const std::string suffix = restart ? "-restart" : "";
        const std::string overFile = "swap-newer" + suffix, overFolder = "onto-new-folder" + suffix + ".bin",
                          stillThere = "onto-kept" + suffix + ".bin";
        const std::string shown = "what the question showed", newer = "the user's newer file, saved meanwhile";
        PutSource(false, overFile + "/in.bin", Content(1), true);
        PutSource(false, overFolder, Content(2), true);
        PutSource(false, stillThere, Content(3), true);
        PutTarget(false, overFile, shown);
        PutTarget(false, overFolder + "/keep.txt", shown);
        PutTarget(false, stillThere, shown);
        OpenPanes(TargetFolder(false), SourceFolder(false));
        ASSERT_FALSE(this->HasFatalFailure());
        const std::vector<std::wstring> names{W(overFile), W(overFolder), W(stillThere)};
        std::vector<std::wstring> asked = Start(false, names, {{W(overFile), L"1"}, {W(overFolder), L"1"}, {W(stillThere), L"1"}});
        std::sort(asked.begin(), asked.end());
        std::vector<std::wstring> expected = names;
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(asked, expected);
        const fs::path layout = m_Dir.Path() / ("layout" + suffix + ".xml");
        if (restart) {
            transferstest::SaveLayout(*m_Transfers, layout);
            ASSERT_FALSE(this->HasFatalFailure());
            m_Transfers.reset();
        }
        // The user saves a newer file over the first name (a new file renamed over it), and puts a
        // new folder in place of the second (made before the old one is deleted).
        const fs::path file = TargetOnDisk(false, overFile), folder = TargetOnDisk(false, overFolder);
        m_Dir.WriteFile("down/" + overFile + ".saving", newer);
        fs::rename(m_Dir.Path() / "down" / (overFile + ".saving"), file);
        fs::rename(folder, m_Dir.Path() / "down" / "old-folder");
        m_Dir.WriteFile("down/" + overFolder + "/new.txt", newer);
        fs::remove_all(m_Dir.Path() / "down" / "old-folder");
        if (restart) {
            m_Transfers = std::make_unique<CFileTransferDialog>();
            m_Transfers->show();
            transferstest::LoadLayout(*m_Transfers, layout);
            ASSERT_TRUE(m_Transfers->WaitForLoader(30000));
        }
        RemoveAndRun({});
        ASSERT_FALSE(this->HasFatalFailure());

        const int status = m_Transfers->GetGrid()->FindColumnByHeaderText(L"Status");
        const std::shared_ptr<CFileTransfer> entry = ShownJobOf(W("/dl/" + overFile + "/in.bin"));
        const std::shared_ptr<CFileTransfer> onFolder = ShownJobOf(W("/dl/" + overFolder));
        const std::shared_ptr<CFileTransfer> kept = ShownJobOf(W("/dl/" + stillThere));
        ASSERT_TRUE(entry && onFolder && kept);
        EXPECT_TRUE(transferstest::WaitForCellText(
            *m_Transfers, entry, status,
            plib::TString(L"Error: Another file stands at " + W(file.string()) +
                          L": it is not the one this transfer was to replace, and it is kept")));
        EXPECT_TRUE(transferstest::WaitForCellText(
            *m_Transfers, onFolder, status,
            plib::TString(L"Error: Another folder stands at " + W(folder.string()) +
                          L": it is not the one this transfer was to replace, and it is kept")));
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_TRUE(testsupport::ReadWholeFile(file) == newer) << "the user's newer file was replaced";
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(testsupport::ReadWholeFile(folder / "new.txt") == newer) << "the user's new folder was replaced";
        EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, kept, status, L"Complete"));
        EXPECT_TRUE(testsupport::ReadWholeFile(TargetOnDisk(false, stillThere)) == Content(3));
    }

    // Two rows of one local name (the same server file queued twice): the first downloads it, the
    // second finds that download at its name, keeps it and says that it is the other row's. Its
    // Resume asks the overwrite question about that file: "No" keeps it (the row fails again, as
    // before); then "Yes" replaces it with the server's file as it is now, and "Resume transfer"
    // continues it (the server's file unchanged: it is whole already).
    void RunTwoRowsOfOneLocalName()
    {
        const struct {
            const char* name;
            const wchar_t* answer;   // after "No"
            bool serverChanges;
        } cases[] = {
            {"twice-yes.bin", L"1", true},
            {"twice-resume.bin", L"1043", false},
        };
        std::vector<std::wstring> names;
        int index = 5;
        for (const auto& c : cases) {
            PutSource(false, c.name, Content(index++), true);
            names.push_back(W(c.name));
        }
        fs::create_directories(TargetOnDisk(false, ""));
        OpenPanes(TargetFolder(false), SourceFolder(false));
        ASSERT_FALSE(this->HasFatalFailure());
        EXPECT_TRUE(Start(false, names, {}).empty());
        EXPECT_TRUE(Start(false, names, {}).empty()) << "the first rows' files were not there yet";
        ASSERT_EQ(m_Transfers->GetTransfers().size(), 2 * std::size(cases));
        RemoveAndRun({});
        ASSERT_FALSE(this->HasFatalFailure());
        const int status = m_Transfers->GetGrid()->FindColumnByHeaderText(L"Status");
        index = 5;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string before = Content(index), now = c.serverChanges ? Content(index + 10) : before;
            ++index;
            const fs::path target = TargetOnDisk(false, c.name);
            std::string states;
            std::shared_ptr<CFileTransfer> second;
            for (const auto& job : m_Transfers->GetTransfers()) {
                if (GetFileNameFromPath(plib::TString(job->GetSourceEntry().cFileName)) != plib::TString(W(c.name)))
                    continue;
                states += jobtest::DescribeStatus(job->GetStatus()) + "\n";
                if (!job->IsComplete())
                    second = job;
            }
            ASSERT_TRUE(testsupport::ReadWholeFile(target) == before) << states;
            ASSERT_TRUE(second) << "both rows completed";
            const plib::TString otherRows(L"Error: The file at " + W(target.string()) +
                                          L" is the download of another transfer in the list: it is kept, and Resume "
                                          L"asks whether to replace it");
            EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, second, status, otherRows));

            // The user resumes the second row.
            if (c.serverChanges)
                PutSource(false, c.name, now, true);
            for (const wchar_t* answer : {L"2", c.answer}) {
                SCOPED_TRACE(plib::TString(answer).ToUtf8());
                CQuestionAnswers answered([&](const SAsked&) { return std::optional<std::wstring>(answer); });
                m_Transfers->RefreshTransfers();
                ASSERT_TRUE(m_Transfers->GetTransferRow(*second));
                m_Transfers->GetGrid()->selectionModel()->clearSelection();
                m_Transfers->GetGrid()->selectionModel()->select(
                    m_Transfers->GetGrid()->GetModel()->IndexOf(m_Transfers->GetTransferRow(*second), 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
                m_Transfers->RunCommand(CFileTransferDialog::kResume);
                std::vector<std::wstring> asked;
                for (const SAsked& question : answered.Asked())
                    asked.push_back(AskedName(question));
                EXPECT_EQ(asked, std::vector<std::wstring>{W(c.name)}) << "Resume did not ask about the other row's file";
                if (std::wstring(answer) == L"2") {
                    EXPECT_FALSE(second->IsRunning() || second->CanStart()) << "a row answered No was resumed";
                    EXPECT_TRUE(transferstest::WaitForCellText(*m_Transfers, second, status, otherRows));
                    EXPECT_TRUE(testsupport::ReadWholeFile(target) == before);
                } else {
                    EXPECT_TRUE(kittest::WaitUntil([&] { return second->IsComplete(); }, 60000))
                        << jobtest::DescribeStatus(second->GetStatus());
                    EXPECT_TRUE(testsupport::ReadWholeFile(target) == now);
                }
            }
        }
    }

    // `run` for downloads and uploads (and copies and moves where `moves`), each with panes and a
    // transfers window of its own.
    void ForEachStart(bool moves, const std::function<void(bool upload, bool move)>& run)
    {
        for (const bool upload : {false, true})
            for (const bool move : {false, true}) {
                if (move && !moves)
                    continue;
                SCOPED_TRACE(std::string(upload ? "upload" : "download") + (move ? ", move" : ", copy"));
                run(upload, move);
                m_Transfers.reset();
                m_Remote.reset();
                m_Local.reset();
            }
    }

    // `run` for copies and moves in one direction, each with panes and a transfers window of its own.
    void ForEachDirection(bool upload, const std::function<void(bool move)>& run)
    {
        ForEachStart(true, [&](bool up, bool move) {
            if (up == upload)
                run(move);
        });
    }

    // Uploads answered "Resume transfer" onto a server file of their name, in one start: a file that
    // holds the upload's first bytes is continued; one that the upload's own check (XCRC over FTP,
    // the compared bytes over SFTP) shows to hold other bytes is asked about again, saying so, and
    // "Overwrite" replaces it while "Skip" keeps it and sends nothing; one that takes other bytes only
    // after the question, when nobody is there to ask, is kept and its row fails saying so.
    void RunResumeOntoOtherBytes()
    {
        enum class EServerFile { kStart, kOther, kOtherOnceAsked };
        enum class EOutcome { kContinued, kReplaced, kSkipped, kFailedAndKept };
        struct SRow {
            const char* what;
            const char* name;
            EServerFile server;
            const wchar_t* again;   // the answer when asked again; null: not asked again
            EOutcome outcome;
        };
        const SRow rows[] = {
            {"its own first bytes", "start.bin", EServerFile::kStart, nullptr, EOutcome::kContinued},
            {"other bytes, Overwrite", "other-overwrite.bin", EServerFile::kOther, L"1", EOutcome::kReplaced},
            {"other bytes, Skip", "other-skip.bin", EServerFile::kOther, L"2", EOutcome::kSkipped},
            {"other bytes once asked", "other-later.bin", EServerFile::kOtherOnceAsked, nullptr, EOutcome::kFailedAndKept},
        };
        // The server's part is as long as the upload's start, so that "Resume transfer" is offered.
        const auto start = [](int index) { return Content(index).substr(0, 20000); };
        const auto other = [](int index) { return testsupport::PatternBytes(20000, 300 + index); };
        std::vector<std::wstring> names;
        std::map<std::wstring, std::wstring> answers;
        int index = 0;
        for (const SRow& row : rows) {
            PutSource(true, row.name, Content(index), true);
            PutTarget(true, row.name, row.server == EServerFile::kOther ? other(index) : start(index));
            names.push_back(W(row.name));
            answers[W(row.name)] = L"1043";
            if (row.again)
                answers[L"again " + W(row.name)] = row.again;
            ++index;
        }
        OpenPanes(SourceFolder(true), TargetFolder(true));
        ASSERT_FALSE(this->HasFatalFailure());
        std::vector<SAsked> questions;
        Start(true, names, answers, false, &questions);
        ASSERT_FALSE(this->HasFatalFailure());
        // The server's file changes while the row waits: its job meets other bytes.
        index = 0;
        for (const SRow& row : rows) {
            if (row.server == EServerFile::kOtherOnceAsked)
                PutTarget(true, row.name, other(index));
            ++index;
        }
        RemoveAndRun({});
        ASSERT_FALSE(this->HasFatalFailure());

        index = 0;
        for (const SRow& row : rows) {
            SCOPED_TRACE(row.what);
            const fs::path target = TargetOnDisk(true, row.name);
            std::vector<SAsked> again;
            for (const SAsked& question : questions)
                if (IsAskedAgain(question) && AskedName(question) == W(row.name))
                    again.push_back(question);
            EXPECT_EQ(again.size(), row.again ? 1u : 0u) << "asked again";
            for (const SAsked& question : again) {
                EXPECT_EQ(question.Title, L"Confirm file overwrite");
                EXPECT_NE(question.Message.find(L"so the upload cannot resume it"), std::wstring::npos) << question.Message;
            }
            const std::shared_ptr<CFileTransfer> job = JobOf(W("/" + SourceFolder(true) + "/" + row.name));
            switch (row.outcome) {
            case EOutcome::kContinued:
            case EOutcome::kReplaced:
                ASSERT_TRUE(job) << "not queued";
                EXPECT_TRUE(job->IsComplete()) << jobtest::DescribeStatus(job->GetStatus());
                EXPECT_TRUE(testsupport::ReadWholeFile(target) == Content(index)) << "the server's file is not the upload";
                break;
            case EOutcome::kSkipped:
                EXPECT_FALSE(job) << "queued after Skip";
                EXPECT_TRUE(testsupport::ReadWholeFile(target) == other(index)) << "the server's file lost its bytes";
                break;
            case EOutcome::kFailedAndKept:
                ASSERT_TRUE(job) << "not queued";
                EXPECT_FALSE(job->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(job->GetStatus());
                EXPECT_NE(job->GetStatus().GetText(true).ToStdWString().find(L"does not begin with this file's bytes, and it is kept"),
                          std::wstring::npos)
                    << jobtest::DescribeStatus(job->GetStatus());
                EXPECT_TRUE(testsupport::ReadWholeFile(target) == other(index)) << "the server's file lost its bytes";
                break;
            }
            ++index;
        }
    }

    // An upload answered "Resume transfer" onto its own first bytes, saved paused with the transfer
    // list and read back by a new window, as by the program's next run; meanwhile the server's file
    // took other bytes. "Resume all" asks nobody: the row fails saying so and the server's file is
    // kept as it is.
    void RunResumeOntoOtherBytesAfterARestart()
    {
        const std::string name = "restarted.bin";
        const std::string other = testsupport::PatternBytes(20000, 400);
        PutSource(true, name, Content(5), true);
        PutTarget(true, name, Content(5).substr(0, 20000));
        OpenPanes(SourceFolder(true), TargetFolder(true));
        ASSERT_FALSE(this->HasFatalFailure());
        EXPECT_EQ(Start(true, {W(name)}, {{W(name), L"1043"}}), std::vector<std::wstring>{W(name)});
        ASSERT_FALSE(this->HasFatalFailure());
        m_Transfers->RunCommand(CFileTransferDialog::kPauseAll);
        RestartTransfersWindow();
        ASSERT_FALSE(this->HasFatalFailure());
        const std::vector<std::shared_ptr<CFileTransfer>> restored = m_Transfers->GetTransfers();
        ASSERT_EQ(restored.size(), 1u);
        const std::shared_ptr<CFileTransfer> job = restored.front();
        PutTarget(true, name, other);
        WriteTransferOptions(TransferOptions{});
        m_Transfers->RunCommand(CFileTransferDialog::kResumeAll);
        ASSERT_TRUE(kittest::WaitUntil(
            [&] { return job->IsComplete() || (!job->IsRunning() && !job->CanStart() && !job->GetStatus().IsNotFailed()); },
            120000))
            << jobtest::DescribeStatus(job->GetStatus());
        EXPECT_FALSE(job->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(job->GetStatus());
        EXPECT_NE(job->GetStatus().GetText(true).ToStdWString().find(L"does not begin with this file's bytes, and it is kept"),
                  std::wstring::npos)
            << jobtest::DescribeStatus(job->GetStatus());
        EXPECT_TRUE(testsupport::ReadWholeFile(TargetOnDisk(true, name)) == other) << "the server's file lost its bytes";
    }

    testsupport::CTempDir m_Dir{"corvane-scan-replace"};
    std::shared_ptr<CScanCollisionsThread> m_Scan;
    // The connection logs of the jobs' clients (the derived fixture's factory writes them here).
    std::shared_ptr<jobtest::CJobClientsLog> m_JobLog = std::make_shared<jobtest::CJobClientsLog>();
    FileBrowserPtr m_Local;
    FileBrowserPtr m_Remote;
    CQueueRecorder m_Queue;
    std::unique_ptr<CFileTransferDialog> m_Transfers;
    bool m_Upload = false;
    std::unique_ptr<testsupport::CTcpRelay> m_Relay;
};

class ReplaceOnProftpd : public ReplaceThroughThePanes<testsupport::CProftpdFixture> {
protected:
    CRegisteredFtpServer Record() const override { return testsupport::PassiveProftpdRecord(Server()); }
    fs::path ServerDisk() const override { return Server().RootDir(); }
    std::wstring ServerPath() const override { return L"/"; }
    int ServerPort() const override { return Server().FtpPort(); }
    void PutServerFolder(const std::string& relative) override { Server().PutFolder(relative); }
    bool RefusesUnreadableListings() const override { return false; }

    jobtest::CFactoryScope m_JobClients{jobtest::CJobClientsLog::Factory(m_JobLog, &Ftp::CreateClientForServer)};
};

class ReplaceOnSshd : public ReplaceThroughThePanes<testsupport::CSshdFixture> {
protected:
    void SetUp() override
    {
        ReplaceThroughThePanes::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        testsupport::WriteKnownHosts(Server(), m_KnownHosts);
    }
    CRegisteredFtpServer Record() const override { return testsupport::SshdRecord(Server()); }
    fs::path ServerDisk() const override { return Server().HomeDir(); }
    std::wstring ServerPath() const override { return W(Server().HomeDir().string() + "/"); }
    std::string KnownHosts() const override { return m_KnownHosts; }
    void PutServerFolder(const std::string& relative) override { Server().PutFolder(relative); }
    int ServerPort() const override { return Server().Port(); }
    void TrustRelay(int port) override { testsupport::WriteKnownHostKeys(Server().HostKeys(), m_KnownHosts, port, true); }

    std::string m_KnownHosts = (m_Dir.Path() / "known_hosts").string();
    jobtest::CFactoryScope m_JobClients{jobtest::CJobClientsLog::Factory(m_JobLog, [this](const CRegisteredFtpServer& server) {
        return testsupport::CreateClientWithKnownHosts(server, m_KnownHosts);
    })};
};

TEST_F(ReplaceOnProftpd, ADownloadedFileAnsweredYesOrResumeStaysUntilTheServerSendsItsReplacement)
{
    RunTable(false, kDownloadCases);
}

TEST_F(ReplaceOnProftpd, AnUploadAnsweredYesLeavesTheServersFileUntilItsJobRuns)
{
    RunTable(true, kUploadCases);
}

TEST_F(ReplaceOnProftpd, AFolderOverAFileWhoseEntryFailedReplacesItWhenTheEntryArrivesAfterARestart)
{
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        RunAgainAfterARestart(upload);
        m_Transfers.reset();
        m_Remote.reset();
        m_Local.reset();
    }
}

TEST_F(ReplaceOnProftpd, AFolderWhoseListingFailsFailsWithItsReasonAndNothingInsideIsCopiedOrReplaced)
{
    ForEachStart(true, [this](bool upload, bool move) { RunFailedListings(upload, move); });
}

TEST_F(ReplaceOnProftpd, AKeptAnswerNeverStandsForAFolderAgainstAFileOrAFileAgainstAFolder)
{
    ForEachStart(false, [this](bool upload, bool) { RunKeptAnswersWithOtherKinds(upload); });
}

TEST_F(ReplaceOnProftpd, AFileAgainstAFolderIsAskedAsItsReplacementEachTime)
{
    ForEachStart(false, [this](bool upload, bool) { RunFileAgainstFolder(upload); });
}

TEST_F(ReplaceOnProftpd, AYesStandsOnlyForTheFileOrFolderTheQuestionShowed)
{
    RunReplacementsOfWhatTheQuestionShowed();
}

TEST_F(ReplaceOnProftpd, TheSecondRowOfOneLocalNameKeepsTheFirstRowsDownloadAndItsResumeAsks)
{
    RunTwoRowsOfOneLocalName();
}

TEST_F(ReplaceOnProftpd, ADownloadedFolderWhoseListingAReconnectionEndedIsListedAgainAndComesWhole)
{
    ForEachDirection(false, [this](bool move) { RunListingsEndedByAReconnection(false, move); });
}

TEST_F(ReplaceOnProftpd, AnUploadIntoAFolderWhoseListingAReconnectionEndedIsListedAgainAndReplacesNothingUnasked)
{
    ForEachDirection(true, [this](bool move) { RunListingsEndedByAReconnection(true, move); });
}

TEST_F(ReplaceOnProftpd, ResumeOfAFolderWhoseListingFailedListsItAgainAndQueuesWhatIsMissing)
{
    RunResumeOfAFolderWhoseListingFailed(true);
}

TEST_F(ReplaceOnProftpd, AFailedListingOfTheFolderThePaneShowsIsNeverItsContent)
{
    RunIntoAFolderWhoseShownListingFailed();
}

TEST_F(ReplaceOnProftpd, AnUploadsResumeOntoOtherBytesAsksAgainOrFailsAndKeepsTheServersFile)
{
    RunResumeOntoOtherBytes();
}

TEST_F(ReplaceOnProftpd, AnUploadsResumeOntoOtherBytesAfterARestartFailsAndKeepsTheServersFile)
{
    RunResumeOntoOtherBytesAfterARestart();
}

TEST_F(ReplaceOnSshd, AnUploadsResumeOntoOtherBytesAsksAgainOrFailsAndKeepsTheServersFile)
{
    RunResumeOntoOtherBytes();
}

TEST_F(ReplaceOnSshd, AnUploadsResumeOntoOtherBytesAfterARestartFailsAndKeepsTheServersFile)
{
    RunResumeOntoOtherBytesAfterARestart();
}

TEST_F(ReplaceOnSshd, ResumeOfAFolderWhoseListingFailedListsItAgainAndQueuesWhatIsMissing)
{
    RunResumeOfAFolderWhoseListingFailed(false);
}

TEST_F(ReplaceOnSshd, ADownloadedFolderWhoseListingAReconnectionEndedIsListedAgainAndComesWhole)
{
    ForEachDirection(false, [this](bool move) { RunListingsEndedByAReconnection(false, move); });
}

TEST_F(ReplaceOnSshd, AnUploadIntoAFolderWhoseListingAReconnectionEndedIsListedAgainAndReplacesNothingUnasked)
{
    ForEachDirection(true, [this](bool move) { RunListingsEndedByAReconnection(true, move); });
}

TEST_F(ReplaceOnSshd, AFailedListingOfTheFolderThePaneShowsIsNeverItsContent)
{
    RunIntoAFolderWhoseShownListingFailed();
}

TEST_F(ReplaceOnSshd, AFolderWhoseListingFailsFailsWithItsReasonAndNothingInsideIsCopiedOrReplaced)
{
    ForEachStart(true, [this](bool upload, bool move) { RunFailedListings(upload, move); });
}

TEST_F(ReplaceOnSshd, AFileAgainstAFolderIsAskedAsItsReplacementEachTime)
{
    ForEachStart(false, [this](bool upload, bool) { RunFileAgainstFolder(upload); });
}

TEST_F(ReplaceOnSshd, AKeptAnswerNeverStandsForAFolderAgainstAFileOrAFileAgainstAFolder)
{
    ForEachStart(false, [this](bool upload, bool) { RunKeptAnswersWithOtherKinds(upload); });
}

TEST_F(ReplaceOnSshd, AYesStandsOnlyForTheFileOrFolderTheQuestionShowed)
{
    RunReplacementsOfWhatTheQuestionShowed();
}

TEST_F(ReplaceOnSshd, TheSecondRowOfOneLocalNameKeepsTheFirstRowsDownloadAndItsResumeAsks)
{
    RunTwoRowsOfOneLocalName();
}

TEST_F(ReplaceOnSshd, ADownloadedFileAnsweredYesOrResumeStaysUntilTheServerSendsItsReplacement)
{
    RunTable(false, kDownloadCases);
}

TEST_F(ReplaceOnSshd, AnUploadAnsweredYesLeavesTheServersFileUntilItsJobRuns)
{
    RunTable(true, kUploadCases);
}

} // namespace
