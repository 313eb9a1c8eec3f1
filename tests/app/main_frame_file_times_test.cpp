// Times of files downloaded over SFTP through the main window, in a zone east of UTC, one west of it
// and UTC: a file of the connection pane and a file inside a downloaded folder get the server's
// time (UTC, as the server keeps it), whether dragged onto the local pane or queued with Copy and
// Paste; the local pane and the SFTP pane show one time for one file, in local time; and the
// overwrite question shows the server's file and the older local file each in local time, so the
// older one reads older. (The downloads took the pane's local time as if it were UTC.)
#include "base/test_answers.h"
#include "panes/drag_data.h"
#include "panes/upload_info.h"
#include "language/translation.h"
#include "queue/file_transfer.h"
#include "transfers/file_transfer_dialog.h"
#include "uikit/file_entries.h"

#include "../transfers/transfers_test_support.h"
#include "main_frame_proftpd_fixture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/time_zone.h"

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QMimeData>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using panetest::RowNames;
using panetest::RowOf;
using panetest::SelectRows;
using panetest::W;
using panetest::WaitListed;

// The server's files: one in the folder the pane shows, one inside a folder of it (a summer and a
// winter time, so that a shift by the zone's standard offset alone shows too).
constexpr std::time_t kTopTime = 1721046600;    // 2024-07-15 12:30 UTC
constexpr std::time_t kInnerTime = 1705321800;  // 2024-01-15 12:30 UTC
// The local file the overwrite question meets: three days older than the server's.
constexpr std::time_t kOlderLocalTime = kTopTime - 3 * 24 * 3600;

void SetTime(const fs::path& path, std::time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::time_t TimeOf(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
}

std::wstring DateShown(CFileBrowserDialog& pane, const std::wstring& name)
{
    const int row = RowOf(pane, name);
    if (row < 0)
        return {};
    return pane.UI.FileList->GridCellGet(pane.ColumnOf(L"Date modified"), row)->GetText().ToStdWString();
}

class MainFrameFileTimes : public MainFrameOnProftpd {
protected:
    void SetUp() override
    {
        MainFrameOnProftpd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QGuiApplication::clipboard()->clear();
        // The SFTP server's host key is accepted; an overwrite question is kept and answered "No".
        plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            if (question.Kind == L"overwrite") {
                std::lock_guard<std::mutex> lock(m_Lock);
                m_Questions.push_back(question.Texts.empty() ? std::wstring() : question.Texts[0].ToStdWString());
                return plib::TString(m_OverwriteAnswer);
            }
            if (question.Kind == L"folder")
                return std::nullopt;
            return plib::TString(L"1");
        });
        MakeFrame();
    }

    void TearDown() override
    {
        plib::SetTestAnswerFunction({});
        QGuiApplication::clipboard()->clear();
        MainFrameOnProftpd::TearDown();
    }

    CRegisteredFtpServer SftpRecord() const
    {
        CRegisteredFtpServer record = ProftpdRecord("proftpd-sftp");
        record.Type = Ftp::SecureFtpText();
        record.Address = W("127.0.0.1:" + std::to_string(s_Server->SftpPort()));
        record.DefaultRemotePath = L"/times/";
        return record;
    }

    // Drops the remote pane's rows `names` onto the local pane's empty list, as a drag of them does.
    void Drag(CFileBrowserDialog& remote, CFileBrowserDialog& local, const std::vector<std::wstring>& names)
    {
        std::vector<WIN32_FIND_DATAW> entries;
        for (const WIN32_FIND_DATAW& entry : remote.m_DisplayedFiles)
            if (std::find(names.begin(), names.end(), entry.cFileName) != names.end()) {
                entries.push_back(entry);
                entries.back().cFileName = (remote.GetCurrentPath() + plib::TString(entry.cFileName)).ToStdWString();
            }
        ASSERT_EQ(entries.size(), names.size());
        std::vector<char> block;
        MakeUploadInfoBlock(remote.m_PaneId, entries, block);
        QMimeData data;
        data.setData(kUploadInfoMimeType, PutDataOnSource(kUploadInfoFormat, block.data(), block.size()));
        PutOwnerToken(data, remote.m_PaneId);
        QWidget* viewport = local.UI.FileList->GetView()->viewport();
        const QPoint point(10, viewport->height() - 10);
        QDragEnterEvent enter(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(point), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drop);
        ASSERT_TRUE(drop.isAccepted());
    }

    void Paste(CFileBrowserDialog& remote, CFileBrowserDialog& local, const std::vector<std::wstring>& names)
    {
        SelectRows(remote, names);
        remote.OnCommand(CFileBrowserDialog::IdCopy);
        local.UI.FileList->GetView()->clearSelection();
        local.OnCommand(CFileBrowserDialog::IdPaste);
    }

    std::size_t QuestionCount()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Questions.size();
    }

    std::mutex m_Lock;
    std::vector<std::wstring> m_Questions;
    const wchar_t* m_OverwriteAnswer = L"2";  // "No"
    testsupport::CTempDir m_Dir{"corvane-frame-times"};
};

