// The server manager's Export and Import commands: the file dialogs, the messages, the servers of
// the selected folder, the folders imported servers land in, and the properties dialog for every
// name clash. Every dialog is answered in-process by the test answer provider.
#include "servers/server_manager_dialog.h"
#include "servers/server_list_transfer.h"

#include "uikit/tree_ctrl.h"
#include "language/translation.h"
#include "base/data_folder.h"
#include "base/test_answers.h"
#include "platform/qt/gui_dispatcher.h"
#include "transfer/server_list.h"

#include "../uikit/kit_test_app.h"
#include "saved_server_checks.h"
#include "server_test_support.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using corvane_test::ExpectSameSaved;
using corvane_test::U8;
using servertest::Names;
using servertest::Saved;

// Built at namespace scope, so it exists before the first test of this file runs and is destroyed
// only after the last one ends.
servertest::CClientHome g_Home;

// Nothing listens there: the properties dialog's connection test fails at once and asks whether
// to proceed, which the tests answer Yes.
CRegisteredFtpServer Server(const std::wstring& name, const std::wstring& folder = L"", const std::wstring& password = L"")
{
    CRegisteredFtpServer server;
    server.Name = name;
    server.Address = L"127.0.0.1:1";
    server.UserName = L"user";
    // An empty password argument gives each server its own password built from its name. For
    // example, Server(L"top") gets "pw-top", so the tests can tell namesakes apart by password.
    server.Password = password.empty() ? L"pw-" + name : password;
    server.LocalPathToServer = folder;
    return server;
}


// Fixture for every test below. Each test starts without a saved server list, every question the
// dialog asks is logged and answered by Answer, and each call to Manager builds a new dialog.
class ServerManagerTransfer : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The application object must exist before any dialog is constructed. Creating it once per
        // suite keeps it alive for all the tests.
        kittest::EnsureApplication();
        InstallQtInvokerWindows();
    }

    void SetUp() override
    {
        // Removing the saved list makes each test start from nothing; Manager then writes the list
        // that test wants.
        fs::remove(U8(GetServerListPath()));
        // The previous answer function is kept so TearDown can restore it. Until then every
        // question goes through Answer and is logged in m_Asked.
        m_Previous = plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) {
            return std::optional<plib::TString>(Answer(question));
        });
    }
    void TearDown() override
    {
        // The dialog is destroyed while Answer is still installed, so any question raised as it
        // closes is still answered and logged. Only then is the previous function put back.
        m_Manager.reset();
        kittest::Settle();
        plib::SetTestAnswerFunction(m_Previous);
        // Clears a write filter a test installed (see the failed-write test), so later tests write
        // the list normally.
        SetServerListWriteFilter(nullptr);
    }

    // Saves `saved` first so the new dialog reads exactly that list. Calling it again, as the
    // loops below do, replaces the previous dialog.
    CServerManagerDialog& Manager(const std::vector<CRegisteredFtpServer>& saved)
    {
        EXPECT_TRUE(SaveRegisteredServers(saved));
        m_Manager = std::make_unique<CServerManagerDialog>(nullptr);
        return *m_Manager;
    }

    void SelectFolder(const wchar_t* path)
    {
        // An empty path selects the root. Any other path is found or created in the tree, so a
        // folder with no servers, such as "Empty/", can still be selected.
        m_Manager->UI.Tree->setCurrentItem(path[0] ? m_Manager->FindOrCreateFolder(path) : m_Manager->GetRootItem());
    }

    plib::TString Answer(const plib::CTestQuestion& question)
    {
        // Logged before answering, so Asked and Messages list the questions in the order they
        // came.
        m_Asked.push_back(question);
        // File dialogs get m_FileAnswer; an empty one stands for a cancelled dialog, as the
        // import-without-servers test uses it.
        if (question.Kind == L"file")
            return m_FileAnswer;
        if (question.Kind == L"server") {
            // Properties dialogs take the queued answers front first. Once the queue is empty,
            // every further dialog is cancelled.
            if (m_ServerAnswers.empty())
                return L"cancel";
            const plib::TString answer = m_ServerAnswers.front();
            m_ServerAnswers.pop_front();
            return answer;
        }
        return L"6";  // Yes to "proceed anyway?" and "overwrite?"; OK elsewhere
    }

    // The questions of one kind, each as its title and texts joined by " | ".
    std::vector<std::string> Asked(const wchar_t* kind) const
    {
        std::vector<std::string> asked;
        for (const plib::CTestQuestion& question : m_Asked) {
            if (question.Kind != kind)
                continue;
            // For a question titled "T" with no main instruction and texts "a" and "b", the entry
            // is "T | a | b".
            std::string text = U8(question.Title);
            if (!question.MainInstruction.IsEmpty())
                text += " | " + U8(question.MainInstruction);
            for (const plib::TString& part : question.Texts)
                text += " | " + U8(part);
            asked.push_back(text);
        }
        return asked;
    }
    // The messages shown: task questions other than the connection test's.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        // The text checked is the first text, or the main instruction when there are no texts.
        // Questions containing "proceed anyway" come from the connection test and are left out.
        for (const plib::CTestQuestion& question : m_Asked)
            if (question.Kind == L"task" && U8(question.Texts.empty() ? question.MainInstruction : question.Texts[0])
                                                    .find("proceed anyway") == std::string::npos)
                messages.push_back(U8(question.Texts.empty() ? question.MainInstruction : question.Texts[0]));
        return messages;
    }

    std::string Path(const std::string& name) const { return (m_Dir.Path() / name).string(); }

    // A new temporary directory per test, since gtest builds a fresh fixture object for every
    // test.
    testsupport::CTempDir m_Dir{"corvane-manager-transfer"};
    std::unique_ptr<CServerManagerDialog> m_Manager;
    plib::TestAnswerFunction m_Previous;
    std::vector<plib::CTestQuestion> m_Asked;
    plib::TString m_FileAnswer;
    // Tests fill this with one entry per properties dialog they expect.
    std::deque<plib::TString> m_ServerAnswers;
};

