// corvane-test: sanitize
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <sys/stat.h>
#include <utime.h>

#include "base/path_utils.h"
#include "ftp_test_support.h"
#include "support/child_run.h"
#include "support/stub_client.h"
#include "support/temp_dir.h"
#include "transfer/local_ftp_client.h"

namespace {

// Records every report with the thread it arrived on.
class CRecordingHandler : public Ftp::IClientHandler
{
public:
    // A flat record of one callback. The path field holds the first path argument: the source for
    // a rename, the local file for a transfer, and empty for a connect. The entries field holds a
    // listing's size, the sum of done and total bytes for a transfer, and zero otherwise.
    struct Report {
        std::string what;
        int code;
        std::wstring path;
        std::size_t entries;
        DWORD thread;
    };

    // Only the number of entries is kept, not the entries themselves, so tests compare counts and
    // paths of listings.
    void OnListFiles(Ftp::ErrorCode r, const plib::TString& path, const std::vector<WIN32_FIND_DATAW>& entries) override
    {
        Add({"list", r.code, path.ToStdWString(), entries.size(), GetCurrentThreadId()});
    }
    void OnCreateDirectory(Ftp::ErrorCode r, const plib::TString& path) override { Add({"mkdir", r.code, path.ToStdWString(), 0, GetCurrentThreadId()}); }
    void OnRemoveDirectory(Ftp::ErrorCode r, const plib::TString& path) override { Add({"rmdir", r.code, path.ToStdWString(), 0, GetCurrentThreadId()}); }
    void OnDeleteFile(Ftp::ErrorCode r, const plib::TString& path) override { Add({"delete", r.code, path.ToStdWString(), 0, GetCurrentThreadId()}); }
    // The new name is not recorded; only the source path is kept.
    void OnRename(Ftp::ErrorCode r, const plib::TString& from, const plib::TString&) override { Add({"rename", r.code, from.ToStdWString(), 0, GetCurrentThreadId()}); }
    void OnTransfer(Ftp::ErrorCode r, bool upload, const plib::TString& local, const plib::TString&, std::uint64_t done, std::uint64_t total) override
    {
        // Done and total are added into one number, so a zero here means both byte counts were
        // zero.
        Add({upload ? "upload" : "download", r.code, local.ToStdWString(), static_cast<std::size_t>(done + total), GetCurrentThreadId()});
    }
    void OnConnect(Ftp::ErrorCode r, const plib::CInetAddress&, const plib::TString&, const plib::TString&) override { Add({"connect", r.code, L"", 0, GetCurrentThreadId()}); }

    // Moves the stored reports out under the lock and leaves the list empty. Each call therefore
    // returns only what arrived since the previous call, which the polling test relies on.
    std::vector<Report> Take()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return std::move(m_Reports);
    }

private:
    // Callbacks may arrive on the client's worker thread while the test thread calls Take, hence
    // the lock in both.
    void Add(Report report)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Reports.push_back(std::move(report));
    }
    std::mutex m_Lock;
    std::vector<Report> m_Reports;
};

// Each test gets a fresh temporary folder, a new client and a recording handler installed on that
// client.
class LocalClient : public testing::Test
{
protected:
    void SetUp() override
    {
        m_Client = std::make_shared<Ftp::CLocalFtpClient>();
        m_Handler = std::make_shared<CRecordingHandler>();
        m_Client->SetHandler(m_Handler);
        // The files cover a plain name, a name with a space and 70000 bytes, a non-ASCII name, a
        // dot file and a nested file, so the top of the folder holds five entries: four files and
        // the folder sub.
        m_Dir.WriteFile("plain.txt", "12345");
        m_Dir.WriteFile("with space.bin", std::string(70000, 'x'));
        m_Dir.WriteFile("\xc3\xa9t\xc3\xa9.txt", "utf");
        m_Dir.WriteFile(".hidden", "h");
        m_Dir.WriteFile("sub/inner.txt", "inner");
        struct utimbuf times {1262304000, 1262304000};  // 2010-01-01 00:00:00 UTC
        ::utime((m_Dir.Path() / "plain.txt").c_str(), &times);
    }

    // Root has no trailing slash; At joins a relative name under the folder.
    plib::TString Root() const { return plib::TString(m_Dir.Path().string()); }
    plib::TString At(const char* name) const { return plib::TString((m_Dir.Path() / name).string()); }

