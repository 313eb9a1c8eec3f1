// The local files a download writes, through the transfers window, over FTP (ProFTPD) and SFTP
// (OpenSSH): whatever the route (a first run, Resume after Pause, a restart from the saved list,
// Cancel, two rows of one name, two windows) and whatever stands at the names the download uses (the
// user's file, a hard link, another run's file), the user's files stay byte for byte as they were,
// and a download that ends complete holds the server's file whole.
#include <gtest/gtest.h>

#include <QItemSelectionModel>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "../queue/job_test_support.h"
#include "local_files_test_support.h"
#include "base/working_entry.h"
#include "queue/transfer_row_lock.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfers/file_transfer_dialog.h"
#include "transfers_test_support.h"

namespace {

using transferstest::Entry;
using localfilestest::Command;
using localfilestest::MoveOver;
using localfilestest::NewWindow;
using localfilestest::WaitForPart;
using kittest::WaitUntil;
using namespace std::chrono_literals;
using Job = std::shared_ptr<CFileTransfer>;
namespace fs = std::filesystem;

plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s); }

// What the user does, and where.
enum class ERoute {
    kFirstRun,           // the row runs to its end
    kCancel,             // the row is cancelled while its download runs
    kResumeAfterPause,   // paused; the user acts; resumed to its end
    kWhileRunning,       // the user acts while the first run downloads
    kRestart,            // paused; the list saved and read back in a new window; the user acts; resumed
    kRestartCancel,      // as kRestart, then cancelled in the new window before it runs
    kTwoRowsOneName,     // a second row of another file to the same name, queued before the first ran
    kTwoWindows,         // the list read back in a second window while the first runs the row; Cancel there
    kOtherWindowFirst,   // the list read back in a second window, paused there before it ran; the first
                         // window runs the row to its end and closes; the user acts; Resume all in the second
};

// What stands at a name of the download's when the route gives the user the chance.
enum class EStands {
    kNothing,
    kUsersFileAtWorkingName,   // the user's own file at "<name>.corvane-part" before the first run
    kUsersFileOverTarget,      // the user's own file moved over the download's part
    kUsersFileOverWorking,     // the user's own file moved over the download's working file
    kHardLinkToWorking,        // the user gave the download's working file a second name of their own
    kUsersOtherBytes,          // the user's file at the target (with a second name), which the user chose to resume
};

struct SCase {
    const char* name;
    ERoute route;
    EStands stands;
    bool replace;           // the row replaces an older file at the target
    bool endsComplete;      // the row ends complete with the server's file at the target
    const char* failsWith;  // else the row fails with this text (or nullptr: it has gone)
};

const SCase kCases[] = {
    {"first run, replacing, the user's file at the working name", ERoute::kFirstRun,
     EStands::kUsersFileAtWorkingName, true, true, nullptr},
    {"cancelled, replacing, the user's file at the working name", ERoute::kCancel, EStands::kUsersFileAtWorkingName,
     true, false, nullptr},
    {"resumed after a pause, the user's file moved over the part", ERoute::kResumeAfterPause,
     EStands::kUsersFileOverTarget, false, false, "Another file stands at"},
    {"first run, the user's file moved over the part while it downloads", ERoute::kWhileRunning,
     EStands::kUsersFileOverTarget, false, false, "it is not this transfer's, and it is kept"},
    {"resumed after a pause, replacing, the working file hard-linked by the user", ERoute::kResumeAfterPause,
     EStands::kHardLinkToWorking, true, true, nullptr},
    {"restarted, replacing, the user's file moved over the working file", ERoute::kRestart,
     EStands::kUsersFileOverWorking, true, true, nullptr},
    {"restarted, the user's file moved over the part", ERoute::kRestart, EStands::kUsersFileOverTarget, false, false,
     "Another file stands at"},
    {"restarted and cancelled, the user's file moved over the part", ERoute::kRestartCancel,
     EStands::kUsersFileOverTarget, false, false, nullptr},
    {"Resume onto the user's file of other bytes", ERoute::kFirstRun, EStands::kUsersOtherBytes, false, true, nullptr},
    {"Resume onto the user's file of other bytes, cancelled", ERoute::kCancel, EStands::kUsersOtherBytes, false, false,
     nullptr},
    {"two rows of one name", ERoute::kTwoRowsOneName, EStands::kNothing, false, false,
     "is the download of another transfer in the list: it is kept, and Resume asks whether to replace it"},
    {"the row that a second window never tried, completed by the first", ERoute::kOtherWindowFirst, EStands::kNothing,
     false, true, nullptr},
    {"the row that a second window never tried, completed by the first, the user's file moved over it",
     ERoute::kOtherWindowFirst, EStands::kUsersFileOverTarget, false, false, "it is not this transfer's, and it is kept"},
    {"the row cancelled in a second window while the first runs it", ERoute::kTwoWindows, EStands::kNothing, false,
     true, nullptr},
};