TEST_F(MainFrameFileTimes, AnSftpDownloadGetsTheServersTimeAndTheQuestionComparesLikeWithLike)
{
    const std::string top = testsupport::PatternBytes(70000, 51);
    const std::string inner = testsupport::PatternBytes(50000, 52);
    SetTime(s_Server->PutFile("times/top.bin", top), kTopTime);
    SetTime(s_Server->PutFile("times/folder/inner.bin", inner), kInnerTime);
    CFileBrowserDialog& local = LocalPane();
    CFileBrowserDialog& remote = Connect(SftpRecord(), L"/times/");
    ASSERT_EQ(RowNames(remote), (std::vector<std::wstring>{L"folder", L"top.bin"}));

    enum class EHow { Drag, Paste };
    int index = 0;
    for (const testsupport::STestZone& zone : testsupport::kTestZones) {
        for (const EHow how : {EHow::Drag, EHow::Paste}) {
            SCOPED_TRACE(testing::Message() << zone.name << ", " << (how == EHow::Drag ? "drag" : "copy and paste"));
            testsupport::CTimeZoneScope scope(zone.rule);
            // The server's folder is listed in this zone.
            remote.ChangeDirectory(true, plib::TString(), L"/times/");
            ASSERT_TRUE(WaitListed(remote, L"/times/"));
            const fs::path folder = m_Dir.Path() / ("row" + std::to_string(index++));
            fs::create_directories(folder);
            const std::wstring localFolder = W(folder.string() + "/");
            local.ChangeDirectory(true, plib::TString(), localFolder);
            ASSERT_TRUE(WaitListed(local, localFolder));

            const auto earlier = m_Frame->UI.Transfers->GetTransfers();
            const auto added = [&] {
                std::vector<std::shared_ptr<CFileTransfer>> jobs;
                for (const auto& job : m_Frame->UI.Transfers->GetTransfers())
                    if (std::find(earlier.begin(), earlier.end(), job) == earlier.end())
                        jobs.push_back(job);
                return jobs;
            };
            if (how == EHow::Drag)
                ASSERT_NO_FATAL_FAILURE(Drag(remote, local, {L"top.bin", L"folder"}));
            else
                Paste(remote, local, {L"top.bin", L"folder"});
            // The file of the pane, the folder and the file inside it.
            const auto ended = [&] {
                const auto jobs = added();
                return jobs.size() == 3 &&
                       std::all_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->IsFinished(true); });
            };
            ASSERT_TRUE(kittest::WaitUntil(ended, 60000)) << added().size() << " jobs; " << s_Server->LogTail();
            for (const auto& job : added())
                EXPECT_TRUE(job->IsComplete()) << job->GetStatus().GetText(true).ToUtf8();
            EXPECT_TRUE(testsupport::ReadWholeFile(folder / "top.bin") == top);
            EXPECT_TRUE(testsupport::ReadWholeFile(folder / "folder" / "inner.bin") == inner);
            EXPECT_EQ(TimeOf(folder / "top.bin"), kTopTime) << "the file of the pane";
            EXPECT_EQ(TimeOf(folder / "folder" / "inner.bin"), kInnerTime) << "the file inside the folder";

            // One file, one time in both panes: the server's time in local time.
            const std::wstring shown = FormatFileDate(TimeTToFileTime(kTopTime), true).ToStdWString();
            EXPECT_EQ(DateShown(remote, L"top.bin"), shown);
            EXPECT_TRUE(kittest::WaitUntil([&] { return DateShown(local, L"top.bin") == shown; }, 30000))
                << "the local pane shows " << plib::TString(DateShown(local, L"top.bin")).ToUtf8() << ", the SFTP pane "
                << plib::TString(shown).ToUtf8();

            // An older local file: the question shows both files' times in local time.
            SetTime(folder / "top.bin", kOlderLocalTime);
            const std::wstring older = FormatFileDate(TimeTToFileTime(kOlderLocalTime), true).ToStdWString();
            ASSERT_TRUE(kittest::WaitUntil([&] { return DateShown(local, L"top.bin") == older; }, 30000));
            const std::size_t asked = QuestionCount();
            Paste(remote, local, {L"top.bin"});
            ASSERT_TRUE(kittest::WaitUntil([&] { return QuestionCount() > asked; }, 60000));
            std::wstring message;
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                message = m_Questions.back();
            }
            const std::size_t localAt = message.find(W((folder / "top.bin").string()) + L"\r\n");
            const std::size_t localTime = message.find(L"Modified: " + older + L"\r\n");
            const std::size_t remoteAt = message.find(L"/times/top.bin\r\n");
            const std::size_t remoteTime = message.find(L"Modified: " + shown + L"\r\n", remoteAt);
            EXPECT_TRUE(localAt < localTime && localTime < remoteAt && remoteTime != std::wstring::npos)
                << plib::TString(message).ToUtf8();
            // "No": the local file stays as it was.
            EXPECT_EQ(TimeOf(folder / "top.bin"), kOlderLocalTime);
        }
    }
}