    // Declared before the client and handler, so it is destroyed after them and the folder
    // outlives the client working in it.
    testsupport::CTempDir m_Dir{"corvane-local"};
    std::shared_ptr<Ftp::CLocalFtpClient> m_Client;
    std::shared_ptr<CRecordingHandler> m_Handler;
};

// Linear search by exact name. The pointer refers into entries and stays valid only while that
// vector is unchanged.
const WIN32_FIND_DATAW* FindEntry(const std::vector<WIN32_FIND_DATAW>& entries, const std::wstring& name)
{
    for (const auto& e : entries)
        if (e.cFileName == name) return &e;
    return nullptr;
}

TEST_F(LocalClient, ListsNamesSizesTimesAndFolders)
{
    std::vector<WIN32_FIND_DATAW> entries;
    // With the trailing slash the folder's contents are listed.
    Ftp::ErrorCode result = m_Client->ListFiles(Root() + L"/", entries);
    EXPECT_EQ(result.code, 0);
    // Five entries: the four top-level files and the folder sub. The file inside sub is not
    // listed, and the dot entries are checked below.
    ASSERT_EQ(entries.size(), 5u);
    const auto* plain = FindEntry(entries, L"plain.txt");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(GetFindDataSize(*plain), 5u);
    EXPECT_EQ(FileTimeToTimeT(plain->ftLastWriteTime), 1262304000);
    const auto* spaced = FindEntry(entries, L"with space.bin");
    ASSERT_NE(spaced, nullptr);
    EXPECT_EQ(GetFindDataSize(*spaced), 70000u);
    EXPECT_NE(FindEntry(entries, L"\u00e9t\u00e9.txt"), nullptr);
    EXPECT_NE(FindEntry(entries, L".hidden"), nullptr);
    const auto* sub = FindEntry(entries, L"sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(IsDirectoryEntry(*sub));
    EXPECT_EQ(FindEntry(entries, L"."), nullptr);
    EXPECT_EQ(FindEntry(entries, L".."), nullptr);

    // A listing reports twice: first with code 6 and no entries, then with the final result. The
    // final report names the folder without the trailing slash that was asked for.
    auto reports = m_Handler->Take();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].code, 6);
    EXPECT_EQ(reports[0].entries, 0u);
    EXPECT_EQ(reports[1].code, 0);
    EXPECT_EQ(reports[1].entries, 5u);
    EXPECT_EQ(reports[1].path, Root().ToStdWString());
}

TEST_F(LocalClient, ListingPatternsFilesAndMissingFolders)
{
    // reportsParent says whether the final report names the parent folder rather than the path
    // listed. Patterns report their folder even when that folder is missing.
    struct Case { std::string relative; int code; std::size_t count; bool reportsParent; };
    const Case cases[] = {
        {"*.txt", 0, 2, true},          // pattern in its folder
        {"*.none", 0, 0, true},         // a pattern that matches nothing: the folder holds no such entry
        {"missing", 1, 0, false},       // nothing of that name in an existing folder
        {"PLAIN.TXT", 1, 0, false},     // names differ by case
        {"nofolder/x", 1, 0, false},    // the parent does not exist
        {"nofolder/*.txt", 1, 0, true}, // a pattern in a folder that does not exist
        {"sub/inner.txt", 0, 1, false}, // one file: its full path is the name and the reported path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        std::vector<WIN32_FIND_DATAW> entries;
        plib::TString path = At(c.relative.c_str());
        Ftp::ErrorCode result = m_Client->ListFiles(path, entries);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(entries.size(), c.count);
        auto reports = m_Handler->Take();
        // Every listing reports twice, failures included.
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].code, c.code);
        EXPECT_EQ(reports[1].entries, c.count);
        EXPECT_EQ(reports[1].path, (c.reportsParent ? plib::GetParentPath(path) : path).ToStdWString());
        // A listing of a single file returns one entry whose name is the full path, not only its
        // last element.
        if (c.code == 0 && !c.reportsParent) {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].cFileName, path.ToStdWString());
        }
    }
}

// Both "/" and the empty path list the file system's root; this is checked by looking for its tmp
// entry.
TEST_F(LocalClient, RootListsTheTopOfTheTree)
{
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(m_Client->ListFiles(L"/", entries).code, 0);
    EXPECT_NE(FindEntry(entries, L"tmp"), nullptr);
    EXPECT_EQ(m_Client->ListFiles(L"", entries).code, 0);
    EXPECT_NE(FindEntry(entries, L"tmp"), nullptr);
}

