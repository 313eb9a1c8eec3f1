// corvane-test: sanitize
// The server list file: a whole list round trip, the file's shape, mode and atomic replacement,
// add, update, rename, remove and find, exported lists under other names, and empty or damaged
// files (an empty list, a log line, and the file kept until a change is saved).
#include "transfer/server_list.h"

#include "server_record_checks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <pugixml.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using plib::TString;

using corvane_test::ExpectSameSaved;
using corvane_test::U8;

// The warnings, errors and assertion failures (levels 2, 4 and 5) that the capture received, as
// "<level> <text>".
std::vector<std::string> Problems(const testsupport::CLogCapture& capture) {
    std::vector<std::string> problems;
    for (const auto& [level, text] : capture.Lines())
        if (level == 2 || level >= 4) problems.push_back(std::to_string(level) + " " + text);
    return problems;
}

// Builds a record whose address and password derive from its name, e.g. "alpha" gives
// "alpha.example.com:21" and "pw-alpha", so records are told apart and clear passwords can be
// searched for in the file.
CRegisteredFtpServer Server(const wchar_t* name, const wchar_t* folder = L"") {
    CRegisteredFtpServer r;
    r.Name = name;
    r.Address = TString(std::wstring(name) + L".example.com:21");
    r.UserName = L"user";
    r.Password = TString(std::wstring(L"pw-") + name);
    r.LocalPathToServer = folder;
    return r;
}

std::vector<std::string> Names(const std::vector<CRegisteredFtpServer>& servers) {
    std::vector<std::string> names;
    for (const auto& s : servers) names.push_back(U8(s.Name));
    return names;
}

// Loads the list from disk through the library, so the names reflect only what the last save
// wrote.
std::vector<std::string> NamesInFile() {
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    return Names(servers);
}

// Every test runs in a fresh folder, which is the data folder of a test program.
class ServerListFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_Previous = fs::current_path();
        // The working directory becomes the test folder, and the assert checks that the list path
        // resolves inside it, so no test can touch a real list.
        fs::current_path(m_Dir.Path());
        m_Path = fs::path(U8(GetServerListPath()));
        ASSERT_TRUE(fs::equivalent(fs::absolute(m_Path).parent_path(), m_Dir.Path()));
    }
    // The previous working directory is restored so later tests and the folder's removal are not
    // affected by the change.
    void TearDown() override { fs::current_path(m_Previous); }

    std::string FileText() const { return testsupport::ReadWholeFile(m_Path); }

    testsupport::CTempDir m_Dir{"corvane-servers"};
    fs::path m_Previous;
    fs::path m_Path;
};

TEST_F(ServerListFile, WholeListRoundTripsWithEveryField) {
    // The second record gets every field set, including a long non-ASCII password, markup in the
    // description and two bookmarks; the third gets a single bookmark.
    std::vector<CRegisteredFtpServer> written = {Server(L"alpha", L"Work"), Server(L"beta", L"Work\\Clients"),
                                                 Server(L"gamma")};
    CRegisteredFtpServer& full = written[1];
    full.Type = L"Secure FTP";
    full.Password = L"a password of more than twenty-eight characters, ünïcode too";
    full.DefaultRemotePath = L"/srv/data";
    // Set so that a field which is not saved is present in the records being written.
    full.InitialLocalPath = L"/not/saved";
    full.Description = L"<b>&amp;</b> \"quoted\"";
    full.Timeout = 120;
    full.DataConnectionMode = L"Passive";
    full.BookmarkFolders = {{L"www", L"/home/me/site", L"/var/www"}, {L"logs", L"/tmp", L"/var/log"}};
    written[2].BookmarkFolders = {{L"root", L"/", L"/"}};
    ASSERT_TRUE(SaveRegisteredServers(written));

    // The read target starts with one stale entry that the load must replace, not keep.
    std::vector<CRegisteredFtpServer> read(1, Server(L"stale"));
    LoadRegisteredServers(read);
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(U8(written[i].Name));
        ExpectSameSaved(read[i], written[i]);
    }

    const std::string text = FileText();
    // rfind from position 0 tests that the text begins with "<Servers>", so nothing, not even a
    // declaration, comes before the root.
    EXPECT_EQ(text.rfind("<Servers>", 0), 0u) << text;
    // Each record with its key (see "another process" below).
    EXPECT_NE(text.find("<Item Id=\""), std::string::npos) << text;
    EXPECT_EQ(text.find("<Password>"), std::string::npos);
    EXPECT_EQ(text.find("pw-alpha"), std::string::npos) << "passwords are stored encoded only";
}