// ---- Export -------------------------------------------------------------------------------------

TEST_F(ServerManagerTransfer, ExportWritesTheSelectedFolderAndBelowToAPrivateFile)
{
    // A password with a space and a non-ASCII letter, plus every other field set, lets
    // ExpectSameSaved check that the exported file carries the whole record.
    CRegisteredFtpServer full = Server(L"w2", L"Work/Clients/", L"p@ss wörd");
    full.Type = L"Secure FTP";
    full.DefaultRemotePath = L"/srv";
    full.Description = L"described";
    full.Timeout = 42;
    full.DataConnectionMode = L"Passive";
    full.BookmarkFolders = {{L"www", L"/home/me", L"/var/www"}};
    // "Workshop/" starts with "Work" but is not below "Work/", so only w1 and w2 are exported, as
    // the count of 2 in the message confirms. "top" at the root is left out as well.
    Manager({Server(L"top"), Server(L"w1", L"Work/"), Server(L"shop", L"Workshop/"), full});
    SelectFolder(L"Work/");

    // Given without an extension, the name gets ".xml" appended, as the check for list.xml shows.
    m_FileAnswer = plib::TString::FromUtf8(Path("list"));
    m_Manager->OnExportServers();
    ASSERT_EQ(Asked(L"file").size(), 1u);
    // The logged file question carries the dialog's filter list: XML first, "All files" second.
    EXPECT_NE(Asked(L"file")[0].find("Server lists (*.xml)|*.xml|All files (*.*)|*.*||"), std::string::npos);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Exported 2 server(s)."}));

    ASSERT_TRUE(fs::exists(Path("list.xml")));
    struct stat st {};
    ASSERT_EQ(::stat(Path("list.xml").c_str(), &st), 0);
    // Only the owner may read and write the exported file (mode bits 0600).
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<CRegisteredFtpServer> read = ReadServersToImport(plib::TString::FromUtf8(Path("list.xml")), L"");
    // Only the selected folder's servers are exported, in their saved order.
    ASSERT_EQ(Names(read), (std::vector<std::string>{"w1", "w2"}));
    ExpectSameSaved(read[1], full);

    // A name with a dot is used as typed (the second filter, "All files", adds nothing either).
    m_Asked.clear();
    // With ",2" on the answer and a name that already has a dot, the file is written exactly as
    // named.
    m_FileAnswer = plib::TString::FromUtf8(Path("list.v2") + ",2");
    m_Manager->OnExportServers();
    EXPECT_TRUE(fs::exists(Path("list.v2")));
    EXPECT_FALSE(fs::exists(Path("list.v2.xml")));
    // A name without a dot still gets ".xml", even with the second filter chosen.
    m_FileAnswer = plib::TString::FromUtf8(Path("plain") + ",2");
    m_Manager->OnExportServers();
    EXPECT_TRUE(fs::exists(Path("plain.xml")));
}

