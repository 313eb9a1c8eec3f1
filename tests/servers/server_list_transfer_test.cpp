// corvane-test: sanitize
// Server list export and import without windows: which servers an export takes, the export path,
// the exported file (shape, mode, round trip, a failed write), the imported servers' folders and
// the files an import reads, and how imported servers join the saved list when names clash.
#include "servers/server_list_transfer.h"

#include "base/data_folder.h"
#include "platform/last_error.h"
#include "transfer/server_list.h"

#include "saved_server_checks.h"
#include "server_test_support.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using corvane_test::ExpectSameSaved;
using corvane_test::U8;
using servertest::Names;
using servertest::Saved;

servertest::CClientHome g_Home;

CRegisteredFtpServer Server(const std::wstring& name, const std::wstring& folder = L"", const std::wstring& tag = L"")
{
    CRegisteredFtpServer server;
    server.Name = name;
    server.Address = name + L".example.com:21";
    server.UserName = L"user";
    server.Password = L"pw-" + name + tag;
    server.LocalPathToServer = folder;
    return server;
}

class ServerListTransfer : public testing::Test {
protected:
    void SetUp() override
    {
        fs::remove(U8(GetServerListPath()));
    }

    testsupport::CTempDir m_Dir{"corvane-export"};
};

// ---- Export -----------------------------------------------------------------------------------

