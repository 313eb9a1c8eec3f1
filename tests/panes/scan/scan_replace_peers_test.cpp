// corvane-test: serial
// A file the user chose to replace stays until its job replaces it. Through the panes' commands, the
// collision scan and the transfers window, against ProFTPD (FTP) and sshd (SFTP): downloads answered
// "Yes" or "Resume transfer" that the server refuses or sends, uploads answered "Yes", and jobs
// removed from the queue before they run, each as a single file and inside a folder merged into an
// existing one; and a folder that replaces a file of its name.
#include "scan_test_support.h"

#include "../../queue/job_test_support.h"
#include "base/path_utils.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/options.h"
#include "transfers/file_transfer_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace scantest;
namespace fs = std::filesystem;

namespace {

enum class EOutcome {
    kRefused,   // the server refuses the file (mode 000)
    kSent,      // the job runs and the file arrives
    kRemoved,   // the job is removed from the queue before it runs
};

// One entry of a transfer start, answered `answer` against an existing target of its name.
struct SCase {
    const char* what;
    const char* name;
    bool folder;            // a folder (holding "in.bin") that meets a file of its name
    const wchar_t* answer;  // "1" Yes, "1043" Resume transfer
    EOutcome outcome;
};

const SCase kDownloadCases[] = {
    {"Yes, refused", "yes-refused.bin", false, L"1", EOutcome::kRefused},
    {"Yes, sent", "yes-sent.bin", false, L"1", EOutcome::kSent},
    {"Resume, refused", "resume-refused.bin", false, L"1043", EOutcome::kRefused},
    {"Resume, sent", "resume-sent.bin", false, L"1043", EOutcome::kSent},
    {"Yes, removed before it runs", "yes-removed.bin", false, L"1", EOutcome::kRemoved},
    {"a folder over a file, Yes, sent", "swap-sent", true, L"1", EOutcome::kSent},
    {"a folder over a file, Yes, removed before it runs", "swap-removed", true, L"1", EOutcome::kRemoved},
};

const SCase kUploadCases[] = {
    {"Yes, sent", "up-sent.bin", false, L"1", EOutcome::kSent},
    {"Yes, removed before it runs", "up-removed.bin", false, L"1", EOutcome::kRemoved},
    {"a folder over a file, Yes, sent", "upswap-sent", true, L"1", EOutcome::kSent},
    {"a folder over a file, Yes, removed before it runs", "upswap-removed", true, L"1", EOutcome::kRemoved},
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
        m_Remote = OpenRemotePane(Record(), KnownHosts());
        m_Remote->show();
        ASSERT_TRUE(WaitListed(*m_Local, W((m_Dir.Path() / localFolder).string() + "/")));
        ASSERT_TRUE(WaitListed(*m_Remote)) << this->Server().LogTail();
        m_Remote->ChangeDirectory(false, plib::TString(), RemoteFolder(remoteFolder));
        ASSERT_TRUE(WaitListed(*m_Remote, RemoteFolder(remoteFolder))) << this->Server().LogTail();
        LinkPanes(m_Local, m_Remote, m_Queue);
        m_Queue.Forward = [this](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                                 const plib::TString& target, bool move, bool replace) {
            return m_Transfers->AddTransfers(parent, Record(), entry, target, m_Upload, {}, move, replace);
        };
    }

    static TransferOptions Held()
    {
        TransferOptions options;
        options.SimultaneousTransferLimit = 0;
        return options;
    }

    // The user selects `names` in the source pane and starts the transfer; the overwrite questions
    // are answered by name. Waits until the scan has ended; the names asked about, in order.
    std::vector<std::wstring> Start(bool upload, const std::vector<std::wstring>& names,
                                    const std::map<std::wstring, std::wstring>& answers)
    {
        m_Upload = upload;
        CQuestionAnswers answered([&](const SAsked& question) -> std::optional<std::wstring> {
            const auto it = answers.find(AskedName(question));
            return it == answers.end() ? std::optional<std::wstring>() : it->second;
        });
        CFileBrowserDialog& source = upload ? *m_Local : *m_Remote;
        SelectRows(source, names);
        EXPECT_EQ(SelectedNames(source).size(), names.size());
        source.OnCommand(upload ? CFileBrowserDialog::UploadMenuBase : CFileBrowserDialog::IdDownload);
        if (source.m_ScanThreads.empty()) {
            ADD_FAILURE() << "no scan started";
            return {};
        }
        EXPECT_TRUE(WaitScanEnded(*source.m_ScanThreads.back()));
        std::vector<std::wstring> asked;
        for (const SAsked& question : answered.Asked())
            asked.push_back(AskedName(question));
        return asked;
    }