TEST_F(ServerManagerTransfer, ExportOfAFolderWithoutServersDoesNothing)
{
    Manager({Server(L"w1", L"Work/")});
    SelectFolder(L"Empty/");
    m_FileAnswer = plib::TString::FromUtf8(Path("nothing"));
    // With no server in the selected folder, nothing is asked at all (not even the file dialog)
    // and no file is written.
    m_Manager->OnExportServers();
    EXPECT_TRUE(m_Asked.empty());
    EXPECT_FALSE(fs::exists(Path("nothing.xml")));
}

TEST_F(ServerManagerTransfer, ExportIntoAMissingFolderShowsTheReason)
{
    Manager({Server(L"top")});
    m_FileAnswer = plib::TString::FromUtf8(Path("missing/list"));
    m_Manager->OnExportServers();
    ASSERT_EQ(Messages().size(), 1u);
    // The failure message shows the error number in brackets, followed by the system's text for
    // it.
    EXPECT_EQ(Messages()[0], "Could not save the server list:\r\n\r\n[2] No such file or directory");
}

// ---- Import -------------------------------------------------------------------------------------

TEST_F(ServerManagerTransfer, ImportPutsTheServersIntoTheSelectedFolder)
{
    const plib::TString file = plib::TString::FromUtf8(Path("in.xml"));
    // The file holds one server at its root and one in "Old/". On import, both folders are read
    // relative to the selected folder.
    ASSERT_TRUE(WriteExportedServers(file, {Server(L"top", L""), Server(L"old", L"Old/")}));
    Manager({Server(L"kept", L"Other/")});
    SelectFolder(L"Other/");

    m_FileAnswer = file;
    m_Manager->OnImportServers();
    ASSERT_EQ(Asked(L"file").size(), 1u);
    // Only the first four characters are compared, which is enough to tell the translated title of
    // an open dialog.
    EXPECT_EQ(Asked(L"file")[0].substr(0, 4), U8(TranslateTextToCString(L"Open")).substr(0, 4)) << "an open dialog";
    EXPECT_TRUE(Messages().empty());
    // Neither name exists in Other/ beforehand, so no properties dialog opens.
    EXPECT_TRUE(Asked(L"server").empty());

    const std::vector<CRegisteredFtpServer> saved = Saved();
    // Imported servers follow those already saved, in file order. "" becomes "Other/" and "Old/"
    // becomes "Other/Old/".
    ASSERT_EQ(Names(saved), (std::vector<std::string>{"kept", "top", "old"}));
    EXPECT_EQ(U8(saved[1].LocalPathToServer), "Other/");
    EXPECT_EQ(U8(saved[2].LocalPathToServer), "Other/Old/");
    // The tree was rebuilt from the file: the imported servers sit in their folders.
    EXPECT_NE(m_Manager->UI.Tree->FindChildItem(m_Manager->FindOrCreateFolder(L"Other/Old/"), L"old"), nullptr);
    // FindOrCreateFolder would create a missing folder with no children, so finding a server under
    // it shows the rebuilt tree already held that folder.
    EXPECT_NE(m_Manager->UI.Tree->FindChildItem(m_Manager->FindOrCreateFolder(L"Other/"), L"top"), nullptr);
}

