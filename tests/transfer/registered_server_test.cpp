// corvane-test: sanitize
// The saved-server record: defaults, copies, its URL, and its keys in the document archive and in
// the streaming archive (every field, the password rule, missing keys, InitialLocalPath unsaved).
#include "transfer/registered_server.h"

#include "transfer/stored_password.h"
#include "server_record_checks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using plib::TString;

using corvane_test::ExpectSameSaved;
using corvane_test::U8;

// A record with every member set to something other than its default.
CRegisteredFtpServer FullRecord(const std::wstring& tag) {
    CRegisteredFtpServer r;
    r.Name = TString(L"Server " + tag);
    r.Address = TString(L"[2001:db8::1]:2121");
    r.Type = L"Explicit FTPS";
    r.UserName = TString(L"user-" + tag);
    // Besides XML special characters and a character outside the Basic Multilingual Plane, the
    // length makes the encoded form span more than one Base64 line, so multi-line reading is
    // exercised.
    r.Password = TString(L"pa<ss>&\"w'ord \U0001F600 with a password long enough to need a second Base64 line " + tag);
    r.DefaultRemotePath = L"/home/ünïcode/日本";
    // Given a value only so the tests can check it never reaches either archive.
    r.InitialLocalPath = L"/tmp/never-saved";
    r.Description = L"line one\nline two  ";
    r.Timeout = 45;
    r.LocalPathToServer = L"Work\\Clients";
    r.DataConnectionMode = L"Active";
    // The second bookmark needs escaping and has an empty local path; the third has an empty name
    // and remote path, so empty fields must survive a round trip too.
    r.BookmarkFolders = {{L"Logs", L"/var/log", L"/logs"}, {L"<odd> & name", L"", L"/"}, {L"", L"/only/local", L""}};
    return r;
}

void ExpectDefaults(const CRegisteredFtpServer& r) {
    EXPECT_EQ(U8(r.Type), "Plain FTP");
    EXPECT_EQ(U8(r.DefaultRemotePath), "/");
    EXPECT_EQ(r.Timeout, 10);
    EXPECT_EQ(U8(r.DataConnectionMode), "Auto");
    // All text fields except Type, DefaultRemotePath and DataConnectionMode must start empty.
    for (const TString* text : {&r.Name, &r.Address, &r.UserName, &r.Password, &r.InitialLocalPath, &r.Description,
                                &r.LocalPathToServer})
        EXPECT_TRUE(text->IsEmpty());
    EXPECT_TRUE(r.BookmarkFolders.empty());
}

TEST(RegisteredServer, NewRecordHasTheDefaultsAndIsLocal) {
    CRegisteredFtpServer r;
    ExpectDefaults(r);
    // A record with an empty name counts as local; giving it any name makes it not local.
    EXPECT_TRUE(r.IsLocal());
    r.Name = L"x";
    EXPECT_FALSE(r.IsLocal());
}

TEST(RegisteredServer, CopiesOwnTheirBookmarks) {
    const CRegisteredFtpServer source = FullRecord(L"a");
    CRegisteredFtpServer copy = source;
    ExpectSameSaved(copy, source, false);
    // Renaming and dropping bookmarks in the copy must leave the source's three bookmarks as they
    // were, so a copy owns its own bookmark storage.
    copy.BookmarkFolders[0].Name = L"changed";
    copy.BookmarkFolders.pop_back();
    EXPECT_EQ(U8(source.BookmarkFolders[0].Name), "Logs");
    EXPECT_EQ(source.BookmarkFolders.size(), 3u);
    CRegisteredFtpServer assigned;
    assigned = source;
    // Changing the assigned record's password must not reach the source, which keeps its long test
    // password.
    assigned.Password = L"other";
    EXPECT_FALSE(source.Password == assigned.Password);
}

TEST(RegisteredServer, UrlFollowsTheTypeAndNeverHoldsCredentials) {
    struct Case {
        const wchar_t* name;
        const wchar_t* type;
        const wchar_t* address;
        const char* url;
    } cases[] = {
        {L"", L"Secure FTP", L"host", "file://"},
        {L"a", L"Plain FTP", L"ftp.example.com", "ftp://ftp.example.com/"},
        {L"a", L"Explicit FTPS", L"host:990", "ftpsx://host:990/"},
        {L"a", L"Implicit FTPS", L"[::1]:990", "ftpsi://[::1]:990/"},
        {L"a", L"Secure FTP", L"sftp.example.com:2222", "sftp://sftp.example.com:2222/"},
        {L"a", L"secure ftp", L"host", "host"},  // types compare exactly
        {L"a", L"WebDAV", L"dav.example.com", "dav.example.com"},
    };
    for (const Case& c : cases) {
        CRegisteredFtpServer r;
        r.Name = c.name;
        r.Type = c.type;
        r.Address = c.address;
        r.UserName = L"alice";
        r.Password = L"s3cret";
        EXPECT_EQ(U8(BuildServerUrl(r)), c.url);
    }
}