TEST_F(LocalClient, FileOperationsReportCompleteOrAccessDenied)
{
    // Success gives 0 here. Every refusal gives 3, whether the folder already exists, is not empty
    // or the file is missing.
    EXPECT_EQ(m_Client->CreateDirectory(At("made")).code, 0);
    EXPECT_EQ(m_Client->CreateDirectory(At("made")).code, 3);
    EXPECT_EQ(m_Client->RemoveDirectory(At("made")).code, 0);
    EXPECT_EQ(m_Client->RemoveDirectory(At("sub")).code, 3);  // not empty
    EXPECT_EQ(m_Client->DeleteFile(At("missing.txt")).code, 3);
    EXPECT_EQ(m_Client->DeleteFile(At(".hidden")).code, 0);
    EXPECT_EQ(m_Client->Rename(At("plain.txt"), At("renamed.txt")).code, 0);
    EXPECT_EQ(m_Dir.ReadFile("renamed.txt"), "12345");

    // Each call reports once, failed ones included, in call order.
    auto reports = m_Handler->Take();
    std::vector<std::string> order;
    for (const auto& r : reports) order.push_back(r.what);
    EXPECT_EQ(order, (std::vector<std::string>{"mkdir", "mkdir", "rmdir", "rmdir", "delete", "delete", "rename"}));
}

TEST_F(LocalClient, RenameOntoAnExistingNameFailsAndKeepsBoth)
{
    m_Dir.WriteFile("other.txt", "other");
    // The local rename does not replace: with both names taken it fails with 3, and both files
    // keep their contents.
    EXPECT_EQ(m_Client->Rename(At("plain.txt"), At("other.txt")).code, 3);
    EXPECT_EQ(m_Dir.ReadFile("plain.txt"), "12345");
    EXPECT_EQ(m_Dir.ReadFile("other.txt"), "other");
}

TEST_F(LocalClient, TransfersAreNotOfferedAndTouchNothing)
{
    // Transfers return -1 at once and write no file, yet each still reports to the handler.
    EXPECT_EQ(m_Client->Upload(At("plain.txt"), At("copy.txt"), 0).code, -1);
    EXPECT_EQ(m_Client->Download(At("copy2.txt"), At("plain.txt")).code, -1);
    EXPECT_FALSE(std::filesystem::exists(m_Dir.Path() / "copy.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir.Path() / "copy2.txt"));
    auto reports = m_Handler->Take();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].what, "upload");
    EXPECT_EQ(reports[0].entries, 0u);  // zero byte counts
    EXPECT_EQ(reports[1].what, "download");

    // GetCurrentDirectory and SetTransferType also return -1, but neither reports nor changes its
    // argument.
    plib::TString path = L"unchanged";
    EXPECT_EQ(m_Client->GetCurrentDirectory(path).code, -1);
    EXPECT_EQ(path, plib::TString(L"unchanged"));
    EXPECT_EQ(m_Client->SetTransferType(true).code, -1);
    EXPECT_TRUE(m_Handler->Take().empty());
}

TEST_F(LocalClient, PostedOperationsReportOnTheClientsWorkerThread)
{
    // PostCall runs the call on the client's worker thread instead of the caller's. The mkdir is
    // posted first, so the listing that follows sees the new folder.
    m_Client->PostCall(&Ftp::IClient::CreateDirectory, At("posted"));
    std::vector<WIN32_FIND_DATAW> unused;
    m_Client->PostCall(&Ftp::IClient::ListFiles, Root(), unused);
    std::vector<CRecordingHandler::Report> reports;
    // Polls up to 500 times with 10 ms sleeps, about five seconds in all, until the mkdir report
    // and the listing's two reports have arrived.
    for (int i = 0; i < 500 && reports.size() < 3; ++i) {
        auto more = m_Handler->Take();
        reports.insert(reports.end(), more.begin(), more.end());
        if (reports.size() < 3) usleep(10000);
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].what, "mkdir");
    EXPECT_EQ(reports[0].code, 0);
    // Six entries: the five from SetUp plus posted, which shows the calls ran in the order posted.
    EXPECT_EQ(reports[2].entries, 6u);
    // All reports come from one thread, and it is not the test's thread.
    for (const auto& r : reports) {
        EXPECT_NE(r.thread, GetCurrentThreadId());
        EXPECT_EQ(r.thread, reports[0].thread);
    }
}