    // The jobs of the cases answered kRemoved go (with everything below them); then the queue runs
    // and the test waits until every other job has finished.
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
                // The files' jobs left in the window (a folder counts the removed jobs, which the
                // recorder still holds, among its children).
                for (const auto& job : m_Transfers->GetTransfers())
                    if (!job->IsFolder() && !job->IsFinished(true))
                        return false;
                return true;
            },
            120000);
        std::string states;
        for (const auto& job : m_Transfers->GetTransfers())
            states += plib::TString(job->GetSourceEntry().cFileName).ToUtf8() + ": " + jobtest::DescribeStatus(job->GetStatus()) +
                      (job->IsRunning() ? " running" : "") + "\n";
        ASSERT_TRUE(finished) << states << this->Server().LogTail();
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

    // Transfers every case in one start, each file case also inside the folder that exists on both
    // sides, and checks what each left on the target side.
    template <std::size_t N>
    void RunTable(bool upload, const SCase (&cases)[N])
    {
        std::vector<std::wstring> names{W(kMerged)};
        std::map<std::wstring, std::wstring> answers{{W(kMerged), L"1"}};
        std::vector<std::wstring> removed;
        int index = 0;
        for (const SCase& c : cases) {
            const std::string name = c.name;
            if (c.folder) {
                PutSource(upload, name + "/in.bin", Content(index), true);
                PutTarget(upload, name, OldBytes(c, index));
            } else {
                for (const std::string& place : {std::string(), std::string(kMerged) + "/"}) {
                    PutSource(upload, place + name, Content(index), c.outcome != EOutcome::kRefused);
                    PutTarget(upload, place + name, OldBytes(c, index));
                }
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
        // Every collision is asked about: the merged folder, the entries, then the merged files.
        std::vector<std::wstring> expectedQuestions = names;
        for (const SCase& c : cases)
            if (!c.folder)
                expectedQuestions.push_back(W(c.name));
        std::vector<std::wstring> asked = Start(upload, names, answers);
        std::sort(asked.begin(), asked.end());
        std::sort(expectedQuestions.begin(), expectedQuestions.end());
        EXPECT_EQ(asked, expectedQuestions);
        ASSERT_FALSE(this->HasFatalFailure());
        RemoveAndRun(removed);
        ASSERT_FALSE(this->HasFatalFailure());

        index = 0;
        for (const SCase& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<std::string> places{""};
            if (!c.folder)
                places.push_back(std::string(kMerged) + "/");
            for (const std::string& place : places) {
                SCOPED_TRACE(place.empty() ? "single file" : "inside the merged folder");
                const std::string relative = place + c.name;
                const fs::path target = TargetOnDisk(upload, relative);
                // A folder's outcome is that of the file inside it.
                const std::shared_ptr<CFileTransfer> job =
                    JobOf(W("/" + SourceFolder(upload) + "/" + relative + (c.folder ? "/in.bin" : "")));
                if (!job) {
                    ADD_FAILURE() << "not queued";
                    continue;
                }
                switch (c.outcome) {
                case EOutcome::kRefused:
                    EXPECT_FALSE(job->GetStatus().IsNotFailed()) << jobtest::DescribeStatus(job->GetStatus());
                    EXPECT_TRUE(testsupport::ReadWholeFile(target) == OldBytes(c, index)) << "the old file lost its bytes";
                    break;
                case EOutcome::kRemoved:
                    EXPECT_TRUE(fs::is_regular_file(target));
                    EXPECT_TRUE(testsupport::ReadWholeFile(target) == OldBytes(c, index)) << "the old file lost its bytes";
                    break;
                case EOutcome::kSent:
                    EXPECT_TRUE(job->IsComplete()) << jobtest::DescribeStatus(job->GetStatus());
                    EXPECT_EQ(fs::is_directory(target), c.folder);
                    EXPECT_TRUE(testsupport::ReadWholeFile(c.folder ? target / "in.bin" : target) == Content(index));
                    break;
                }
            }
            ++index;
        }
        EXPECT_TRUE(testsupport::ReadWholeFile(TargetOnDisk(upload, std::string(kMerged) + "/only-at-the-source.bin")) ==
                    Content(99));
    }

    testsupport::CTempDir m_Dir{"corvane-scan-replace"};
    FileBrowserPtr m_Local;
    FileBrowserPtr m_Remote;
    CQueueRecorder m_Queue;
    std::unique_ptr<CFileTransferDialog> m_Transfers;
    bool m_Upload = false;
};

class ReplaceOnProftpd : public ReplaceThroughThePanes<testsupport::CProftpdFixture> {
protected:
    CRegisteredFtpServer Record() const override { return testsupport::PassiveProftpdRecord(Server()); }
    fs::path ServerDisk() const override { return Server().RootDir(); }
    std::wstring ServerPath() const override { return L"/"; }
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

    std::string m_KnownHosts = (m_Dir.Path() / "known_hosts").string();
    jobtest::CFactoryScope m_JobClients{[this](const CRegisteredFtpServer& server) {
        return testsupport::CreateClientWithKnownHosts(server, m_KnownHosts);
    }};
};

TEST_F(ReplaceOnProftpd, ADownloadedFileAnsweredYesOrResumeStaysUntilTheServerSendsItsReplacement)
{
    RunTable(false, kDownloadCases);
}

TEST_F(ReplaceOnProftpd, AnUploadAnsweredYesLeavesTheServersFileUntilItsJobRuns)
{
    RunTable(true, kUploadCases);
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