// --- document archive ------------------------------------------------------------------------

// Writes the record under a root element and returns the document's text.
std::string WriteDocument(CRegisteredFtpServer record) {
    plib::CXmlDocument doc;
    // The writer starts at a newly made "Item" element, which becomes the document root, so the
    // record's keys are written as its children.
    plib::CXmlArchive writer = plib::CXmlArchive::CreateWriter(plib::CXmlPosition(doc.GetOrCreateNode(L"Item")));
    SerializeServerRecord(writer, record);
    return doc.ToUtf8Text();
}

CRegisteredFtpServer ReadDocument(const std::string& xml) {
    plib::CXmlDocument doc;
    EXPECT_TRUE(doc.LoadXml(TString::FromUtf8(xml)));
    // Reading starts at the root element whatever its name, mirroring how WriteDocument placed the
    // keys.
    plib::CXmlArchive reader = plib::CXmlArchive::CreateReader(plib::CXmlPosition(doc.GetRootNode()));
    CRegisteredFtpServer record;
    SerializeServerRecord(reader, record);
    return record;
}

TEST(RegisteredServerDocument, EveryFieldSurvivesAndOnlyTheEncodedPasswordIsWritten) {
    const CRegisteredFtpServer written = FullRecord(L"doc");
    const std::string xml = WriteDocument(written);
    EXPECT_NE(xml.find("<EncPassword>"), std::string::npos);
    EXPECT_EQ(xml.find("<Password>"), std::string::npos);
    // "pa&lt;ss" is how the start of the clear password would look once escaped; its absence shows
    // the clear text is not written in escaped form either.
    EXPECT_EQ(xml.find("pa&lt;ss"), std::string::npos) << "the clear password must not appear";
    EXPECT_EQ(xml.find("never-saved"), std::string::npos);
    // The keys in their fixed order.
    std::size_t at = 0;
    for (const char* key : {"<Name>", "<Address>", "<Type>", "<UserName>", "<EncPassword>", "<DefaultRemotePath>",
                            "<Description>", "<Timeout>", "<LocalPathToServer>", "<DataConnectionMode>", "<Bookmark>"}) {
        // Each key is searched from where the previous one was found, so a key present only before
        // its predecessor fails as out of order.
        const std::size_t next = xml.find(key, at);
        ASSERT_NE(next, std::string::npos) << key << " missing or out of order";
        at = next;
    }
    ExpectSameSaved(ReadDocument(xml), written);
}