// The table for one server: `put` places a file on the server and gives its path as the row's source;
// `make` makes the jobs' clients.
class CLocalFilesTable
{
public:
    CLocalFilesTable(CRegisteredFtpServer record, std::function<std::string(const std::string&, const std::string&)> put,
                     TransferClientFactory make)
        : m_Record(std::move(record)), m_Put(std::move(put)),
          m_Clients(jobtest::CJobClientsLog::Factory(m_Log, std::move(make)))
    {
    }

    void Run()
    {
        int index = 0;
        for (const SCase& c : kCases) {
            SCOPED_TRACE(c.name);
            m_Log->Clear();
            RunCase(c, index++);
            m_Windows.clear();
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

private:
    // The saved list read back into a new window, whose loaded row is returned (paused as it was).
    Job Restart(CFileTransferDialog& from, const fs::path& layout)
    {
        transferstest::SaveLayout(from, layout);
        m_Windows.push_back(NewWindow());
        CFileTransferDialog& window = *m_Windows.back();
        transferstest::LoadLayout(window, layout);
        EXPECT_TRUE(window.WaitForLoader(10000));
        const auto jobs = window.GetTransfers();
        return jobs.empty() ? nullptr : jobs.front();
    }

    void RunCase(const SCase& c, int index)
    {
        const std::string name = "local-" + std::to_string(index) + ".bin";
        // About six seconds at the speed limit: the user acts while the download runs.
        const std::string content = testsupport::PatternBytes(1536 * 1024 + index, 60 + index);
        const std::string source = m_Put(name, content);
        // Each row in a folder of its own: what stays there is the row's.
        const fs::path folder = m_Dir.Path() / ("case-" + std::to_string(index));
        fs::create_directory(folder);
        const fs::path target = folder / name;
        const fs::path workingName = plib::NameWithSuffix(target.string(), plib::kWorkingEntryMarker);
        const std::string older = "the user's older file of that name\n";
        const std::string users = "the user's own file, " + std::string(c.name) + "\n";
        const std::string otherBytes = testsupport::PatternBytes(256 * 1024, 200 + index);
        if (c.replace) testsupport::WriteWholeFile(target, older);
        if (c.stands == EStands::kUsersFileAtWorkingName) testsupport::WriteWholeFile(workingName, users);
        if (c.stands == EStands::kUsersOtherBytes) testsupport::WriteWholeFile(target, otherBytes);

        m_Windows.push_back(NewWindow());
        CFileTransferDialog* window = m_Windows.back().get();
        // Nothing starts until the second window holds the row.
        std::optional<jobtest::CTransferOptionsScope> held;
        if (c.route == ERoute::kOtherWindowFirst) held.emplace(0, 0, 256 * 1024);
        Job job = window->AddTransfers(nullptr, m_Record, Entry(source, content.size()), W(target.string()), false, {},
                                       false, c.replace);
        // The user's files as they must stay: path and bytes.
        std::vector<std::pair<fs::path, std::string>> kept;
        if (c.stands == EStands::kUsersFileAtWorkingName) kept.emplace_back(workingName, users);
        if (c.stands == EStands::kUsersOtherBytes) {
            // A second name of the user's file: a file written in place would change under it too.
            const fs::path backup = folder / ("backup-" + std::to_string(index) + ".bin");
            ASSERT_EQ(::link(target.c_str(), backup.c_str()), 0);
            kept.emplace_back(backup, otherBytes);
        }

        std::string secondContent;
        switch (c.route) {
        case ERoute::kFirstRun:
            break;
        case ERoute::kWhileRunning:
            WaitForPart(job);
            if (c.stands == EStands::kUsersFileOverTarget) {
                MoveOver(users, target);
                kept.emplace_back(target, users);
            }
            break;
        case ERoute::kCancel:
            WaitForPart(job);
            Command(*window, job, CFileTransferDialog::kCancel);
            break;
        case ERoute::kResumeAfterPause:
        case ERoute::kRestart:
        case ERoute::kRestartCancel: {
            WaitForPart(job);
            Command(*window, job, CFileTransferDialog::kPause);
            const plib::TString working = job->GetWorkingPath();
            if (c.route != ERoute::kResumeAfterPause) {
                // The first run ends: its window goes, and its job with it (until then the job may
                // still hold the row's lock, and the new window's row would wait for it).
                const std::weak_ptr<const void> firstRun = job->GetEndOfLife();
                job = Restart(*window, m_Dir.Path() / ("layout-" + std::to_string(index) + ".xml"));
                ASSERT_NE(job, nullptr);
                m_Windows.front().reset();
                ASSERT_TRUE(WaitUntil([&] { return firstRun.expired(); }, 30s)) << "the first run's job goes with its window";
                window = m_Windows.back().get();
            }
            if (c.stands == EStands::kUsersFileOverTarget) {
                MoveOver(users, target);
                kept.emplace_back(target, users);
            } else if (c.stands == EStands::kUsersFileOverWorking) {
                ASSERT_FALSE(working.IsEmpty());
                MoveOver(users, working.ToUtf8());
                kept.emplace_back(working.ToUtf8(), users);
            } else if (c.stands == EStands::kHardLinkToWorking) {
                ASSERT_FALSE(working.IsEmpty());
                const fs::path notes = folder / ("notes-" + std::to_string(index) + ".txt");
                ASSERT_EQ(::link(working.ToUtf8().c_str(), notes.c_str()), 0);
                // Both names are the user's file now.
                kept.emplace_back(notes, testsupport::ReadWholeFile(notes));
                kept.emplace_back(working.ToUtf8(), kept.back().second);
            }
            Command(*window, job, c.route == ERoute::kRestartCancel ? CFileTransferDialog::kCancel
                                                                     : CFileTransferDialog::kResume);
            break;
        }
        case ERoute::kTwoRowsOneName: {
            // Another server file of the same name, queued to the same local name before either ran.
            secondContent = testsupport::PatternBytes(1024 * 1024, 250 + index);
            const std::string second = m_Put("other-" + name, secondContent);
            Job next = window->AddTransfers(nullptr, m_Record, Entry(second, secondContent.size()), W(target.string()),
                                            false, {}, false, false);
            ASSERT_TRUE(WaitUntil([&] { return job->IsFinished(true) && next->IsFinished(true); }, 90s))
                << jobtest::DescribeStatus(job->GetStatus()) << " / " << jobtest::DescribeStatus(next->GetStatus());
            // The row that ran first wrote the file; the other finds it there.
            Job& first = job->IsComplete() ? job : next;
            Job& later = job->IsComplete() ? next : job;
            ASSERT_TRUE(first->IsComplete()) << jobtest::DescribeStatus(first->GetStatus());
            EXPECT_FALSE(later->IsComplete()) << jobtest::DescribeStatus(later->GetStatus());
            EXPECT_NE(later->GetStatus().result.text.Find(W(c.failsWith)), -1) << later->GetStatus().result.text.ToUtf8();
            const std::string& whole = first == job ? content : secondContent;
            EXPECT_TRUE(testsupport::ReadWholeFile(target) == whole) << "the first row's file is whole";
            return;
        }
        case ERoute::kOtherWindowFirst: {
            Job other = Restart(*window, m_Dir.Path() / ("layout-" + std::to_string(index) + ".xml"));
            ASSERT_NE(other, nullptr);
            CFileTransferDialog& second = *m_Windows.back();
            second.RunCommand(CFileTransferDialog::kPauseAll);
            held.reset();
            window->RunCommand(CFileTransferDialog::kResumeAll);
            ASSERT_TRUE(WaitUntil([&] { return job->IsFinished(true); }, 90s)) << jobtest::DescribeStatus(job->GetStatus());
            ASSERT_TRUE(job->IsComplete()) << jobtest::DescribeStatus(job->GetStatus());
            EXPECT_FALSE(other->IsComplete()) << "the second window's row has not run";
            // The first window closes; its job goes with it.
            const std::weak_ptr<const void> firstRun = job->GetEndOfLife();
            job.reset();
            m_Windows.front().reset();
            ASSERT_TRUE(WaitUntil([&] { return firstRun.expired(); }, 30s)) << "the first run's job goes with its window";
            if (c.stands == EStands::kUsersFileOverTarget) {
                MoveOver(users, target);
                kept.emplace_back(target, users);
            }
            window = &second;
            job = other;
            window->RunCommand(CFileTransferDialog::kResumeAll);
            break;
        }
        case ERoute::kTwoWindows: {
            WaitForPart(job);
            Job other = Restart(*window, m_Dir.Path() / ("layout-" + std::to_string(index) + ".xml"));
            ASSERT_NE(other, nullptr);
            CFileTransferDialog& second = *m_Windows.back();
            Command(second, other, CFileTransferDialog::kCancel);
            EXPECT_TRUE(fs::exists(target)) << "the part the first window writes stays";
            break;
        }
        }

        if (c.route != ERoute::kCancel && c.route != ERoute::kRestartCancel) {
            ASSERT_TRUE(WaitUntil([&] { return job->IsFinished(true); }, 90s)) << jobtest::DescribeStatus(job->GetStatus());
            EXPECT_EQ(job->IsComplete(), c.endsComplete) << jobtest::DescribeStatus(job->GetStatus());
            if (c.failsWith)
                EXPECT_NE(job->GetStatus().result.text.Find(W(c.failsWith)), -1) << jobtest::DescribeStatus(job->GetStatus());
            // A row that ends complete logged no error on its way (a resume that its check refused
            // is a decision: the file comes from its first byte).
            if (c.endsComplete) {
                EXPECT_EQ(m_Log->Find("", 4), std::vector<std::string>{});
            }
        }
        if (c.endsComplete)
            EXPECT_TRUE(testsupport::ReadWholeFile(target) == content) << "the server's file, whole";
        else if (c.stands == EStands::kUsersOtherBytes)
            EXPECT_TRUE(testsupport::ReadWholeFile(target) == otherBytes) << "the user's file, as it was";
        else if (c.replace)
            EXPECT_EQ(testsupport::ReadWholeFile(target), older) << "the file the row was to replace";
        for (const auto& [path, bytes] : kept)
            EXPECT_TRUE(fs::exists(path) && testsupport::ReadWholeFile(path) == bytes) << path << " changed or gone";
        if (job && c.failsWith) {
            // Cancel keeps what is not the download's.
            Command(*window, job, CFileTransferDialog::kCancel);
            for (const auto& [path, bytes] : kept)
                EXPECT_TRUE(fs::exists(path) && testsupport::ReadWholeFile(path) == bytes) << path << " after Cancel";
        }
        // The download leaves no working file of its own behind.
        job.reset();
        for (auto& window : m_Windows)
            if (window) {
                window->RunCommand(CFileTransferDialog::kCancelAll);
                ASSERT_TRUE(window->WaitForRemover(10000));
            }
        // (A job settles its files in its destructor, a moment after its last owner let go.)
        const auto leftBehind = [&] { return localfilestest::WorkingFilesLeft(folder, kept); };
        EXPECT_TRUE(WaitUntil([&] { return leftBehind().empty(); }, 10s)) << leftBehind() << "stayed";
    }

    CRegisteredFtpServer m_Record;
    std::function<std::string(const std::string&, const std::string&)> m_Put;
    std::shared_ptr<jobtest::CJobClientsLog> m_Log = std::make_shared<jobtest::CJobClientsLog>();
    jobtest::CFactoryScope m_Clients;
    testsupport::CTempDir m_Dir{"corvane-local-files"};
    std::vector<std::unique_ptr<CFileTransferDialog>> m_Windows;
};

class LocalFilesAgainstProftpd : public testsupport::CProftpdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        kittest::EnsureApplication();
    }
};