TEST_F(LocalClient, FileInfoFindsTheNameInItsParentAndCreatesPaths)
{
    WIN32_FIND_DATAW entry;
    std::vector<WIN32_FIND_DATAW> work;
    // Code 0 means found. The entry's name is the last element only, unlike the single-file
    // listing above.
    EXPECT_EQ(m_Client->GetFileInfo(At("plain.txt"), entry, work).code, 0);
    EXPECT_EQ(entry.cFileName, L"plain.txt");
    EXPECT_EQ(GetFindDataSize(entry), 5u);
    // Another letter case is another name on this file system.
    EXPECT_EQ(m_Client->GetFileInfo(At("PLAIN.TXT"), entry, work).code, 2);
    // On a miss the code is 2, and the entry is left zeroed rather than holding data from the
    // previous hit.
    EXPECT_EQ(m_Client->GetFileInfo(At("absent"), entry, work).code, 2);
    EXPECT_EQ(entry, WIN32_FIND_DATAW{});

    // Creates every missing folder along the path. Asking again for a path that exists still
    // returns 0, as does a path of one relative element.
    EXPECT_EQ(m_Client->CreateDirectoryPath(At("a/b/c")).code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(m_Dir.Path() / "a/b/c"));
    EXPECT_EQ(m_Client->CreateDirectoryPath(At("a/b/c")).code, 0);
    EXPECT_EQ(m_Client->CreateDirectoryPath(L"x").code, 0);
}

// A folder that the user may not read, or may read but not search (each entry's details need it),
// is refused with "Access denied" and the system's reason in the log, never listed as an empty
// folder; so is a pattern or a name in such a folder. The tests run as root, whom no permission
// binds: the cases run in a child as an unprivileged user.
TEST(LocalClientPermissions, AFolderTheUserMayNotReadIsRefusedNotListedEmpty)
{
    // Runs only the child half's tests, in a child process as an unprivileged user, and expects
    // them to pass.
    testsupport::ExpectUnprivilegedRunPasses("LocalClientPermissionsChildHalf.*");
}

TEST(LocalClientPermissionsChildHalf, AFolderTheUserMayNotReadIsRefusedNotListedEmpty)
{
    std::string error;
    // Dropping fails with an empty error when this is not the child started above, and the test
    // then skips. A non-empty error means the drop itself failed.
    if (!testsupport::DropToUnprivilegedUser(&error)) {
        ASSERT_TRUE(error.empty()) << error;
        GTEST_SKIP() << "runs only as the child of LocalClientPermissions";
    }
    struct Case {
        const char* name;
        mode_t mode;          // of the folder, owned by the user
        const char* listed;   // appended to the folder's path
        const char* shown;    // appended to the folder's path in the final report and the log
        int code;
        std::size_t entries;
    };
    // 0300 lets the owner write and search but not read, 0400 read but not search, 0500 read and
    // search. The pattern and name cases fail at the folder, so their report and log name the
    // folder with a slash.
    const Case cases[] = {
        {"write and search only", 0300, "/", "", Ftp::kAccessDenied, 0},
        {"read only, no search", 0400, "/", "", Ftp::kAccessDenied, 0},
        {"no permission at all", 0000, "", "", Ftp::kAccessDenied, 0},
        {"a pattern in a folder that may not be read", 0300, "/*.txt", "/", Ftp::kAccessDenied, 0},
        {"a file by name in a folder that may not be read", 0300, "/inner.txt", "/", Ftp::kAccessDenied, 0},
        {"read and search", 0500, "/", "", Ftp::kComplete, 1},
        {"every permission", 0700, "", "", Ftp::kComplete, 1},
    };
    testsupport::CTempDir dir("corvane-locked");
    auto client = std::make_shared<Ftp::CLocalFtpClient>();
    auto handler = std::make_shared<CRecordingHandler>();
    client->SetHandler(handler);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, folder0, folder1 and so on, holding one file. The file is
        // written before the mode changes, so the user can still create it.
        const std::string folder = (dir.Path() / ("folder" + std::to_string(i))).string();
        dir.WriteFile("folder" + std::to_string(i) + "/inner.txt", "inner");
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // A new log writer per case, so the check for the reason sees only this case's lines.
        auto log = std::make_shared<ftptest::CLogCollector>();
        client->GetLogger()->SetWriter(log);

        std::vector<WIN32_FIND_DATAW> entries;
        // The mode is set back to 0700 right after the call, before any assertion can leave the
        // case, so later cases and the removal of the temporary folder are not blocked.
        const Ftp::ErrorCode result = client->ListFiles(plib::TString::FromUtf8(folder + c.listed), entries);
        ::chmod(folder.c_str(), 0700);

        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(entries.size(), c.entries);
        const auto reports = handler->Take();
        ASSERT_EQ(reports.size(), 2u);
        // The first report is the in-progress one, as for every listing. The final report carries
        // the refusal or the one entry.
        EXPECT_EQ(reports[0].code, Ftp::kInProgress);
        EXPECT_EQ(reports[1].code, c.code);
        EXPECT_EQ(reports[1].entries, c.entries);
        // The reason carries the system's error number 13 with its text. For the successful cases
        // the log must not contain it.
        const std::string reason = "Could not read the folder " + folder + c.shown + ": [13] Permission denied";
        EXPECT_EQ(log->Contains(reason), c.code == Ftp::kAccessDenied) << reason;
        if (c.code == Ftp::kAccessDenied) {
            EXPECT_EQ(result.GetText(), plib::TString(L"Access denied"));
            EXPECT_EQ(reports[1].path, plib::TString::FromUtf8(folder + c.shown).ToStdWString());
        }
    }
}