TEST_F(ServerManagerTransfer, AClashIsOnlyWithANamesakeSavedBeforeInItsFolderAndItsTipNamesTheFolder)
{
    // "a" is saved; the file brings "a" again, "b" twice and "c": only "a" clashes.
    const plib::TString file = plib::TString::FromUtf8(Path("clash.xml"));
    // "b" appears twice in the file. Only servers saved before the import can clash, so the second
    // "b" is added rather than asked about.
    ASSERT_TRUE(WriteExportedServers(file, {Server(L"a", L"", L"new-a"), Server(L"b", L"", L"b-1"),
                                            Server(L"b", L"", L"b-2"), Server(L"c")}));
    Manager({Server(L"a", L"", L"old-a")});
    m_FileAnswer = file;
    // The single clash's dialog is cancelled. The saved "a" keeps password old-a and the file's
    // "a" is dropped, while b, b and c are added.
    m_ServerAnswers = {L"cancel"};
    m_Manager->OnImportServers();

    const std::vector<std::string> asked = Asked(L"server");
    ASSERT_EQ(asked.size(), 1u);
    // The tip names the root folder as "Servers".
    EXPECT_NE(asked[0].find(U8(TrFormat(kImportNameClashTip, Tr(L"Servers")))), std::string::npos) << asked[0];
    // The clashing server's name appears as one of the question's texts.
    EXPECT_NE(asked[0].find(" | a | "), std::string::npos) << asked[0];
    const std::vector<CRegisteredFtpServer> saved = Saved();
    EXPECT_EQ(Names(saved), (std::vector<std::string>{"a", "b", "b", "c"}));
    EXPECT_EQ(U8(saved[0].Password), "old-a");
    EXPECT_EQ(U8(saved[1].Password), "b-1");
    EXPECT_EQ(U8(saved[2].Password), "b-2");

    // Renamed in its dialog to a name of the file, "a" is saved under it; the file's own "c" is no
    // clash (it was not saved before the import) and goes beside it.
    const plib::TString renamed = plib::TString::FromUtf8(Path("rename.xml"));
    ASSERT_TRUE(WriteExportedServers(renamed, {Server(L"a", L"", L"new-a"), Server(L"c", L"", L"file-c")}));
    Manager({Server(L"a", L"", L"old-a")});
    m_Asked.clear();
    m_FileAnswer = renamed;
    // The dialog renames the file's "a" to "c". The resulting order is the saved a, then the
    // renamed c (new-a), then the file's own c (file-c).
    m_ServerAnswers = {L"ok,Name=c"};
    m_Manager->OnImportServers();
    EXPECT_EQ(Asked(L"server").size(), 1u);
    const std::vector<CRegisteredFtpServer> after = Saved();
    EXPECT_EQ(Names(after), (std::vector<std::string>{"a", "c", "c"}));
    EXPECT_EQ(U8(after[1].Password), "new-a");
    EXPECT_EQ(U8(after[2].Password), "file-c");
}