TEST(RegisteredServerDocument, PasswordRuleAndMissingKeys) {
    // The encoded value comes from the library's own EncodePassword, so no fixed encoded text is
    // needed in the cases.
    const std::string enc = EncodePassword(L"from-enc").ToUtf8();
    struct Case {
        const char* why;
        std::string body;
        const char* password;
    } cases[] = {
        {"clear text only", "<Password>clear</Password>", "clear"},
        {"clear text wins", "<Password>clear</Password><EncPassword>" + enc + "</EncPassword>", "clear"},
        {"empty clear text yields to the encoded one", "<Password></Password><EncPassword>" + enc + "</EncPassword>",
         "from-enc"},
        {"encoded only", "<EncPassword>" + enc + "</EncPassword>", "from-enc"},
        {"empty encoded", "<EncPassword></EncPassword>", ""},
        {"no password at all", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Every body is wrapped in an Item with a Name, so the name must read back correctly
        // whatever password keys surround it.
        const CRegisteredFtpServer r = ReadDocument("<Item><Name>n</Name>" + c.body + "</Item>");
        EXPECT_EQ(U8(r.Password), c.password);
        EXPECT_EQ(U8(r.Name), "n");
    }

    // Keys that are missing keep the defaults; a Timeout that is no number keeps 10, an empty one reads 0.
    CRegisteredFtpServer sparse = ReadDocument("<Item><Name>only a name</Name></Item>");
    EXPECT_EQ(U8(sparse.Name), "only a name");
    // The name is cleared so the rest of the record can be compared against the full set of
    // defaults.
    sparse.Name = TString();
    ExpectDefaults(sparse);
    EXPECT_EQ(ReadDocument("<Item><Timeout>soon</Timeout></Item>").Timeout, 10);
    EXPECT_EQ(ReadDocument("<Item><Timeout></Timeout></Item>").Timeout, 0);
    EXPECT_EQ(ReadDocument("<Item><Timeout>30</Timeout></Item>").Timeout, 30);
}

TEST(RegisteredServerDocument, ListsReadEveryElementIntoAFreshRecord) {
    // The middle record has only a name, so a near-default record must round-trip between two full
    // ones.
    std::vector<CRegisteredFtpServer> servers = {FullRecord(L"1"), CRegisteredFtpServer(), FullRecord(L"3")};
    servers[1].Name = L"bare";
    plib::CXmlDocument doc;
    plib::CXmlArchive writer = plib::CXmlArchive::CreateWriter(plib::CXmlPosition(doc.GetOrCreateNode(L"Root")));
    SerializeServerRecords(writer, L"Entry", servers);

    plib::CXmlDocument again;
    ASSERT_TRUE(again.LoadXml(TString::FromUtf8(doc.ToUtf8Text())));
    // The target starts with five stale records; reading must leave exactly the three read, each
    // taken from its own element and none merged with stale data.
    std::vector<CRegisteredFtpServer> read(5, FullRecord(L"stale"));
    plib::CXmlArchive reader = plib::CXmlArchive::CreateReader(plib::CXmlPosition(again.GetRootNode()));
    SerializeServerRecords(reader, L"./*", read);
    ASSERT_EQ(read.size(), 3u);
    ExpectSameSaved(read[0], servers[0]);
    ExpectSameSaved(read[1], servers[1]);
    ExpectSameSaved(read[2], servers[2]);

    std::vector<CServerBookmark> bookmarks = servers[0].BookmarkFolders;
    plib::CXmlDocument marks;
    plib::CXmlArchive markWriter = plib::CXmlArchive::CreateWriter(plib::CXmlPosition(marks.GetOrCreateNode(L"B")));
    SerializeBookmarkFolders(markWriter, L"Bookmark", bookmarks);
    // The vector starts with one entry and must end with as many bookmarks as were written.
    std::vector<CServerBookmark> readMarks(1);
    plib::CXmlArchive markReader = plib::CXmlArchive::CreateReader(plib::CXmlPosition(marks.GetRootNode()));
    SerializeBookmarkFolders(markReader, L"Bookmark", readMarks);
    ASSERT_EQ(readMarks.size(), bookmarks.size());
    // The name written with "<" and "&" comes back unescaped.
    EXPECT_EQ(U8(readMarks[1].Name), "<odd> & name");
}

// --- streaming archive -----------------------------------------------------------------------

TEST(RegisteredServerStream, EveryFieldSurvivesIncludingMultiLinePasswords) {
    testsupport::CTempDir dir("corvane-server-stream");
    const std::string path = (dir.Path() / "layout.xml").string();
    std::vector<CRegisteredFtpServer> written = {FullRecord(L"s1"), FullRecord(L"s2")};
    written[1].Password = L"short";
    written[1].BookmarkFolders.clear();
    {
        // The archive takes the FILE pointer through a shared pointer; true here and false below
        // select writing and reading, and the file is closed only after the archive's last
        // element.
        auto file = std::make_shared<FILE*>(std::fopen(path.c_str(), "wb"));
        ASSERT_NE(*file, nullptr);
        plib::CFastXmlArchive archive(file, true);
        archive.BeginElement(L"Layout");
        archive.SerializeObject(L"Server", written[0]);
        // The same records go out once as a single object and once as a vector, so both paths are
        // tested in one file.
        archive.SerializeVector(L"Transfer", written);
        archive.EndElement(L"Layout");
        std::fclose(*file);
    }
    const std::string text = testsupport::ReadWholeFile(path);
    // "short" is the second record's whole password, so finding it would mean a clear password
    // reached the file.
    EXPECT_EQ(text.find("short"), std::string::npos) << "no clear password in the file";

    auto file = std::make_shared<FILE*>(std::fopen(path.c_str(), "rb"));
    ASSERT_NE(*file, nullptr);
    plib::CFastXmlArchive archive(file, false);
    // Reading follows the write order: the Layout element, then the single Server, then the
    // Transfer vector.
    ASSERT_TRUE(archive.BeginElement(L"Layout"));
    CRegisteredFtpServer one;
    archive.SerializeObject(L"Server", one);
    std::vector<CRegisteredFtpServer> list;
    archive.SerializeVector(L"Transfer", list);
    std::fclose(*file);
    ExpectSameSaved(one, written[0]);
    ASSERT_EQ(list.size(), 2u);
    ExpectSameSaved(list[0], written[0]);
    ExpectSameSaved(list[1], written[1]);
}

}  // namespace