TEST_F(ServerListTransfer, ExportTakesTheFolderAndEverythingBelowItOnly)
{
    const std::vector<CRegisteredFtpServer> saved = {
        Server(L"top"), Server(L"work", L"Work/"), Server(L"shop", L"Workshop/"),
        Server(L"client", L"Work/Clients/"), Server(L"old", L"Old/"), Server(L"work2", L"Work/"),
    };
    const struct {
        const wchar_t* folder;
        std::vector<std::string> expected;
    } cases[] = {
        {L"", {"top", "work", "shop", "client", "old", "work2"}},
        {L"Work/", {"work", "client", "work2"}},
        {L"Work/Clients/", {"client"}},
        {L"Workshop/", {"shop"}},
        {L"Empty/", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Names(SelectServersToExport(saved, c.folder)), c.expected) << U8(c.folder);
}

TEST_F(ServerListTransfer, ExportPathGetsXmlOnlyWithoutADotInItsFileName)
{
    const struct {
        const wchar_t* typed;
        const wchar_t* written;
    } cases[] = {
        {L"/tmp/list", L"/tmp/list.xml"},
        {L"/tmp/list.v2", L"/tmp/list.v2"},
        {L"/tmp/list.", L"/tmp/list."},
        {L"/tmp/.servers", L"/tmp/.servers"},
        {L"/tmp/a.b/list", L"/tmp/a.b/list.xml"},
        {L"list", L"list.xml"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(U8(CompleteExportPath(c.typed)), U8(c.written)) << U8(c.typed);
}

TEST_F(ServerListTransfer, ExportedFileIsPrivateHasNoClearPasswordAndImportsBackWhole)
{
    std::vector<CRegisteredFtpServer> servers = {Server(L"alpha", L"Work/"), Server(L"beta", L"Work/Clients/")};
    CRegisteredFtpServer& full = servers[1];
    full.Type = L"Secure FTP";
    full.Password = L"s3cret ünïcode";
    full.DefaultRemotePath = L"/srv";
    full.Description = L"<a> & \"b\"";
    full.Timeout = 77;
    full.DataConnectionMode = L"Passive";
    full.BookmarkFolders = {{L"www", L"/home/me/site", L"/var/www"}, {L"", L"", L"/"}};

    const fs::path path = m_Dir.Path() / "export.xml";
    ASSERT_TRUE(WriteExportedServers(path.c_str(), servers));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = testsupport::ReadWholeFile(path);
    EXPECT_NE(text.find("<Root>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Item>"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << "the password is stored encoded";
    EXPECT_EQ(text.find("<Password>"), std::string::npos);

    // Imported with the root selected, every field comes back as it was exported.
    const std::vector<CRegisteredFtpServer> read = ReadServersToImport(path.c_str(), L"");
    ASSERT_EQ(read.size(), servers.size());
    for (std::size_t i = 0; i < read.size(); ++i)
        ExpectSameSaved(read[i], servers[i]);
}

TEST_F(ServerListTransfer, FailedExportReportsTheSystemErrorAndReplacesNothing)
{
    const fs::path missing = m_Dir.Path() / "missing" / "list.xml";
    SetLastError(0);
    EXPECT_FALSE(WriteExportedServers(missing.c_str(), {Server(L"a")}));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_NE(U8(plib::GetErrorText()).find("No such file or directory"), std::string::npos) << U8(plib::GetErrorText());

    // A folder in the way of the file: the folder stays as it was.
    const fs::path folder = m_Dir.Path() / "taken";
    fs::create_directories(folder / "inside");
    EXPECT_FALSE(WriteExportedServers(folder.c_str(), {Server(L"a")}));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

// ---- Reading an import -------------------------------------------------------------------------

TEST_F(ServerListTransfer, ImportedServersLandInTheSelectedFolderKeepingTheirSubFolders)
{
    const fs::path path = m_Dir.Path() / "in.xml";
    ASSERT_TRUE(WriteExportedServers(path.c_str(), {Server(L"top", L""), Server(L"old", L"Old/"),
                                                    Server(L"deep", L"Old/Deeper/"), Server(L"abs", L"/Abs/")}));
    const struct {
        const wchar_t* folder;
        std::vector<std::wstring> paths;
    } cases[] = {
        {L"", {L"", L"Old/", L"Old/Deeper/", L"/Abs/"}},
        {L"Other/", {L"Other/", L"Other/Old/", L"Other/Old/Deeper/", L"/Abs/"}},
        {L"Work/Clients/", {L"Work/Clients/", L"Work/Clients/Old/", L"Work/Clients/Old/Deeper/", L"/Abs/"}},
    };
    for (const auto& c : cases) {
        const std::vector<CRegisteredFtpServer> read = ReadServersToImport(path.c_str(), c.folder);
        ASSERT_EQ(read.size(), c.paths.size());
        for (std::size_t i = 0; i < read.size(); ++i)
            EXPECT_EQ(read[i].LocalPathToServer.ToStdWString(), c.paths[i]) << U8(c.folder) << " " << U8(read[i].Name);
    }
}

TEST_F(ServerListTransfer, ImportReadsAnyRootAndAPlainPasswordAndNothingFromBrokenFiles)
{
    const fs::path handWritten = m_Dir.WriteFile("hand.xml",
        "<?xml version=\"1.0\"?>\n<MyServers>\n"
        "  <Server><Name>plain</Name><Address>host:2121</Address><UserName>u</UserName>"
        "<Password>clear text</Password><LocalPathToServer>Sub/</LocalPathToServer></Server>\n"
        "  <Other><Name>second</Name></Other>\n"
        "</MyServers>\n");
    const std::vector<CRegisteredFtpServer> read = ReadServersToImport(handWritten.c_str(), L"Other/");
    ASSERT_EQ(Names(read), (std::vector<std::string>{"plain", "second"}));
    EXPECT_EQ(U8(read[0].Password), "clear text");
    EXPECT_EQ(U8(read[0].Address), "host:2121");
    EXPECT_EQ(U8(read[0].LocalPathToServer), "Other/Sub/");
    EXPECT_EQ(U8(read[1].LocalPathToServer), "Other/");

    const struct {
        const char* name;
        const char* content;
    } empty[] = {
        {"no-elements.xml", "<?xml version=\"1.0\"?><Root/>"},
        {"not-xml.xml", "this is not a server list"},
        {"truncated.xml", "<Root><Item><Name>cut"},
        {"empty.xml", ""},
    };
    for (const auto& c : empty)
        EXPECT_TRUE(ReadServersToImport(m_Dir.WriteFile(c.name, c.content).c_str(), L"").empty()) << c.name;
    EXPECT_TRUE(ReadServersToImport((m_Dir.Path() / "absent.xml").c_str(), L"").empty());
}

// ---- Joining the saved list ---------------------------------------------------------------------

// What the server manager's SaveServer does with a clash, as the user decides it: keep the name
// (overwrite), enter another name (overwriting that one too when it is taken), or cancel.
struct CDecision {
    enum Kind { Overwrite, Rename, Cancel } kind = Overwrite;
    const wchar_t* newName = L"";
};

TEST_F(ServerListTransfer, AServerClashesOnlyWithItsNamesakeSavedBeforeInItsFolder)
{
    // Servers are "folder/name#tag": the folder ("" for the root), the name, and a tag telling
    // versions of one name apart (in the password).
    const struct {
        const char* what;
        std::vector<const wchar_t*> saved;
        std::vector<const wchar_t*> imported;
        std::vector<CDecision> decisions;     // one per clash, in the order they are asked
        std::vector<const wchar_t*> asked;    // "imported -> namesake" for each clash, in order
        std::vector<const wchar_t*> final;    // the saved list at the end
    } cases[] = {
        {"no clash appends in file order", {L"a"}, {L"b#new", L"c#new"}, {}, {}, {L"a", L"b#new", L"c#new"}},
        {"overwrite keeps the place", {L"a", L"b"}, {L"a#new", L"c#new"}, {{CDecision::Overwrite}},
         {L"a#new -> a"}, {L"a#new", L"b", L"c#new"}},
        {"cancel keeps the saved server", {L"a"}, {L"a#new"}, {{CDecision::Cancel}}, {L"a#new -> a"}, {L"a"}},
        {"rename adds beside", {L"a"}, {L"a#new"}, {{CDecision::Rename, L"a2"}}, {L"a#new -> a"}, {L"a", L"a2#new"}},
        {"every server clashes: nothing appended", {L"a", L"b"}, {L"a#new", L"b#new"},
         {{CDecision::Cancel}, {CDecision::Cancel}}, {L"a#new -> a", L"b#new -> b"}, {L"a", L"b"}},
        {"namesakes of one folder in the file are all appended", {}, {L"x#1", L"y#1", L"x#2"}, {}, {},
         {L"x#1", L"y#1", L"x#2"}},
        {"namesakes of two folders into an empty list", {}, {L"Production/web#a", L"Staging/web#b"}, {}, {},
         {L"Production/web#a", L"Staging/web#b"}},
        {"a namesake saved in another folder is no clash", {L"F1/wp#a"}, {L"F2/wp#b", L"wp#c"}, {}, {},
         {L"F1/wp#a", L"F2/wp#b", L"wp#c"}},
        {"the clash is the namesake of its own folder", {L"F1/wp#a", L"F2/wp#b"}, {L"F2/wp#new"},
         {{CDecision::Overwrite}}, {L"F2/wp#new -> F2/wp#b"}, {L"F1/wp#a", L"F2/wp#new"}},
        {"a list over itself: each meets its own saved copy",
         {L"F/dup#1", L"F/dup#2", L"G/dup#3", L"srv#4"},
         {L"F/dup#1n", L"F/dup#2n", L"G/dup#3n", L"srv#4n"},
         {{CDecision::Overwrite}, {CDecision::Overwrite}, {CDecision::Overwrite}, {CDecision::Overwrite}},
         {L"F/dup#1n -> F/dup#1", L"F/dup#2n -> F/dup#2", L"G/dup#3n -> G/dup#3", L"srv#4n -> srv#4"},
         {L"F/dup#1n", L"F/dup#2n", L"G/dup#3n", L"srv#4n"}},
        {"a namesake in the file after its clash is appended", {L"a"}, {L"a#1", L"a#2"}, {{CDecision::Cancel}},
         {L"a#1 -> a"}, {L"a", L"a#2"}},
        {"a name saved while a clash was settled is appended beside it", {L"a"}, {L"a#new", L"c#file"},
         {{CDecision::Rename, L"c"}}, {L"a#new -> a"}, {L"a", L"c#new", L"c#file"}},
        {"a server without a name is skipped", {}, {L"#x", L"b"}, {}, {}, {L"b"}},
    };

    auto parse = [](const wchar_t* text) {
        const std::wstring spec = text;
        const std::size_t slash = spec.rfind(L'/');
        const std::wstring folder = slash == std::wstring::npos ? L"" : spec.substr(0, slash + 1);
        const std::wstring rest = slash == std::wstring::npos ? spec : spec.substr(slash + 1);
        const std::size_t hash = rest.find(L'#');
        return Server(rest.substr(0, hash), folder, hash == std::wstring::npos ? L"" : rest.substr(hash));
    };
    auto describe = [](const CRegisteredFtpServer& server) {
        const std::wstring password = server.Password.ToStdWString();
        const std::size_t hash = password.find(L'#');
        return server.LocalPathToServer.ToStdWString() + server.Name.ToStdWString() +
               (hash == std::wstring::npos ? L"" : password.substr(hash));
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CRegisteredFtpServer> saved;
        for (const wchar_t* text : c.saved)
            saved.push_back(parse(text));
        ASSERT_TRUE(SaveRegisteredServers(saved));
        std::vector<CRegisteredFtpServer> imported;
        for (const wchar_t* text : c.imported)
            imported.push_back(parse(text));

        std::vector<std::wstring> asked;
        const CServerImportOutcome outcome =
            AddImportedServers(imported, [&](const CRegisteredFtpServer& server, const CRegisteredFtpServer& namesake) {
                asked.push_back(describe(server) + L" -> " + describe(namesake));
                ASSERT_LT(asked.size(), c.decisions.size() + 1) << "asked once too often";
                const CDecision& decision = c.decisions[asked.size() - 1];
                if (decision.kind == CDecision::Cancel)
                    return;
                CRegisteredFtpServer record = server;
                if (decision.kind == CDecision::Rename) {
                    record.Name = decision.newName;
                    ASSERT_TRUE(AddRegisteredServer(record));
                } else {
                    ASSERT_TRUE(ReplaceRegisteredServerById(namesake.SavedId, record));
                }
            });

        std::vector<std::wstring> expectedAsked(c.asked.begin(), c.asked.end());
        EXPECT_EQ(asked, expectedAsked);
        EXPECT_TRUE(outcome.Written);
        EXPECT_EQ(outcome.Clashes, static_cast<int>(c.asked.size()));
        std::vector<std::wstring> final;
        for (const CRegisteredFtpServer& server : Saved())
            final.push_back(describe(server));
        EXPECT_EQ(final, std::vector<std::wstring>(c.final.begin(), c.final.end()));
    }
}

TEST_F(ServerListTransfer, AFailedFinalWriteIsReportedWithTheSystemError)
{
    ASSERT_TRUE(SaveRegisteredServers({Server(L"a")}));
    // The data folder goes away after it was made: the write cannot create its file there.
    const fs::path folder = fs::path(U8(GetDataFolder())).lexically_normal().parent_path();
    const fs::path aside = folder.string() + ".aside";
    fs::rename(folder, aside);
    int asked = 0;
    const CServerImportOutcome outcome =
        AddImportedServers({Server(L"b"), Server(L"b", L"", L"#2")},
                           [&](const CRegisteredFtpServer&, const CRegisteredFtpServer&) { ++asked; });
    fs::rename(aside, folder);

    EXPECT_FALSE(outcome.Written);
    EXPECT_EQ(outcome.WriteError, static_cast<DWORD>(ENOENT));
    EXPECT_EQ(outcome.Appended, 0);
    EXPECT_EQ(asked, 0) << "nothing is settled after a failed write";
    EXPECT_EQ(Names(Saved()), (std::vector<std::string>{"a"}));
}

} // namespace