// A download takes the size and time of the file it fetched, not those its pane listed (FTP and SFTP
// version 4, through Copy and Paste): a file that the server's side changed after the pane listed it
// (new bytes, a newer time) comes with the new time and its row shows the new size; a link on the
// server comes with its content's time and size, not the link's own; and over SFTP a file of 1960
// shows its date in the pane and keeps it on disk. (The downloads took the listing's time and size:
// the changed file dated as the old one, the link dated as the link, and the 1960 file showed no date
// and kept the moment it arrived.)
TEST_F(MainFrameFileTimes, ADownloadTakesTheTimeAndSizeOfTheFileItFetched)
{
    constexpr std::time_t kListedTime = 1594816200;   // 2020-07-15 12:30 UTC
    constexpr std::time_t kChangedTime = 1786710600;  // 2026-08-14 12:30 UTC
    constexpr std::time_t kContentTime = 1705321800;  // 2024-01-15 12:30 UTC
    constexpr std::time_t kLinkTime = 1642249800;     // 2022-01-15 12:30 UTC
    constexpr std::time_t kEarlyTime = -315576000;    // 1960-01-01 12:00 UTC
    const std::string listed = testsupport::PatternBytes(20000, 61);
    const std::string changed = testsupport::PatternBytes(25000, 62);
    const std::string content = testsupport::PatternBytes(30000, 63);
    const std::string early = testsupport::PatternBytes(4000, 64);
    struct Kind {
        const char* name;
        plib::TString type;
        int port;
        bool before1970;  // the protocol carries a time before 1970 (SFTP version 4)
    } const kinds[] = {
        {"ftp", Ftp::PlainFtpText(), s_Server->FtpPort(), false},
        {"sftp", Ftp::SecureFtpText(), s_Server->SftpPort(), true},
    };
    CFileBrowserDialog& local = LocalPane();
    CFileTransferDialog& window = *m_Frame->UI.Transfers;
    const int sizeColumn = window.GetGrid()->FindColumnByHeaderText(Tr(L"Size"));
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string folder = std::string("fetched-") + kind.name;
        SetTime(s_Server->PutFile(folder + "/changed.bin", listed), kListedTime);
        const fs::path target = s_Server->PutFile(folder + "/target.bin", content);
        SetTime(target, kContentTime);
        const fs::path link = target.parent_path() / "link.bin";
        ASSERT_EQ(::symlink("target.bin", link.c_str()), 0);
        const timespec linkTimes[2] = {{kLinkTime, 0}, {kLinkTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);
        std::vector<std::wstring> names = {L"changed.bin", L"link.bin"};
        if (kind.before1970) {
            SetTime(s_Server->PutFile(folder + "/early.bin", early), kEarlyTime);
            names.push_back(L"early.bin");
        }

        CRegisteredFtpServer record = ProftpdRecord(folder);
        record.Type = kind.type;
        record.Address = W("127.0.0.1:" + std::to_string(kind.port));
        record.DefaultRemotePath = W("/" + folder + "/");
        CFileBrowserDialog& remote = Connect(record, record.DefaultRemotePath.ToStdWString());
        ASSERT_TRUE(WaitListed(remote, record.DefaultRemotePath.ToStdWString()));
        if (kind.before1970)
            EXPECT_EQ(DateShown(remote, L"early.bin"), FormatFileDate(TimeTToFileTime(kEarlyTime), true).ToStdWString());
        // The server's side changes the file after the pane listed it.
        SetTime(s_Server->PutFile(folder + "/changed.bin", changed), kChangedTime);

        const fs::path into = m_Dir.Path() / folder;
        fs::create_directories(into);
        const std::wstring localFolder = W(into.string() + "/");
        local.ChangeDirectory(true, plib::TString(), localFolder);
        ASSERT_TRUE(WaitListed(local, localFolder));
        const auto earlier = window.GetTransfers();
        Paste(remote, local, names);
        const auto added = [&] {
            std::vector<std::shared_ptr<CFileTransfer>> jobs;
            for (const auto& job : window.GetTransfers())
                if (std::find(earlier.begin(), earlier.end(), job) == earlier.end())
                    jobs.push_back(job);
            return jobs;
        };
        const auto jobOf = [&](const std::wstring& name) -> std::shared_ptr<CFileTransfer> {
            for (const auto& job : added())
                if (GetFileNameFromPath(job->GetTargetPath()).ToStdWString() == name)
                    return job;
            return nullptr;
        };
        ASSERT_TRUE(kittest::WaitUntil([&] { return added().size() == names.size(); }, 60000)) << added().size();

        struct Expected {
            std::wstring name;
            const std::string* bytes;
            std::time_t time;
        };
        std::vector<Expected> expected = {{L"changed.bin", &changed, kChangedTime}, {L"link.bin", &content, kContentTime}};
        if (kind.before1970)
            expected.push_back({L"early.bin", &early, kEarlyTime});
        for (const Expected& file : expected) {
            SCOPED_TRACE(plib::TString(file.name).ToUtf8());
            const std::shared_ptr<CFileTransfer> job = jobOf(file.name);
            ASSERT_NE(job, nullptr);
            EXPECT_TRUE(transferstest::WaitForCellText(window, job, sizeColumn, TrByteSize(file.bytes->size()),
                                                       std::chrono::seconds(60)));
            EXPECT_TRUE(kittest::WaitUntil([&] { return job->IsFinished(true); }, 60000));
            EXPECT_TRUE(job->IsComplete()) << job->GetStatus().GetText(true).ToUtf8();
            const fs::path path = into / plib::TString(file.name).ToUtf8();
            EXPECT_TRUE(testsupport::ReadWholeFile(path) == *file.bytes);
            EXPECT_EQ(TimeOf(path), file.time);
            // The local pane shows the file's time.
            const std::wstring shown = FormatFileDate(TimeTToFileTime(file.time), true).ToStdWString();
            EXPECT_TRUE(kittest::WaitUntil([&] { return DateShown(local, file.name) == shown; }, 30000))
                << "the local pane shows " << plib::TString(DateShown(local, file.name)).ToUtf8() << ", not "
                << plib::TString(shown).ToUtf8();
        }
    }
}