TEST_F(ServerManagerTransfer, AnExportedListImportsBackExactlyIntoAnEmptyListAndOverItself)
{
    // Namesakes in two folders, twice in one folder, and of two protocols in the root.
    std::vector<CRegisteredFtpServer> list = {
        Server(L"web", L"Production/", L"alice-A"), Server(L"web", L"Staging/", L"bob-B"),
        Server(L"wp", L"F1/", L"wp-1"),             Server(L"wp", L"F2/", L"wp-2"),
        Server(L"dup", L"F/", L"dup-1"),            Server(L"dup", L"F/", L"dup-2"),
        Server(L"srv", L"", L"srv-ftp"),            Server(L"srv", L"", L"srv-sftp"),
    };
    list[0].UserName = L"alice";
    list[1].UserName = L"bob";
    list[5].Description = L"second";
    list[7].Type = L"Secure FTP";
    list[7].BookmarkFolders = {{L"pub", L"", L"/pub"}};
    const plib::TString file = plib::TString::FromUtf8(Path("all.xml"));
    Manager(list);
    m_FileAnswer = file;
    m_Manager->OnExportServers();
    ASSERT_TRUE(fs::exists(Path("all.xml")));

    // The folder each clash's tip names, in list order. Root servers fall under "Servers" and both
    // "dup" servers under "F".
    const std::vector<std::string> folders = {"Production", "Staging", "F1", "F2", "F", "F", "Servers", "Servers"};
    const struct {
        const char* what;
        bool overItself;
        const wchar_t* answer;   // the properties dialog of every clash
    } rows[] = {
        {"into an empty list, OK to anything", false, L"ok"},
        {"over itself, OK each time", true, L"ok"},
        {"over itself, Cancel each time", true, L"cancel"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Manager(row.overItself ? list : std::vector<CRegisteredFtpServer>{});
        m_Asked.clear();
        m_FileAnswer = file;
        // One answer per server, enough for a clash on every one of them.
        m_ServerAnswers = std::deque<plib::TString>(list.size(), row.answer);
        m_Manager->OnImportServers();

        const std::vector<std::string> asked = Asked(L"server");
        // Into an empty list nothing clashes. Over itself, each of the eight servers clashes
        // exactly once with its saved namesake.
        ASSERT_EQ(asked.size(), row.overItself ? list.size() : 0u);
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const std::string tip = U8(TrFormat(kImportNameClashTip, plib::TString::FromUtf8(folders[i])));
            EXPECT_NE(asked[i].find(tip), std::string::npos) << asked[i];
        }
        const std::vector<CRegisteredFtpServer> saved = Saved();
        // Whether every clash is accepted or cancelled, the list ends as it began: the same eight
        // records, in the same order, with the same values.
        ASSERT_EQ(saved.size(), list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
            EXPECT_TRUE(HoldsSameSavedValues(saved[i], list[i]))
                << i << ": " << U8(saved[i].LocalPathToServer + saved[i].Name + L" " + saved[i].Password);
        // No message but the connection test of each clash's dialog.
        std::vector<std::string> messages = Messages();
        // Drops the connection-test messages of each clash dialog; anything left would be a
        // message from the import itself.
        std::erase_if(messages, [](const std::string& text) { return text.rfind("Checking connection", 0) == 0; });
        EXPECT_EQ(messages, std::vector<std::string>());
    }
}

TEST_F(ServerManagerTransfer, ImportReadsAHandWrittenFileWithAPlainPassword)
{
    // A list written by hand, with the password as plain text, rather than one produced by export.
    const fs::path file = m_Dir.WriteFile("hand.xml",
        "<?xml version=\"1.0\"?>\n<List><Entry><Name>hand</Name><Address>127.0.0.1:1</Address>"
        "<UserName>u</UserName><Password>plain secret</Password></Entry></List>\n");
    Manager({});
    m_FileAnswer = plib::TString::FromUtf8(file.string());
    m_Manager->OnImportServers();
    const std::vector<CRegisteredFtpServer> saved = Saved();
    ASSERT_EQ(Names(saved), (std::vector<std::string>{"hand"}));
    // The password is taken exactly as written. Once the list is saved again, the file no longer
    // holds it as plain text.
    EXPECT_EQ(U8(saved[0].Password), "plain secret");
    // Saved again, the password is stored encoded.
    EXPECT_EQ(testsupport::ReadWholeFile(U8(GetServerListPath())).find("plain secret"), std::string::npos);
}

TEST_F(ServerManagerTransfer, ImportOfAFileWithoutServersSaysSo)
{
    // Valid XML with no entries: the import says so and leaves the saved list as it was.
    const fs::path file = m_Dir.WriteFile("empty.xml", "<?xml version=\"1.0\"?><Root/>");
    Manager({Server(L"kept")});
    m_FileAnswer = plib::TString::FromUtf8(file.string());
    m_Manager->OnImportServers();
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Could not find any servers to import in " + file.string()}));
    EXPECT_EQ(Names(Saved()), (std::vector<std::string>{"kept"}));

    // A cancelled file dialog: nothing at all.
    m_Asked.clear();
    // The empty answer stands for a cancelled file dialog, which brings no message at all.
    m_FileAnswer = L"";
    m_Manager->OnImportServers();
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ServerManagerTransfer, AFailedFinalWriteOfTheImportIsReported)
{
    const plib::TString file = plib::TString::FromUtf8(Path("in.xml"));
    ASSERT_TRUE(WriteExportedServers(file, {Server(L"new")}));
    Manager({Server(L"kept")});
    const plib::TString list = GetServerListPath();
    // Refuses writes to the saved list's path only. Reading the import file still works; just the
    // final save fails.
    SetServerListWriteFilter([list](const plib::TString& path) { return path != list; });
    m_FileAnswer = file;
    m_Manager->OnImportServers();
    // Cleared at once so the checks below run without the filter; TearDown clears it again anyway.
    SetServerListWriteFilter(nullptr);

    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0], "Could not save the server list:\r\n\r\n[13] Permission denied");
    // The failed final write leaves the saved list exactly as it was before the import.
    EXPECT_EQ(Names(Saved()), (std::vector<std::string>{"kept"}));
}

} // namespace