TEST(ClientInterface, RemoteParentPathDropsTheLastElement)
{
    struct Case { const wchar_t* path; const wchar_t* parent; };
    // The parent keeps its trailing slash: "/pub/" drops "pub/" and gives "/". A path with no
    // slash before its last element, the root and the empty path all give the empty string.
    const Case cases[] = {{L"/pub/readme.txt", L"/pub/"}, {L"/pub/", L"/"}, {L"/a/b", L"/a/"}, {L"ab", L""}, {L"/", L""}, {L"", L""}};
    for (const auto& c : cases) EXPECT_EQ(Ftp::IClient::RemoteParentPath(c.path), plib::TString(c.parent)) << plib::TString(c.path).ToUtf8();
}

// A server held in memory whose rename replaces what has the new name (as ProFTPD's RNTO does);
// each operation reports to the handler, and the renames and deletions named are refused.
class CReplacingServer : public testsupport::CStubClient
{
public:
    // Stop is called here, in the derived destructor, before the maps and sets below are
    // destroyed.
    ~CReplacingServer() override { Stop(60000); }

    // Lists the direct children of folder, which ends in a slash as RemoteParentPath returns it.
    // For "/r/", the file "/r/a.txt" has that parent and is listed as "a.txt". Files come first,
    // sized by their contents, then folders marked as directories.
    Ftp::ErrorCode ListFiles(const plib::TString& folder, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        entries.clear();
        for (const auto& [path, bytes] : files)
            if (Ftp::IClient::RemoteParentPath(path) == folder.ToStdWString()) {
                WIN32_FIND_DATAW entry{};
                entry.cFileName = path.substr(folder.Length());
                entry.nFileSizeLow = static_cast<DWORD>(bytes.size());
                entries.push_back(entry);
            }
        for (const std::wstring& path : folders)
            if (Ftp::IClient::RemoteParentPath(path) == folder.ToStdWString()) {
                WIN32_FIND_DATAW entry{};
                entry.cFileName = path.substr(folder.Length());
                entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
                entries.push_back(entry);
            }
        // The result goes to Report together with the handler call to make; whatever Report
        // returns is returned.
        return Report(Ftp::ErrorCode(), [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnListFiles(r, folder, entries); });
    }
    // Every attempt is logged in renames, refused ones too. A pair in refusedRenames, or a target
    // that is a folder, is refused, and a missing source is not found. Otherwise the contents move
    // to the new name, overwriting any file already there.
    Ftp::ErrorCode Rename(const plib::TString& from, const plib::TString& to) override
    {
        renames.push_back(from.ToStdWString() + L" > " + to.ToStdWString());
        int code = Ftp::kComplete;
        if (refusedRenames.count(from.ToStdWString() + L" > " + to.ToStdWString()) || folders.count(to.ToStdWString()))
            code = Ftp::kAccessDenied;
        else if (!files.count(from.ToStdWString()))
            code = Ftp::kFileNotFound;
        if (code == Ftp::kComplete) {
            files[to.ToStdWString()] = files[from.ToStdWString()];
            files.erase(from.ToStdWString());
        }
        return Report(Ftp::ErrorCode(L"", code), [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnRename(r, from, to); });
    }
    // Makes the folder where no entry has its name: exactly, or in any letter case with `caseBlind`
    // (a server that does not keep case).
    Ftp::ErrorCode CreateDirectory(const plib::TString& path) override
    {
        // Every call is logged in created, whether or not a folder is made.
        created.push_back(path.ToStdWString());
        auto same = [&](const std::wstring& other) {
            return caseBlind ? plib::TString(other).ToLower() == path.ToLower() : other == path.ToStdWString();
        };
        // A folder or a file can take the name. Case-blind, "/r/DIR" takes "/r/dir". A taken name
        // gives kError and changes nothing.
        const bool taken = std::any_of(folders.begin(), folders.end(), same) ||
                           std::any_of(files.begin(), files.end(), [&](const auto& file) { return same(file.first); });
        if (!taken) folders.insert(path.ToStdWString());
        return Report(Ftp::ErrorCode(L"", taken ? Ftp::kError : Ftp::kComplete),
                      [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnCreateDirectory(r, path); });
    }
    Ftp::ErrorCode DeleteFile(const plib::TString& path) override
    {
        // Fails with kAccessDenied when deletes are refused or no file has the path; folders are
        // never deleted here.
        const bool deleted = !refuseDelete && files.erase(path.ToStdWString()) == 1;
        return Report(Ftp::ErrorCode(L"", deleted ? Ftp::kComplete : Ftp::kAccessDenied),
                      [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnDeleteFile(r, path); });
    }

