// corvane-test: sanitize
// Persisted record collections shared between processes, and the updater's registration file:
// first use, adding, updating, renaming and removing, duplicates, broken files, and two programs
// registering at the same time.
#include "base/logger.h"
#include "base/persisted_collection.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using plib::TString;

namespace plib {
// Google Test finds this PrintTo through argument-dependent lookup in namespace plib, so a failed
// EXPECT_EQ on two TString values prints both as quoted UTF-8 text.
void PrintTo(const TString& text, std::ostream* out)
{
    *out << '"' << text.ToUtf8() << '"';
}
} // namespace plib

// At namespace scope, so that its log name is "struct TestRecord" ("CPersisted" is dropped).
struct CPersistedTestRecord : public CBasePersistedObject<CPersistedTestRecord> {
    // The key of a record: as the tests below show, a second Save with the same Name updates the
    // stored record instead of adding one, and the loaded collection comes back sorted by Name.
    TString Name;
    TString Value;

    CPersistedTestRecord() = default;
    CPersistedTestRecord(const wchar_t* name, const wchar_t* value)
        : Name(name)
        , Value(value)
    {
    }

    const TString& GetName() const { return Name; }
    // The order of these calls fixes the order of the child elements in each Item: Name first,
    // then Value.
    void Serialize(plib::CXmlArchive& archive)
    {
        archive.Serialize(L"Name", Name);
        archive.Serialize(L"Value", Value);
    }
    static TString GetPersistedFilePath() { return s_Path; }
    // One path shared by every CTestRecord; SetUp sets it before each test, so no test reads or
    // writes another test's file.
    static TString s_Path;
};
TString CPersistedTestRecord::s_Path;
using CTestRecord = CPersistedTestRecord;

namespace {

// Each test points the collection at a file of its own, which makes the collection load anew.
class PersistedCollection : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sub/dir folders do not exist yet, so the first load has to create them; the first
        // test checks this.
        m_File = m_Dir.Path() / "sub" / "dir" / "Records.xml";
        CTestRecord::s_Path = TString(m_File.string());
    }

    // The collection as LoadAll hands it out, which the tests expect to be sorted by name.
    std::vector<std::pair<std::string, std::string>> Memory() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const CTestRecord& r : CTestRecord::LoadAll())
            out.emplace_back(r.Name.ToUtf8(), r.Value.ToUtf8());
        return out;
    }
    // The records as the file holds them, in file order.
    std::vector<std::pair<std::string, std::string>> OnDisk() const
    {
        std::vector<CTestRecord> records;
        CTestRecord::LoadFile(TString(m_File.string()), records, L"./*");
        std::vector<std::pair<std::string, std::string>> out;
        for (const CTestRecord& r : records)
            out.emplace_back(r.Name.ToUtf8(), r.Value.ToUtf8());
        return out;
    }
    // A failing ASSERT_TRUE here ends only this helper, not the calling test, so callers go on
    // even if the write failed.
    void WriteFile(const std::string& content)
    {
        // Needed because the folders of m_File exist only after a first load has created them.
        std::filesystem::create_directories(m_File.parent_path());
        ASSERT_TRUE(testsupport::WriteWholeFile(m_File, content));
    }

    testsupport::CTempDir m_Dir;
    std::filesystem::path m_File;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects what the application logger delivers while it lives.
class LogCapture : public plib::ILogEntryWriter {
public:
    LogCapture()
        : plib::ILogEntryWriter(0)
    {
    }
    // Keeps the level and the UTF-8 text of each entry; the log test compares exactly these pairs.
    void Write(const plib::CLogEntry& entry) override
    {
        Lines.emplace_back(entry.Level, entry.Text.ToUtf8());
    }
    std::vector<std::pair<int, std::string>> Lines;
};

// Routes the application logger into a LogCapture for the lifetime of this object, then clears the
// writer so later entries do not reach it.
class ScopedLogCapture {
public:
    // Entries queued before the capture was set are delivered by the first log call; drop them.
    ScopedLogCapture()
        : m_Capture(std::make_shared<LogCapture>())
    {
        plib::GetApplicationLogger()->SetWriter(m_Capture);
        plib::GetApplicationLogger()->Write(0, L"capture starts");
        m_Capture->Lines.clear();
    }
    ~ScopedLogCapture() { plib::GetApplicationLogger()->SetWriter(nullptr); }
    // Hands over the lines collected so far and leaves the list empty, so each check sees only the
    // entries of the step just before it.
    std::vector<std::pair<int, std::string>> Take() { return std::exchange(m_Capture->Lines, {}); }

private:
    std::shared_ptr<LogCapture> m_Capture;
};