// An upload over a row of a server pane sorted by "Date modified" (FTP and SFTP, Copy and Paste,
// "Yes" to the overwrite question) leaves the row with the server's file's date and in its place by
// it, without a new listing: over SFTP the local file's time (the server's file gets it), over FTP
// the time the server gave the file (it stores the upload's moment). (Over FTP the row took the
// local file's time, and stood where that put it.)
TEST_F(MainFrameFileTimes, AnUploadOverARowLeavesItsDateAndPlaceInADateSortedPane)
{
    constexpr std::time_t kOldTime = 1594816200;    // 2020-07-15 12:30 UTC, the file uploaded over
    constexpr std::time_t kMiddleTime = 1642249800; // 2022-01-15 12:30 UTC
    constexpr std::time_t kNewTime = 1705321800;    // 2024-01-15 12:30 UTC
    constexpr std::time_t kLocalTime = 1673785800;  // 2023-01-15 12:30 UTC, between the two
    struct Kind {
        const char* name;
        plib::TString type;
        int port;
        bool utc;        // the pane shows times in local time (SFTP), else as the server printed them
        bool keepsTime;  // the server's file gets the local file's time
    } const kinds[] = {
        {"ftp", Ftp::PlainFtpText(), s_Server->FtpPort(), false, false},
        {"sftp", Ftp::SecureFtpText(), s_Server->SftpPort(), true, true},
    };
    m_OverwriteAnswer = L"1";  // "Yes"
    CFileBrowserDialog& local = LocalPane();
    CFileTransferDialog& window = *m_Frame->UI.Transfers;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string folder = std::string("uploaded-") + kind.name;
        const fs::path over = s_Server->PutFile(folder + "/over.txt", "the server's old file");
        SetTime(over, kOldTime);
        SetTime(s_Server->PutFile(folder + "/middle.txt", "middle"), kMiddleTime);
        SetTime(s_Server->PutFile(folder + "/new.txt", "new"), kNewTime);
        const fs::path from = m_Dir.Path() / folder;
        fs::create_directories(from);
        ASSERT_TRUE(testsupport::WriteWholeFile(from / "over.txt", "the local file, uploaded over the old one"));
        SetTime(from / "over.txt", kLocalTime);
        const std::wstring localFolder = W(from.string() + "/");
        local.ChangeDirectory(true, plib::TString(), localFolder);
        ASSERT_TRUE(WaitListed(local, localFolder));

        CRegisteredFtpServer record = ProftpdRecord(folder);
        record.Type = kind.type;
        record.Address = W("127.0.0.1:" + std::to_string(kind.port));
        record.DefaultRemotePath = W("/" + folder + "/");
        CFileBrowserDialog& remote = Connect(record, record.DefaultRemotePath.ToStdWString());
        ASSERT_TRUE(WaitListed(remote, record.DefaultRemotePath.ToStdWString()));
        remote.UI.FileList->SortByColumn(remote.ColumnOf(L"Date modified"), true);
        ASSERT_EQ(RowNames(remote), (std::vector<std::wstring>{L"over.txt", L"middle.txt", L"new.txt"}));

        const auto earlier = window.GetTransfers();
        const std::size_t asked = QuestionCount();
        SelectRows(local, {L"over.txt"});
        local.OnCommand(CFileBrowserDialog::IdCopy);
        remote.UI.FileList->GetView()->clearSelection();
        remote.OnCommand(CFileBrowserDialog::IdPaste);
        std::shared_ptr<CFileTransfer> job;
        ASSERT_TRUE(kittest::WaitUntil([&] {
            for (const auto& queued : window.GetTransfers())
                if (std::find(earlier.begin(), earlier.end(), queued) == earlier.end())
                    job = queued;
            return job != nullptr && job->IsFinished(true);
        }, 60000));
        EXPECT_GT(QuestionCount(), asked) << "the upload was asked about";
        EXPECT_TRUE(job->IsComplete()) << job->GetStatus().GetText(true).ToUtf8();
        ASSERT_TRUE(testsupport::ReadWholeFile(over) == "the local file, uploaded over the old one");
        const std::time_t stored = TimeOf(over);
        if (kind.keepsTime)
            EXPECT_EQ(stored, kLocalTime);
        // The row shows the server's file's time and stands where that time puts it.
        const std::wstring shown = FormatFileDate(TimeTToFileTime(stored), kind.utc).ToStdWString();
        const std::vector<std::wstring> order = stored < kMiddleTime ? std::vector<std::wstring>{L"over.txt", L"middle.txt", L"new.txt"}
                                                : stored < kNewTime ? std::vector<std::wstring>{L"middle.txt", L"over.txt", L"new.txt"}
                                                                    : std::vector<std::wstring>{L"middle.txt", L"new.txt", L"over.txt"};
        EXPECT_TRUE(kittest::WaitUntil([&] { return DateShown(remote, L"over.txt") == shown && RowNames(remote) == order; },
                                       30000))
            << "the row shows " << plib::TString(DateShown(remote, L"over.txt")).ToUtf8() << ", not "
            << plib::TString(shown).ToUtf8() << "; rows " << plib::TString(RowNames(remote)[0]).ToUtf8() << ", "
            << plib::TString(RowNames(remote)[1]).ToUtf8() << ", " << plib::TString(RowNames(remote)[2]).ToUtf8();
    }
}

} // namespace