    // Full paths mapped to contents; a listing's sizes are the content lengths.
    std::map<std::wstring, std::string> files;
    // Full folder paths without a trailing slash, so listing "/" shows "/r" as "r".
    std::set<std::wstring> folders;
    std::set<std::wstring> refusedRenames;   // "FROM > TO"
    bool refuseDelete = false;
    bool caseBlind = false;
    // Each rename attempt as "FROM > TO", in order.
    std::vector<std::wstring> renames;
    std::vector<std::wstring> created;
};

// A rename onto a file of the new name moves that file aside first and deletes it only after the
// rename worked; whatever step fails, a file of the user's is where the result says.
TEST(ClientInterface, AReplacingRenameLosesNothingWhateverStepFails)
{
    // In the second case ".replaced" is taken exactly and ".replaced-2" in another letter case, so
    // the file goes aside as ".replaced-3".
    struct Case {
        const char* name;
        std::map<std::wstring, std::string> files;   // besides /r/a.txt "A" and /r/b.txt "B"
        std::set<std::wstring> refused;
        bool refuseDelete;
        int code;
        const wchar_t* text;
        std::map<std::wstring, std::string> after;
        std::vector<std::wstring> renames;
    } const cases[] = {
        {"the file goes aside and is deleted after the rename", {}, {}, false, Ftp::kComplete, L"",
         {{L"/r/b.txt", "A"}},
         {L"/r/b.txt > /r/b.txt.replaced", L"/r/a.txt > /r/b.txt"}},
        {"the names taken are skipped, in any letter case", {{L"/r/b.txt.replaced", "X"}, {L"/r/B.TXT.REPLACED-2", "Y"}}, {},
         false, Ftp::kComplete, L"",
         {{L"/r/b.txt", "A"}, {L"/r/b.txt.replaced", "X"}, {L"/r/B.TXT.REPLACED-2", "Y"}},
         {L"/r/b.txt > /r/b.txt.replaced-3", L"/r/a.txt > /r/b.txt"}},
        {"the rename fails: the file is put back", {}, {L"/r/a.txt > /r/b.txt"}, false, Ftp::kError,
         L"Access denied (the file /r/b.txt is kept as it was)",
         {{L"/r/a.txt", "A"}, {L"/r/b.txt", "B"}},
         {L"/r/b.txt > /r/b.txt.replaced", L"/r/a.txt > /r/b.txt", L"/r/b.txt.replaced > /r/b.txt"}},
        {"the rename and the way back fail: the file stays aside", {},
         {L"/r/a.txt > /r/b.txt", L"/r/b.txt.replaced > /r/b.txt"}, false, Ftp::kError,
         L"Access denied (the file /r/b.txt is kept as /r/b.txt.replaced)",
         {{L"/r/a.txt", "A"}, {L"/r/b.txt.replaced", "B"}},
         {L"/r/b.txt > /r/b.txt.replaced", L"/r/a.txt > /r/b.txt", L"/r/b.txt.replaced > /r/b.txt"}},
        {"the file cannot go aside: nothing changes", {}, {L"/r/b.txt > /r/b.txt.replaced"}, false, Ftp::kAccessDenied,
         L"Could not move /r/b.txt aside: Access denied",
         {{L"/r/a.txt", "A"}, {L"/r/b.txt", "B"}},
         {L"/r/b.txt > /r/b.txt.replaced"}},
        {"the file aside cannot be deleted: it stays beside the renamed one", {}, {}, true, Ftp::kComplete, L"",
         {{L"/r/b.txt", "A"}, {L"/r/b.txt.replaced", "B"}},
         {L"/r/b.txt > /r/b.txt.replaced", L"/r/a.txt > /r/b.txt"}},
    };
    // Each case starts a new server with a.txt holding "A" and b.txt holding "B" under "/r", then
    // replaces b.txt with a.txt.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_shared<CReplacingServer>();
        server->files = c.files;
        server->files[L"/r/a.txt"] = "A";
        server->files[L"/r/b.txt"] = "B";
        server->refusedRenames = c.refused;
        server->refuseDelete = c.refuseDelete;
        auto handler = std::make_shared<CRecordingHandler>();
        server->SetHandler(handler);

        // The result's code and text describe the outcome; the file map and the rename log show
        // each step taken.
        const Ftp::ErrorCode result = server->RenameReplacing(L"/r/a.txt", L"/r/b.txt");
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.text, plib::TString(c.text));
        EXPECT_EQ(server->files, c.after);
        EXPECT_EQ(server->renames, c.renames);
        // The handler hears of the rename only, not of its steps; and is installed again.
        const std::vector<CRecordingHandler::Report> reports = handler->Take();
        // Exactly two reports per case: code 6 first, then the rename's final code.
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].what + std::to_string(reports[0].code), "rename6");
        EXPECT_EQ(reports[1].what + std::to_string(reports[1].code), "rename" + std::to_string(c.code));
        EXPECT_EQ(server->GetHandler().lock(), handler);
    }
}