// --noout only checks the file without printing it, and errors are discarded; any nonzero exit
// status, including a shell that cannot find xmllint, gives false.
bool PassesXmllint(const std::filesystem::path& file)
{
    return std::system(("xmllint --noout '" + file.string() + "' 2>/dev/null").c_str()) == 0;
}

} // namespace

TEST_F(PersistedCollection, FirstUseCreatesFolderAndEmptyFileThenTheFirstChangeWritesAProperFile)
{
    // A file of zero bytes reads as an empty collection and is not treated as broken, unlike the
    // damaged file in the broken-file test.
    EXPECT_TRUE(CTestRecord::LoadAll().empty());
    ASSERT_TRUE(std::filesystem::exists(m_File));
    EXPECT_EQ(std::filesystem::file_size(m_File), 0u);

    ASSERT_TRUE(CTestRecord(L"b", L"2").Save());
    ASSERT_TRUE(CTestRecord(L"a", L"1").Save());
    EXPECT_TRUE(PassesXmllint(m_File));
    // b was saved first, yet the file lists a before b: each save writes the collection in its
    // sorted order.
    EXPECT_EQ(OnDisk(), (Pairs {{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(Memory(), (Pairs {{"a", "1"}, {"b", "2"}}));
    // The documented shape: Items, one Item per record, values in order.
    plib::CXmlDocument document {TString(m_File.string())};
    EXPECT_EQ(document.GetRootNode().GetName(), TString(L"Items"));
    // Indexes are zero-based here, as Item[0] in the updater test shows: Item[1] is the second
    // record, b, and *[1] its second child, Value.
    EXPECT_EQ(document.SelectNode(L"/Items/Item[1]/Name").GetText(), TString(L"b"));
    EXPECT_EQ(document.SelectNode(L"/Items/Item[1]/*[1]").GetName(), TString(L"Value"));
}

TEST_F(PersistedCollection, SaveAddsUpdatesAndRenamesRemoveDeletes)
{
    ASSERT_TRUE(CTestRecord(L"m", L"1").Save());
    ASSERT_TRUE(CTestRecord(L"a", L"1").Save());
    ASSERT_TRUE(CTestRecord(L"m", L"2").Save()); // same name: updated, not added
    EXPECT_EQ(Memory(), (Pairs {{"a", "1"}, {"m", "2"}}));

    // Renaming m into z replaces m in place; the file keeps the order in which it was saved, the
    // collection in memory is sorted again.
    ASSERT_TRUE(CTestRecord(L"0", L"3").Save(L"m"));
    // The collection was [a, m]; the rename replaces m at its position, so [a, 0] is written, and
    // only afterwards is it sorted into [0, a] in memory.
    EXPECT_EQ(OnDisk(), (Pairs {{"a", "1"}, {"0", "3"}}));
    EXPECT_EQ(Memory(), (Pairs {{"0", "3"}, {"a", "1"}}));

    // Renaming onto a name that exists fails and changes nothing.
    std::string before = testsupport::ReadWholeFile(m_File);
    EXPECT_FALSE(CTestRecord(L"a", L"9").Save(L"0"));
    EXPECT_EQ(Memory(), (Pairs {{"0", "3"}, {"a", "1"}}));
    EXPECT_EQ(testsupport::ReadWholeFile(m_File), before);

    // Removing a name that is not there fails without touching the file.
    auto stamp = std::filesystem::last_write_time(m_File);
    EXPECT_FALSE(CTestRecord::Remove(L"nothing"));
    EXPECT_EQ(testsupport::ReadWholeFile(m_File), before);
    // Comparing the write time as well as the content shows the file was not rewritten, not even
    // with identical bytes.
    EXPECT_EQ(std::filesystem::last_write_time(m_File), stamp);

    EXPECT_TRUE(CTestRecord::Remove(L"0"));
    EXPECT_EQ(OnDisk(), (Pairs {{"a", "1"}}));
    EXPECT_EQ(Memory(), (Pairs {{"a", "1"}}));

    // SaveAll writes the vector as it is and makes it the collection, sorted.
    ASSERT_TRUE(CTestRecord::SaveAll({CTestRecord(L"y", L""), CTestRecord(L"x", L"")}));
    // The file keeps the order of the vector, y before x, while memory holds x before y.
    EXPECT_EQ(OnDisk(), (Pairs {{"y", ""}, {"x", ""}}));
    EXPECT_EQ(Memory(), (Pairs {{"x", ""}, {"y", ""}}));
}

TEST_F(PersistedCollection, ChangesAreLoggedWithTheRecordTypeAndNames)
{
    // The first load, which creates the file, runs before capturing starts, so only the entries of
    // the changes below are compared.
    ASSERT_TRUE(CTestRecord::LoadAll().empty());
    ScopedLogCapture log;
    using Lines = std::vector<std::pair<int, std::string>>;
    // Every change that succeeds ends with this line, which names the whole file being written.
    const std::string all = "Saving all struct TestRecords into " + m_File.string();

    ASSERT_TRUE(CTestRecord(L"a", L"1").Save());
    EXPECT_EQ(
        log.Take(), (Lines {{3, "Saving struct TestRecord a"}, {3, "struct TestRecord a added"}, {3, all}}));
    ASSERT_TRUE(CTestRecord(L"a", L"2").Save());
    EXPECT_EQ(log.Take(),
        (Lines {{3, "Saving struct TestRecord a"}, {3, "struct TestRecord a updated"}, {3, all}}));
    ASSERT_TRUE(CTestRecord(L"b", L"2").Save(L"a"));
    EXPECT_EQ(log.Take(),
        (Lines {{3, "Renaming struct TestRecord a into b"}, {3, "struct TestRecord b updated"}, {3, all}}));
    ASSERT_TRUE(CTestRecord(L"c", L"3").Save());
    // Discards the entries of saving c; only the failed rename below is checked.
    log.Take();
    EXPECT_FALSE(CTestRecord(L"c", L"9").Save(L"b"));
    // No "Saving all" line follows the failure, so the file was not written.
    EXPECT_EQ(log.Take(),
        (Lines {{3, "Renaming struct TestRecord b into c"},
            {4, "Could not rename struct TestRecord b into c, the new name already exists"}}));
    EXPECT_FALSE(CTestRecord::Remove(L"zz"));
    // A missing name logs only the attempt: no line after it and no write of the file.
    EXPECT_EQ(log.Take(), (Lines {{3, "Removing struct TestRecord zz"}}));
}

TEST_F(PersistedCollection, DuplicateNamesLoadOnceKeepingTheFirst)
{
    WriteFile("<Items><Item><Name>b</Name><Value>first b</Value></Item>"
              "<Other><Name>a</Name><Value>any element name counts</Value></Other>"
              "<Item><Name>b</Name><Value>second b</Value></Item>"
              "<Item><Value>no name</Value></Item></Items>");
    // The empty name of the record without a Name sorts first; the element named Other is read
    // like an Item; the second b is dropped, so b keeps "first b".
    EXPECT_EQ(Memory(), (Pairs {{"", "no name"}, {"a", "any element name counts"}, {"b", "first b"}}));
}

TEST_F(PersistedCollection, ChangesMadeByOthersAreReadBeforeEachChange)
{
    ASSERT_TRUE(CTestRecord(L"mine", L"1").Save());
    // Another program rewrote the file meanwhile.
    WriteFile("<Items><Item><Name>theirs</Name><Value>t</Value></Item>"
              "<Item><Name>mine</Name><Value>1</Value></Item></Items>");
    // The save reads the file again first, so "theirs", written by another program, survives and
    // is written back in sorted order.
    ASSERT_TRUE(CTestRecord(L"more", L"2").Save());
    EXPECT_EQ(OnDisk(), (Pairs {{"mine", "1"}, {"more", "2"}, {"theirs", "t"}}));
}

TEST_F(PersistedCollection, BrokenFileReadsEmptyAndIsKeptAsACopyBeforeAChange)
{
    const std::string broken = "<Items><Item><Name>lost?</Name></Item>";
    WriteFile(broken);
    // The damaged file (Items is never closed) reads as an empty collection.
    EXPECT_TRUE(CTestRecord::LoadAll().empty());
    EXPECT_EQ(testsupport::ReadWholeFile(m_File), broken); // reading never writes

    // Before replacing the damaged file, the save copies its bytes to Records.xml.broken; the
    // check two lines below finds them there.
    ASSERT_TRUE(CTestRecord(L"new", L"1").Save());
    EXPECT_EQ(OnDisk(), (Pairs {{"new", "1"}}));
    EXPECT_EQ(testsupport::ReadWholeFile(m_File.string() + ".broken"), broken);

    // Where no copy can be kept (a folder holds its name), a damaged file is not replaced.
    std::filesystem::remove(m_File.string() + ".broken");
    // A folder under the copy's name makes the copy impossible, so both changes below must fail.
    std::filesystem::create_directory(m_File.string() + ".broken");
    WriteFile(broken);
    EXPECT_FALSE(CTestRecord(L"other", L"2").Save());
    EXPECT_FALSE(CTestRecord::Remove(L"new"));
    EXPECT_EQ(testsupport::ReadWholeFile(m_File), broken);
    // Removes the folder so that nothing of this test stays next to the file.
    std::filesystem::remove(m_File.string() + ".broken");
}

TEST(UpdaterRegistration, EntriesAreKeptUnderTheirAppNameWithTheirThreeTexts)
{
    EXPECT_EQ(CSkyliftConfigEntry::GetTypeName(), TString(L"struct CSkyliftConfigEntry"));

    testsupport::CTempDir dir;
    plib::CXmlDocument document;
    std::vector<CSkyliftConfigEntry> entries(2);
    entries[0].AppName = L"Corvane Client";
    entries[0].ExeName = L"/opt/corvane/CorvaneClient";
    // The & characters must be escaped when written, which the xmllint check and the reread below
    // confirm.
    entries[0].RSSUrl = L"http://updates.example/feed.xml?a=1&b=2";
    entries[1].AppName = L"Other";
    // Writes the entries in vector order under an Items root, with one Item element per entry.
    CSkyliftConfigEntry::BuildDocument(document, entries, L"Items", L"Item");
    const auto file = dir.Path() / "Config.xml";
    ASSERT_TRUE(document.Save(TString(file.string())));
    EXPECT_TRUE(PassesXmllint(file));

    plib::CXmlDocument reread {TString(file.string())};
    std::vector<TString> names;
    // Item[0] is the first entry; its children come back in the order the entry writes them.
    for (const plib::CXmlNode& value : reread.GetRootNode().SelectNodes(L"Item[0]/*"))
        names.push_back(value.GetName());
    EXPECT_EQ(names, (std::vector<TString> {L"AppName", L"ExeName", L"RSSUrl"}));

    std::vector<CSkyliftConfigEntry> loaded;
    ASSERT_TRUE(CSkyliftConfigEntry::LoadFile(TString(file.string()), loaded, L"./*"));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].RSSUrl, entries[0].RSSUrl);
    EXPECT_EQ(loaded[0].ExeName, entries[0].ExeName);
    EXPECT_EQ(loaded[1].AppName, TString(L"Other"));
    // The second entry had only AppName set; its ExeName reads back as empty.
    EXPECT_EQ(loaded[1].ExeName, TString());
}

TEST(UpdaterRegistration, TwoProgramsRegisteringAtOnceKeepEveryEntry)
{
    testsupport::CTempDir dir;
    // The third argument 1 overwrites any existing value, so GetUpdaterConfigPath resolves into
    // the temporary folder.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", dir.Path().c_str(), 1), 0);
    const std::filesystem::path file = dir.Path() / "CorvaneUpdater" / "Config.xml";
    ASSERT_EQ(GetUpdaterConfigPath(), TString(file.string()));
    // First use: folder and empty file.
    ASSERT_TRUE(CSkyliftConfigEntry::LoadAll().empty());
    ASSERT_TRUE(std::filesystem::exists(file));

    // The pipe works as a start gate: each child blocks in read until both ends of the write side
    // are closed, by the child itself and then by the parent, and read then returns end of file.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    constexpr int kPerProcess = 50;
    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
        // The ASSERT only fails in the parent, where fork returned -1.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char go;
            (void)!::read(start[0], &go, 1); // wait until both programs exist
            int failures = 0;
            // Each Save reads the file afresh and rewrites it, so 100 distinct names at the end
            // show that neither process overwrote the entries of the other; the child ends with
            // _exit, which skips atexit handlers and Google Test's own teardown.
            for (int i = 0; i < kPerProcess; ++i) {
                CSkyliftConfigEntry entry;
                entry.AppName = TString(L"Program ") + TString::FromInt64(process) + TString(L"-")
                    + TString::FromInt64(i);
                entry.ExeName = TString(L"/opt/p") + TString::FromInt64(process);
                entry.RSSUrl = L"http://127.0.0.1/feed";
                if (!entry.Save()) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]); // both start now
    for (pid_t pid : children) {
        int status = 0;
        // A child exits with 0 only if all 50 of its saves succeeded.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<CSkyliftConfigEntry> entries;
    ASSERT_TRUE(CSkyliftConfigEntry::LoadFile(TString(file.string()), entries, L"./*"));
    std::set<std::string> names;
    for (const CSkyliftConfigEntry& entry : entries)
        names.insert(entry.AppName.ToUtf8());
    EXPECT_EQ(entries.size(), 2u * kPerProcess);
    // The size checks together show that no entry was lost and that none was written twice.
    EXPECT_EQ(names.size(), 2u * kPerProcess);
    EXPECT_TRUE(PassesXmllint(file));
    ::unsetenv("XDG_DATA_HOME");
}