TEST_F(LocalFilesAgainstProftpd, TheUsersFilesStayAsTheyWereOnEveryRoute)
{
    jobtest::CTransferOptionsScope limits(5, 5, 256 * 1024);
    CLocalFilesTable table(
        testsupport::ProftpdRecord(Server()),
        [&](const std::string& name, const std::string& content) {
            Server().PutFile(name, content);
            return "/" + name;
        },
        &Ftp::CreateClientForServer);
    table.Run();
}

// An upload and a folder (with a file in it) that the first window runs while a second window holds
// the same rows (the list read back there): the second window takes them as complete without
// connecting anywhere once the first has completed them, whether it waited for them while the first
// ran them or held them paused before anything ran, and resumed them with Resume all once the first
// had completed them and closed. Held paused, the second window once sent the upload again.
TEST_F(LocalFilesAgainstProftpd, AnUploadAndAFolderThatAnotherWindowCompletedAreCompleteWithoutRunningAgain)
{
    jobtest::CTransferOptionsScope limits(5, 5, 256 * 1024);
    const auto log = std::make_shared<jobtest::CJobClientsLog>();
    jobtest::CFactoryScope clients(jobtest::CJobClientsLog::Factory(log, &Ftp::CreateClientForServer));
    testsupport::CTempDir dir{"corvane-local-files"};
    const CRegisteredFtpServer record = testsupport::ProftpdRecord(Server());
    for (const bool neverTried : {false, true}) {
        SCOPED_TRACE(neverTried ? "paused in the second window before anything ran" : "waited for while the first ran");
        log->Clear();
        const std::string tag = neverTried ? "-paused" : "-waited";
        // About six seconds each at the speed limit.
        const std::string content = testsupport::PatternBytes(1536 * 1024, neverTried ? 27 : 17);
        const std::string inner = testsupport::PatternBytes(1536 * 1024, neverTried ? 28 : 18);
        const fs::path file = dir.Path() / ("up" + tag + ".bin");
        const fs::path folder = dir.Path() / ("tree" + tag);
        fs::create_directory(folder);
        testsupport::WriteWholeFile(file, content);
        testsupport::WriteWholeFile(folder / "in.bin", inner);

        // Nothing starts until the second window holds the rows paused.
        std::optional<jobtest::CTransferOptionsScope> held;
        if (neverTried) held.emplace(0, 0, 256 * 1024);
        auto first = NewWindow();
        Job upload = first->AddTransfers(nullptr, record, Entry(file.string(), content.size()), W("/up" + tag + ".bin"),
                                         true, {}, false);
        Job tree = first->AddTransfers(nullptr, record, Entry(folder.string(), 0, true), W("/tree" + tag), true, {}, false);
        Job entry = first->AddTransfers(tree, record, Entry((folder / "in.bin").string(), inner.size()),
                                        W("/tree" + tag + "/in.bin"), true, {}, false);
        if (!neverTried) WaitForPart(upload);
        const fs::path layout = dir.Path() / ("layout" + tag + ".xml");
        transferstest::SaveLayout(*first, layout);
        auto second = NewWindow();
        transferstest::LoadLayout(*second, layout);
        ASSERT_TRUE(second->WaitForLoader(10000));
        if (neverTried) {
            second->RunCommand(CFileTransferDialog::kPauseAll);
            held.reset();
            first->RunCommand(CFileTransferDialog::kResumeAll);
        }
        ASSERT_TRUE(WaitUntil([&] { return upload->IsComplete() && tree->IsComplete() && entry->IsComplete(); }, 90s))
            << jobtest::DescribeStatus(upload->GetStatus()) << " / " << jobtest::DescribeStatus(entry->GetStatus());
        const std::string sent = log->Dump();
        log->Clear();
        const auto rows = second->GetTransfers();
        ASSERT_FALSE(rows.empty());
        if (neverTried) {
            for (const Job& row : rows) EXPECT_FALSE(row->IsComplete()) << "the second window's row has not run";
            // The first window closes; its jobs go with it (and their rows' locks).
            std::vector<std::weak_ptr<const void>> ends;
            for (const Job& job : first->GetTransfers()) ends.push_back(job->GetEndOfLife());
            upload.reset();
            tree.reset();
            entry.reset();
            first.reset();
            ASSERT_TRUE(WaitUntil([&] {
                return std::all_of(ends.begin(), ends.end(), [](const auto& end) { return end.expired(); });
            }, 30s)) << "the first window's jobs go with it";
            second->RunCommand(CFileTransferDialog::kResumeAll);
        }
        const auto allComplete = [&] {
            return std::all_of(rows.begin(), rows.end(), [](const Job& job) { return job->IsComplete(); });
        };
        EXPECT_TRUE(WaitUntil(allComplete, 90s));
        for (const Job& row : rows)
            EXPECT_EQ(row->GetStatus().GetText(false), plib::TString(L"Complete"))
                << row->GetSourceEntry().cFileName << ": " << jobtest::DescribeStatus(row->GetStatus());
        EXPECT_EQ(log->Find("Client> USER"), std::vector<std::string>{}) << "the second window's rows connected\n"
                                                                           << log->Dump();
        EXPECT_EQ(testsupport::ReadWholeFile(Server().RootDir() / ("up" + tag + ".bin")), content);
        EXPECT_EQ(testsupport::ReadWholeFile(Server().RootDir() / ("tree" + tag) / "in.bin"), inner);
        EXPECT_NE(sent.find("STOR /up" + tag + ".bin"), std::string::npos) << sent;
    }
}

class LocalFilesAgainstSshd : public testsupport::CSshdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CSshdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        kittest::EnsureApplication();
        testsupport::WriteKnownHosts(Server(), knownHosts);
    }
    testsupport::CTempDir hosts{"corvane-local-files-hosts"};
    std::string knownHosts = (hosts.Path() / "known_hosts").string();
};

TEST_F(LocalFilesAgainstSshd, TheUsersFilesStayAsTheyWereOnEveryRoute)
{
    jobtest::CTransferOptionsScope limits(5, 5, 256 * 1024);
    const std::string known = knownHosts;
    CLocalFilesTable table(
        testsupport::SshdRecord(Server()),
        [&](const std::string& name, const std::string& content) { return Server().PutFile(name, content).string(); },
        [known](const CRegisteredFtpServer& server) { return testsupport::CreateClientWithKnownHosts(server, known); });
    table.Run();
}

}  // namespace