TEST_F(ServerListFile, FileIsPrivateAndReplacedWhole) {
    ASSERT_TRUE(AddRegisteredServer(Server(L"one")));
    struct stat st {};
    ASSERT_EQ(::stat(m_Path.c_str(), &st), 0);
    // A newly created list must have mode 0600, readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An older file readable by others is narrowed when it is next saved.
    ASSERT_EQ(::chmod(m_Path.c_str(), 0644), 0);
    ASSERT_TRUE(AddRegisteredServer(Server(L"two")));
    ASSERT_EQ(::stat(m_Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Nothing but the list and its lock file (empty, left in place as Registry.reg.lock is) is left in
    // the folder: the temporary file became the list.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(m_Dir.Path())) files.push_back(e.path().filename().string());
    // Sorting makes the comparison independent of the order in which the folder is listed.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"CorvaneClientServers.xml", "CorvaneClientServers.xml.lock"}));
    // The lock file must be empty: it only serves as a lock and never holds list data.
    EXPECT_EQ(fs::file_size(m_Dir.Path() / "CorvaneClientServers.xml.lock"), 0u);
}

// What stands at the list's name is never changed by a save: a link there (to another file of
// the user's, readable by all, or to a device) is replaced by the user's own file of mode 0600,
// its target keeps its content and mode; a folder there makes the save fail and keeps its mode.
TEST_F(ServerListFile, ASaveChangesNothingThatStandsAtTheListsName) {
    const fs::path target = m_Dir.Path() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> make;   // puts it at the list's name
        bool saved;
    } cases[] = {
        {"a link to a file readable by all",
         [&] {
             testsupport::WriteWholeFile(target, "<Servers></Servers>");
             ::chmod(target.c_str(), 0666);
             fs::create_symlink(target, m_Path);
         },
         true},
        {"a link to a character device",
         [&] {
             ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0) << "a private copy of /dev/zero";
             ::chmod(target.c_str(), 0666);
             fs::create_symlink(target, m_Path);
         },
         true},
        {"a folder", [&] { fs::create_directory(m_Path); ::chmod(m_Path.c_str(), 0755); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Making a device node needs root, so the device case is skipped for other users.
        if (std::string(c.what).find("device") != std::string::npos && ::geteuid() != 0) continue;
        // The folder is emptied, so each case starts with nothing but what its lambda makes.
        for (const auto& e : fs::directory_iterator(m_Dir.Path())) fs::remove_all(e.path());
        c.make();
        struct stat standing {};
        // stat follows a link, so this records the mode and type of the link's target, or of the
        // folder itself.
        ASSERT_EQ(::stat(m_Path.c_str(), &standing), 0);
        // Text is kept only when the target is a regular file; a device has none to compare.
        const std::string targetText = fs::is_regular_file(target) ? testsupport::ReadWholeFile(target) : std::string();

        EXPECT_EQ(AddRegisteredServer(Server(L"one")), c.saved);
        struct stat after {};
        // After a save succeeds the link is gone, so the target is checked by its own path; after
        // a failure the folder still stands at the list's name.
        ASSERT_EQ(::stat(c.saved ? target.c_str() : m_Path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, standing.st_mode) << "what stood there keeps its type and mode";
        if (fs::is_regular_file(target)) {
            EXPECT_EQ(testsupport::ReadWholeFile(target), targetText);
        }
        if (c.saved) {
            struct stat list {};
            // lstat does not follow links, so this checks that a regular file, not a link, now
            // stands at the name.
            ASSERT_EQ(::lstat(m_Path.c_str(), &list), 0);
            EXPECT_TRUE(S_ISREG(list.st_mode));
            // The 07777 mask also takes in the set-id and sticky bits, which must all be clear.
            EXPECT_EQ(list.st_mode & 07777, 0600u);
            EXPECT_EQ(NamesInFile(), std::vector<std::string>{"one"});
        }
    }
}

TEST_F(ServerListFile, AddRefusesAnExactNameTwice) {
    EXPECT_TRUE(AddRegisteredServer(Server(L"Home")));
    // The text is kept to show that the refused add leaves the file byte for byte.
    const std::string before = FileText();
    CRegisteredFtpServer again = Server(L"Home");
    again.Address = L"elsewhere";
    EXPECT_FALSE(AddRegisteredServer(again));
    EXPECT_EQ(FileText(), before) << "a refused add writes nothing";
    EXPECT_TRUE(AddRegisteredServer(Server(L"home"))) << "names are case-sensitive";
    EXPECT_EQ(NamesInFile(), (std::vector<std::string>{"Home", "home"}));
}

TEST_F(ServerListFile, UpdateReplacesRenamesOrAppends) {
    ASSERT_TRUE(SaveRegisteredServers({Server(L"a"), Server(L"b"), Server(L"c")}));
    struct Step {
        const char* why;
        CRegisteredFtpServer record;
        const wchar_t* oldName;
        bool result;
        std::vector<std::string> names;
    } steps[] = {
        {"rename keeps the position", Server(L"b2"), L"b", true, {"a", "b2", "c"}},
        {"rename onto another record is refused", Server(L"a"), L"c", false, {"a", "b2", "c"}},
        {"same name replaces in place", Server(L"c"), L"c", true, {"a", "b2", "c"}},
        {"unknown old name appends", Server(L"d"), L"zzz", true, {"a", "b2", "c", "d"}},
    };
    // Steps run in order on one list and build on each other, so the expected names after each
    // step include the effects of the earlier ones.
    for (Step& s : steps) {
        SCOPED_TRACE(s.why);
        // Setting the description from the reason lets a later find show which step's record was
        // saved.
        s.record.Description = TString(s.why);
        const std::string before = FileText();
        EXPECT_EQ(UpdateRegisteredServer(s.record, s.oldName), s.result);
        EXPECT_EQ(NamesInFile(), s.names);
        // A refused update must leave the file exactly as it was.
        if (!s.result) {
            EXPECT_EQ(FileText(), before);
            continue;
        }
        CRegisteredFtpServer found;
        ASSERT_TRUE(FindRegisteredServer(s.record.Name, found));
        EXPECT_EQ(U8(found.Description), s.why);
    }
}

TEST_F(ServerListFile, RemoveAndFindActOnTheFirstOfAName) {
    // A hand-made file with a duplicate name: both operations take the first.
    testsupport::WriteWholeFile(m_Path,
                                "<Servers><Item><Name>dup</Name><Address>first</Address></Item>"
                                "<Item><Name>other</Name></Item>"
                                "<Item><Name>dup</Name><Address>second</Address></Item></Servers>");
    CRegisteredFtpServer found;
    // Names are compared exactly, so "DUP" finds nothing; after the first "dup" is removed, the
    // later one with address "second" is what is found.
    ASSERT_TRUE(FindRegisteredServer(L"dup", found));
    EXPECT_EQ(U8(found.Address), "first");
    EXPECT_FALSE(FindRegisteredServer(L"DUP", found));
    EXPECT_FALSE(FindRegisteredServer(L"absent", found));

    const std::string before = FileText();
    EXPECT_FALSE(RemoveRegisteredServer(L"absent"));
    EXPECT_EQ(FileText(), before);
    EXPECT_TRUE(RemoveRegisteredServer(L"dup"));
    ASSERT_TRUE(FindRegisteredServer(L"dup", found));
    EXPECT_EQ(U8(found.Address), "second");
    EXPECT_EQ(NamesInFile(), (std::vector<std::string>{"other", "dup"}));
}

// A saved server's identity for the run follows it through renames, also when another server takes
// its old name, and ends with its removal: a server saved later under a used name is another one.
TEST_F(ServerListFile, AnIdentityFollowsItsServerThroughRenamesAndEndsWithItsRemoval) {
    ASSERT_TRUE(AddRegisteredServer(Server(L"wp")));
    ASSERT_TRUE(AddRegisteredServer(Server(L"zeta")));
    const RegisteredServerId wp = GetRegisteredServerId(L"wp");
    const RegisteredServerId zeta = GetRegisteredServerId(L"zeta");
    // Identity 0 means no server: it is what an unknown name gives and it finds nothing.
    EXPECT_NE(wp, 0u);
    EXPECT_NE(zeta, 0u);
    EXPECT_NE(wp, zeta);
    EXPECT_EQ(GetRegisteredServerId(L"wp"), wp);
    EXPECT_EQ(GetRegisteredServerId(L"absent"), 0u);
    CRegisteredFtpServer found;
    EXPECT_FALSE(FindRegisteredServerById(0, found));

    // Reads the saved record under its old name, renames it, and saves it with the old name so the
    // update finds the record to replace.
    auto renamed = [](const wchar_t* from, const wchar_t* to) {
        CRegisteredFtpServer record;
        EXPECT_TRUE(FindRegisteredServer(from, record));
        record.Name = to;
        return UpdateRegisteredServer(record, from);
    };
    struct Step {
        const char* what;
        std::function<bool()> change;
        bool changed;
        std::string wpFound;    // the name and address the first server's identity finds, "" for none
        std::string zetaFound;
    } steps[] = {
        {"rename wp to wpOld", [&] { return renamed(L"wp", L"wpOld"); }, true, "wpOld wp.example.com:21",
         "zeta zeta.example.com:21"},
        {"rename zeta to wp", [&] { return renamed(L"zeta", L"wp"); }, true, "wpOld wp.example.com:21",
         "wp zeta.example.com:21"},
        {"rename wpOld to the taken wp", [&] { return renamed(L"wpOld", L"wp"); }, false, "wpOld wp.example.com:21",
         "wp zeta.example.com:21"},
        {"change wpOld in place",
         [&] {
             CRegisteredFtpServer record = Server(L"wpOld");
             record.Address = L"moved.example.com:21";
             return UpdateRegisteredServer(record, L"wpOld");
         },
         true, "wpOld moved.example.com:21", "wp zeta.example.com:21"},
        {"remove wpOld", [] { return RemoveRegisteredServer(L"wpOld"); }, true, "", "wp zeta.example.com:21"},
        {"add a new wpOld", [] { return AddRegisteredServer(Server(L"wpOld")); }, true, "", "wp zeta.example.com:21"},
        {"save a new wpOld over a removed one",
         [] { return RemoveRegisteredServer(L"wpOld") && UpdateRegisteredServer(Server(L"wpOld"), L"wpOld"); }, true,
         "", "wp zeta.example.com:21"},
    };
    // After each step both identities taken at the start are looked up; for example, after "rename
    // zeta to wp" the name wp belongs to zeta's identity while the first identity still finds
    // wpOld. Once wpOld is removed the first identity finds nothing, even after a new wpOld is
    // added.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.change(), step.changed);
        for (const auto& [id, expected] : {std::pair{wp, step.wpFound}, std::pair{zeta, step.zetaFound}}) {
            CRegisteredFtpServer record;
            const bool known = FindRegisteredServerById(id, record);
            EXPECT_EQ(known ? U8(record.Name) + " " + U8(record.Address) : std::string(), expected);
            // Any record found must map back to the same identity through its current name.
            if (known) {
                EXPECT_EQ(GetRegisteredServerId(record.Name), id);
            }
        }
    }
    // The servers saved under a used name have identities of their own.
    EXPECT_NE(GetRegisteredServerId(L"wpOld"), 0u);
    EXPECT_NE(GetRegisteredServerId(L"wpOld"), wp);
    EXPECT_NE(GetRegisteredServerId(L"wpOld"), zeta);
}

// What another process of the user (another window on the same settings folder) does to the list:
// the file's items edited as its own save writes them, keys and all, or as an older version writes
// them, without keys.
void ChangeAsAnotherProcess(const fs::path& path, const std::function<void(pugi::xml_node root)>& edit) {
    // Loads the list with pugixml, applies the edit to the root element and saves it, going around
    // the library as another process's save would.
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(path.c_str()));
    edit(document.document_element());
    ASSERT_TRUE(document.save_file(path.c_str()));
}

// Items are gathered in file order so an edit can refer to them by index: after a fresh save 0 is
// alice, 1 is bob, 2 is other.
std::vector<pugi::xml_node> Items(pugi::xml_node root) {
    std::vector<pugi::xml_node> items;
    for (pugi::xml_node item : root.children()) items.push_back(item);
    return items;
}

void DropKeys(pugi::xml_node root) {
    // Strips the Id key from every item, leaving items as an older version writes them.
    for (pugi::xml_node item : root.children()) item.remove_attribute("Id");
}

TEST_F(ServerListFile, ARecordKeepsItsIdentityWhateverAnotherProcessDoesToTheList) {
    // alice and bob share name and folder and differ only in address and user name, so the
    // identity cannot rest on the name alone.
    CRegisteredFtpServer alice = Server(L"wp", L"F/");
    alice.Address = L"a.example.com:21";
    alice.UserName = L"alice";
    CRegisteredFtpServer bob = Server(L"wp", L"F/");
    bob.Address = L"b.example.com:21";
    bob.UserName = L"bob";
    const CRegisteredFtpServer other = Server(L"x", L"G/");
    const struct {
        const char* what;
        bool keyedBefore;   // the list held keys when this process read it
        std::function<void(pugi::xml_node)> edit;
        std::string aliceFinds;   // "folder name user" of what alice's identity finds, "" for none
        std::string bobFinds;
        bool aliceAsRead;         // alice's copy read before is still as read
    } rows[] = {
        {"another window removed alice", true, [](pugi::xml_node root) { root.remove_child(Items(root)[0]); }, "",
         "F/ wp bob", false},
        {"another window dragged bob ahead of alice", true,
         [](pugi::xml_node root) { root.insert_move_before(Items(root)[1], Items(root)[0]); }, "F/ wp alice",
         "F/ wp bob", true},
        {"another window moved alice to another folder, then bob ahead of her place", true,
         [](pugi::xml_node root) {
             Items(root)[0].child("LocalPathToServer").text().set("G/");
             root.insert_move_before(Items(root)[1], Items(root)[0]);
         },
         "G/ wp alice", "F/ wp bob", false},
        {"another window changed alice's address", true,
         [](pugi::xml_node root) { Items(root)[0].child("Address").text().set("c.example.com:21"); }, "F/ wp alice",
         "F/ wp bob", false},
        {"an older version rewrote the list without its keys", true, DropKeys, "F/ wp alice", "F/ wp bob", true},
        {"an older version removed alice", true,
         [](pugi::xml_node root) {
             DropKeys(root);
             root.remove_child(Items(root)[0]);
         },
         "", "F/ wp bob", false},
        {"a list without keys, keyed by another window that removed alice", false,
         [](pugi::xml_node root) {
             root.remove_child(Items(root)[0]);
             int key = 0;
             for (pugi::xml_node item : root.children())
                 item.append_attribute("Id").set_value(("other" + std::to_string(++key)).c_str());
         },
         "", "F/ wp bob", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // With keys, the file is written by SaveRegisteredServers and checked for Id attributes;
        // otherwise SaveServerList writes the same three records for the row without keys.
        if (row.keyedBefore) {
            ASSERT_TRUE(SaveRegisteredServers({alice, bob, other}));
            EXPECT_NE(FileText().find(" Id=\""), std::string::npos);
        } else {
            ASSERT_TRUE(SaveServerList(GetServerListPath(), {alice, bob, other}));
        }
        std::vector<CRegisteredFtpServer> read;
        // These are this process's copies; their SavedId values are what the lookups below use
        // after the file has changed.
        LoadRegisteredServers(read);
        ASSERT_EQ(read.size(), 3u);
        ChangeAsAnotherProcess(m_Path, row.edit);

        // read[0] is alice and read[1] is bob; e.g. after another window drags bob ahead of alice,
        // alice's identity must still find the record whose user is alice.
        for (const auto& [copy, expected] : {std::pair{read[0], row.aliceFinds}, std::pair{read[1], row.bobFinds}}) {
            CRegisteredFtpServer found;
            const bool known = FindRegisteredServerById(copy.SavedId, found);
            EXPECT_EQ(known ? U8(found.LocalPathToServer) + " " + U8(found.Name) + " " + U8(found.UserName) : "",
                      expected);
        }
        // A copy stays as read through reordering or loss of keys, but not after its record is
        // removed, moved to another folder or given another address.
        EXPECT_EQ(IsRegisteredServerAsRead(read[0]), row.aliceAsRead);
        // Bob's password remembered here goes to bob's record, or nowhere.
        ChangeRegisteredServerById(read[1].SavedId, [](CRegisteredFtpServer& record) { record.Password = L"BobNew"; });
        std::vector<CRegisteredFtpServer> now;
        LoadRegisteredServers(now);
        // Each record on disk has the new password exactly when its user is bob, so the change
        // went neither to alice nor to other.
        for (const CRegisteredFtpServer& server : now)
            EXPECT_EQ(server.Password == L"BobNew", server.UserName == L"bob") << U8(server.UserName);
        // This process's own change keeps a copy as read.
        CRegisteredFtpServer bobNow;
        EXPECT_TRUE(FindRegisteredServerById(read[1].SavedId, bobNow));
        // A change made by this process through the identity must not make its own copy count as
        // out of date.
        EXPECT_TRUE(ChangeRegisteredServerById(bobNow.SavedId,
                                               [](CRegisteredFtpServer& record) { record.Description = L"here"; }));
        EXPECT_TRUE(IsRegisteredServerAsRead(bobNow));
    }
}

TEST_F(ServerListFile, ExportedListsUnderOtherNamesLoadTheSame) {
    const std::vector<CRegisteredFtpServer> servers = {Server(L"x", L"Folder"), Server(L"y")};
    const TString exported = TString((m_Dir.Path() / "export.xml").c_str());
    // Root and item element names are given explicitly; the checks below find both in the written
    // file.
    ASSERT_TRUE(SaveServerList(exported, servers, L"ExportedServers", L"Server"));
    const std::string text = testsupport::ReadWholeFile(m_Dir.Path() / "export.xml");
    EXPECT_NE(text.find("<ExportedServers>"), std::string::npos);
    EXPECT_NE(text.find("<Server>"), std::string::npos);

    std::vector<CRegisteredFtpServer> imported;
    ASSERT_TRUE(LoadServerList(exported, imported, L"./*"));
    EXPECT_EQ(Names(imported), (std::vector<std::string>{"x", "y"}));
    // Imported passwords come back in clear, decoded from the file.
    EXPECT_EQ(U8(imported[0].Password), "pw-x");
    EXPECT_EQ(U8(imported[0].LocalPathToServer), "Folder");

    // A document built for export, and missing keys keeping their defaults on import.
    plib::CXmlDocument doc;
    BuildServerListDocument(doc, servers, L"Root", L"Entry");
    EXPECT_NE(doc.ToUtf8Text().find("<Entry>"), std::string::npos);
    // The element names are arbitrary and only Name is present, so every other field must come
    // back with the record's defaults.
    testsupport::WriteWholeFile(m_Dir.Path() / "sparse.xml", "<Anything><S><Name>n</Name></S></Anything>");
    ASSERT_TRUE(LoadServerList(TString((m_Dir.Path() / "sparse.xml").c_str()), imported, L"./*"));
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(U8(imported[0].Type), "Plain FTP");
    EXPECT_EQ(imported[0].Timeout, 10);
    EXPECT_EQ(U8(imported[0].DataConnectionMode), "Auto");
    EXPECT_EQ(U8(imported[0].DefaultRemotePath), "/");
}

TEST_F(ServerListFile, UnreadableFileGivesAnEmptyListAndIsKeptUntilASave) {
    struct Case {
        const char* why;
        std::string content;
        bool keptAside;
    } cases[] = {
        {"empty file", "", false},
        {"not XML", "this is not xml at all", true},
        {"cut short", "<Servers><Item><Name>lost</Name></Ite", true},
    };
    // An empty file gives an empty list and is not kept aside when replaced, while text that is
    // not XML or is cut short is kept as a ".damaged-" copy.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The folder is emptied, otherwise a damaged copy left by an earlier case would be counted
        // again.
        for (const auto& e : fs::directory_iterator(m_Dir.Path())) fs::remove(e.path());
        testsupport::WriteWholeFile(m_Path, c.content);
        // The damaged file is made readable by others so the test can check that its kept copy is
        // narrowed to 0600.
        ASSERT_EQ(::chmod(m_Path.c_str(), 0644), 0);
        {
            // The capture is scoped so that only the log lines of this load, find and remove are
            // examined.
            testsupport::CLogCapture capture;
            std::vector<CRegisteredFtpServer> servers(1, Server(L"stale"));
            LoadRegisteredServers(servers);
            EXPECT_TRUE(servers.empty());
            EXPECT_FALSE(Problems(capture).empty()) << "a log line says why the list is empty";
            CRegisteredFtpServer found;
            EXPECT_FALSE(FindRegisteredServer(L"lost", found));
            EXPECT_FALSE(RemoveRegisteredServer(L"lost"));
        }
        // Neither the load nor the failed find and remove rewrote the damaged content.
        EXPECT_EQ(FileText(), c.content) << "reading never rewrites the file";

        // The first saving change is what moves a damaged file aside and writes a fresh list
        // holding only the new record.
        ASSERT_TRUE(AddRegisteredServer(Server(L"new")));
        EXPECT_EQ(NamesInFile(), std::vector<std::string>{"new"});
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(m_Dir.Path()))
            if (e.path().filename().string().rfind("CorvaneClientServers.xml.damaged-", 0) == 0)
                aside.push_back(testsupport::ReadWholeFile(e.path()));
        if (c.keptAside) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(aside[0], c.content);
            // It holds what the list held (passwords too): the user's own, as the list is.
            for (const auto& e : fs::directory_iterator(m_Dir.Path())) {
                if (e.path().filename().string().rfind("CorvaneClientServers.xml.damaged-", 0) != 0) continue;
                struct stat copy {};
                ASSERT_EQ(::stat(e.path().c_str(), &copy), 0);
                EXPECT_EQ(copy.st_mode & 07777, 0600u);
            }
        } else {
            EXPECT_TRUE(aside.empty());
        }
    }
}

TEST_F(ServerListFile, NoFileIsAnEmptyListAndAChangeCreatesIt) {
    // The vector starts with two records, which loading a missing file must clear.
    std::vector<CRegisteredFtpServer> servers(2);
    LoadRegisteredServers(servers);
    EXPECT_TRUE(servers.empty());
    EXPECT_FALSE(fs::exists(m_Path));
    // A remove that finds nothing must not create the file.
    EXPECT_FALSE(RemoveRegisteredServer(L"x"));
    EXPECT_FALSE(fs::exists(m_Path));
    // Updating under an unknown old name appends, so this creates the file with one record.
    EXPECT_TRUE(UpdateRegisteredServer(Server(L"x"), L"x"));
    EXPECT_EQ(NamesInFile(), std::vector<std::string>{"x"});
}

}  // namespace