// Where nothing has the new name, or a folder has it, a replacing rename is the plain rename.
TEST(ClientInterface, AReplacingRenameOntoAFreeNameOrAFolderRenamesOnly)
{
    auto server = std::make_shared<CReplacingServer>();
    server->files[L"/r/a.txt"] = "A";
    server->folders.insert(L"/r/d");
    // Onto a folder only the plain rename is tried, and the server refuses it; no file goes aside.
    EXPECT_EQ(server->RenameReplacing(L"/r/a.txt", L"/r/d").code, Ftp::kAccessDenied);
    // Onto a free name there is one plain rename and no move aside.
    EXPECT_EQ(server->RenameReplacing(L"/r/a.txt", L"/r/new.txt").code, Ftp::kComplete);
    EXPECT_EQ(server->renames, (std::vector<std::wstring>{L"/r/a.txt > /r/d", L"/r/a.txt > /r/new.txt"}));
    EXPECT_EQ(server->files, (std::map<std::wstring, std::string>{{L"/r/new.txt", "A"}}));
}

// Only an entry of exactly the new name is replaced: one whose name differs in letter case only is
// the renamed file itself (a case-only rename) or another file, and the rename is the plain one.
TEST(ClientInterface, AReplacingRenameReplacesOnlyAnEntryOfExactlyTheNewName)
{
    struct Case {
        const char* name;
        std::map<std::wstring, std::string> files;
        const wchar_t* to;
        std::map<std::wstring, std::string> after;
    } const cases[] = {
        {"a case-only rename", {{L"/r/a.txt", "A"}}, L"/r/A.txt", {{L"/r/A.txt", "A"}}},
        {"a name whose other case is taken", {{L"/r/a.txt", "A"}, {L"/r/B.txt", "B"}}, L"/r/b.txt",
         {{L"/r/B.txt", "B"}, {L"/r/b.txt", "A"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_shared<CReplacingServer>();
        server->files = c.files;
        // Exactly one rename is logged per case, so nothing went aside. In the second case
        // "/r/B.txt" keeps its contents.
        EXPECT_EQ(server->RenameReplacing(L"/r/a.txt", c.to).code, Ftp::kComplete);
        EXPECT_EQ(server->renames, (std::vector<std::wstring>{L"/r/a.txt > " + std::wstring(c.to)}));
        EXPECT_EQ(server->files, c.after);
    }
}

// A name that differs in letter case only is another entry: the look-ups that stand for a transfer's
// target (its entry, its state, the folder it goes into) find only an entry of exactly the name. A
// folder is made where only another case of its name is there; a server that does not keep case
// refuses that, and its folder of the other case is the one asked for (never a file of that name).
TEST(ClientInterface, ANameThatDiffersInCaseIsAnotherEntry)
{
    struct Case {
        const char* name;
        std::map<std::wstring, std::string> files;
        std::set<std::wstring> folders;
        bool caseBlind;
        const wchar_t* path;
        int found;                 // GetFileInfo and GetFileState
        std::size_t size;          // of the entry found
        int made;                  // CreateDirectoryPath
        std::vector<std::wstring> created;
    } const cases[] = {
        {"only another case of the name", {{L"/r/A.zip", "100"}}, {}, false, L"/r/a.zip", Ftp::kFileNotFound, 0,
         Ftp::kComplete, {L"/r/a.zip"}},
        {"both cases: the exact one", {{L"/r/A.zip", "100"}, {L"/r/a.zip", "xy"}}, {}, false, L"/r/a.zip", Ftp::kComplete, 2,
         Ftp::kComplete, {}},
        {"a folder of another case", {}, {L"/r/DIR"}, false, L"/r/dir", Ftp::kFileNotFound, 0, Ftp::kComplete, {L"/r/dir"}},
        {"a folder of another case where case is not kept", {}, {L"/r/DIR"}, true, L"/r/dir", Ftp::kFileNotFound, 0,
         Ftp::kComplete, {L"/r/dir"}},
        {"a file of another case where case is not kept", {{L"/r/DIR", "1"}}, {}, true, L"/r/dir", Ftp::kFileNotFound, 0,
         Ftp::kFileNotFound, {L"/r/dir"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_shared<CReplacingServer>();
        server->files = c.files;
        server->folders = c.folders;
        // The parent "/r" exists as a folder in each case, so only the last element is looked up
        // or made.
        server->folders.insert(L"/r");
        server->caseBlind = c.caseBlind;
        WIN32_FIND_DATAW entry;
        std::vector<WIN32_FIND_DATAW> work;
        // GetFileInfo and GetFileState must agree: each finds the entry only by its exact name.
        const Ftp::ErrorCode info = server->GetFileInfo(c.path, entry, work);
        EXPECT_EQ(info.code, c.found);
        if (c.found == Ftp::kComplete) {
            // The entry found carries the last element of the path. In the both-cases case its
            // size is 2, the length of "xy", not 3.
            EXPECT_EQ(entry.cFileName, GetFileNameFromPath(c.path).ToStdWString());
            EXPECT_EQ(GetFindDataSize(entry), c.size);
        }
        EXPECT_EQ(server->GetFileState(c.path, entry).code, c.found);
        // created shows no CreateDirectory call where the exact name exists, and one call
        // otherwise. Case-blind, that call is refused as taken. The result is still complete when
        // the other-case entry is a folder, and not found when it is a file.
        EXPECT_EQ(server->CreateDirectoryPath(c.path).code, c.made);
        EXPECT_EQ(server->created, c.created);
    }
}

TEST(ClientInterface, ReportsToAHandlerThatIsGoneAreSkipped)
{
    // The handler's only owner leaves this scope before any call, so reports have nobody to reach.
    auto client = std::make_shared<Ftp::CLocalFtpClient>();
    {
        auto handler = std::make_shared<CRecordingHandler>();
        client->SetHandler(handler);
    }
    std::vector<WIN32_FIND_DATAW> entries;
    // With its handler gone the client still returns its results, and the reports are dropped.
    EXPECT_EQ(client->ListFiles(L"/", entries).code, 0);
    // An arbitrary command gets the text "Not implemented".
    EXPECT_EQ(client->ExecuteCommand(L"anything").GetText(), plib::TString(L"Not implemented"));
}

}  // namespace
