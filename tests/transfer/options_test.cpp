/*
 * Tests the shared general and transfer option records: their defaults, one settings record for
 * all threads, the XML save and load round trip including the older "Root" file form, and that a
 * missing or damaged file keeps the defaults and is logged. A second suite checks the text and
 * do-not-compress extension lists. The Options fixture writes default records before each test
 * because the records outlive a test and would otherwise carry one test's values into the next.
 * The ExtensionLists suite points the data folder at one temporary folder for the whole process
 * and deletes both saved lists before each test, so each test starts from the built-in lists.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/data_folder.h"
#include "base/logger.h"
#include "support/temp_dir.h"
#include "transfer/options.h"

namespace {

class Options : public testing::Test
{
protected:
    void SetUp() override
    {
        // Both records are process-wide, so they are reset here; without it the values written in
        // FilesRoundTripAndMissingKeysKeepDefaults would be what later tests read as "defaults".
        WriteGeneralSettings(GeneralOptions{});
        WriteTransferOptions(TransferOptions{});
    }
    // Joins a file name to this test's temporary folder and converts it to the library string type
    // that the save and load functions take.
    plib::TString PathOf(const char* name) const { return plib::TString((m_Dir.Path() / name).string()); }
    // Each test has its own temporary folder, so a file saved by one test can never be loaded by
    // another.
    testsupport::CTempDir m_Dir{"corvane-options"};
};

TEST_F(Options, RecordsStartWithTheirDefaultsAndAreShared)
{
    // These are the values SetUp wrote by assigning default-constructed records, so the checks pin
    // down the record defaults themselves.
    TransferOptions transfer = ReadTransferOptions();
    EXPECT_EQ(transfer.SimultaneousTransferLimit, 5u);
    EXPECT_EQ(transfer.SimultaneousTransferLimitPerServer, 3u);
    EXPECT_EQ(transfer.SpeedLimit, 0xFFFFFFFFu);
    EXPECT_EQ(transfer.SendBufferSize, 131072u);
    GeneralOptions general = ReadGeneralSettings();
    EXPECT_EQ(general.ReconnectRetryCount, 5);
    EXPECT_TRUE(general.DefaultLocalPath.IsEmpty());
    EXPECT_EQ(general.ReloadRemoteListsInterval, -1);

    GeneralOptions* fromOtherThread = nullptr;
    // The pointer is taken on another thread and the thread is joined before the comparison;
    // equality with the main thread's pointer shows GetGeneralSettings hands out one shared
    // record, not one per thread.
    std::thread([&] { fromOtherThread = GetGeneralSettings(); }).join();
    EXPECT_EQ(fromOtherThread, GetGeneralSettings());
}

TEST_F(Options, FilesRoundTripAndMissingKeysKeepDefaults)
{
    GeneralOptions general;
    general.ReconnectRetryCount = 2;
    general.DefaultLocalPath = L"/home/\u00e9l\u00e8ve/Downloads";
    general.ReloadRemoteListsInterval = 30000;
    WriteGeneralSettings(general);
    TransferOptions transfer;
    transfer.SimultaneousTransferLimit = 9;
    WriteTransferOptions(transfer);
    // The saves come after both Write calls, so the files hold the changed values; the asserts end
    // the test if a file cannot be written.
    ASSERT_TRUE(SaveGeneralSettings(PathOf("GeneralOptions.xml")));
    ASSERT_TRUE(SaveTransferOptions(PathOf("TransferOptions.xml")));
    // SpeedLimit was never changed, yet it appears in the file, so fields still at their default
    // are written too.
    EXPECT_NE(m_Dir.ReadFile("TransferOptions.xml").find("<SpeedLimit>4294967295</SpeedLimit>"), std::string::npos);
    // Each file's root element names its record.
    EXPECT_NE(m_Dir.ReadFile("GeneralOptions.xml").find("<GeneralOptions>"), std::string::npos);
    EXPECT_NE(m_Dir.ReadFile("TransferOptions.xml").find("<TransferOptions>"), std::string::npos);
    // A fresh save never uses the older root name, even though loading still accepts it.
    EXPECT_EQ(m_Dir.ReadFile("TransferOptions.xml").find("<Root>"), std::string::npos);

    // Resetting both records before loading shows that the values checked next come from the files
    // and not from the earlier Write calls.
    WriteGeneralSettings(GeneralOptions{});
    WriteTransferOptions(TransferOptions{});
    ASSERT_TRUE(LoadGeneralSettings(PathOf("GeneralOptions.xml")));
    ASSERT_TRUE(LoadTransferOptions(PathOf("TransferOptions.xml")));
    EXPECT_EQ(ReadGeneralSettings().ReconnectRetryCount, 2);
    // The accented characters in the path must survive the UTF-8 write and read unchanged.
    EXPECT_EQ(ReadGeneralSettings().DefaultLocalPath, general.DefaultLocalPath);
    EXPECT_EQ(ReadGeneralSettings().ReloadRemoteListsInterval, 30000);
    EXPECT_EQ(ReadTransferOptions().SimultaneousTransferLimit, 9u);

    // A file of the older form (root "Root") still reads.
    m_Dir.WriteFile("partial.xml", "<Root><SendBufferSize>4096</SendBufferSize></Root>");
    // Reset first, so the limit of 5 read below comes from the default and not from the 9 loaded
    // earlier.
    WriteTransferOptions(TransferOptions{});
    ASSERT_TRUE(LoadTransferOptions(PathOf("partial.xml")));
    EXPECT_EQ(ReadTransferOptions().SendBufferSize, 4096u);
    // SimultaneousTransferLimit is absent from the partial file, so the reset default of 5 stays
    // while the one present key is applied.
    EXPECT_EQ(ReadTransferOptions().SimultaneousTransferLimit, 5u);
}

// Log writer that keeps the text of every entry it receives, so the test can search them after the
// original writer is restored.
class CCollectingWriter : public plib::ILogEntryWriter
{
public:
    CCollectingWriter() : plib::ILogEntryWriter(0) {}
    void Write(const plib::CLogEntry& entry) override { texts.push_back(entry.Text.ToStdWString()); }
    std::vector<std::wstring> texts;
};

TEST_F(Options, MissingOrDamagedFileKeepsTheDefaultsAndDamageIsLogged)
{
    auto writer = std::make_shared<CCollectingWriter>();
    auto logger = plib::GetApplicationLogger();
    // The logger is application-wide, so the current writer is kept and put back at the end.
    auto previous = logger->GetWriter();
    logger->SetWriter(writer);

    // A file that does not exist makes the load return false and leaves the default limit of 5.
    EXPECT_FALSE(LoadTransferOptions(PathOf("absent.xml")));
    EXPECT_EQ(ReadTransferOptions().SimultaneousTransferLimit, 5u);
    // The text ends inside a closing tag, so the document cannot be parsed even though the value 9
    // is complete; the test expects none of it applied.
    m_Dir.WriteFile("damaged.xml", "<Root><SimultaneousTransferLimit>9</Simult");
    EXPECT_FALSE(LoadTransferOptions(PathOf("damaged.xml")));
    EXPECT_EQ(ReadTransferOptions().SimultaneousTransferLimit, 5u);
    // A last entry goes out while the collecting writer is still attached, before the writer is
    // swapped back.
    logger->Write(plib::LogDebug, L"flush");
    logger->SetWriter(previous);

    bool logged = false;
    for (const auto& text : writer->texts)
        if (text.find(L"damaged.xml") != std::wstring::npos && text.find(L"defaults kept") != std::wstring::npos) logged = true;
    EXPECT_TRUE(logged);
}

class ExtensionLists : public testing::Test
{
protected:
    // The data folder is made once per process: the whole suite shares one throw-away folder.
    static void SetUpTestSuite()
    {
        // Allocated and held in a static pointer so the folder outlives every test in the suite
        // and is deleted once in TearDownTestSuite.
        s_Dir = new testsupport::CTempDir("corvane-ext");
        // The third argument 1 overwrites any existing value, so the data folder resolves under
        // the temporary folder and not the user's real configuration folder.
        setenv("XDG_CONFIG_HOME", s_Dir->Path().c_str(), 1);
        plib::GetDataFolderProgramName() = L"CorvaneClient";
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }
    void SetUp() override
    {
        // Deleting both saved lists makes each test begin with the built-in lists; remove returns
        // false without error when a file is not there.
        std::filesystem::remove(GetTextFileExtensionsPath().ToAnsi());
        std::filesystem::remove(GetDoNotCompressExtensionsPath().ToAnsi());
    }
    // Builds a directory entry with only the name and attributes set, which is all the extension
    // checks read here.
    static WIN32_FIND_DATAW File(const wchar_t* name, DWORD attributes = FILE_ATTRIBUTE_NORMAL)
    {
        WIN32_FIND_DATAW entry;
        entry.cFileName = name;
        entry.dwFileAttributes = attributes;
        return entry;
    }
    static testsupport::CTempDir* s_Dir;
};

testsupport::CTempDir* ExtensionLists::s_Dir = nullptr;

TEST_F(ExtensionLists, DefaultListsDecideByTheLastExtensionIgnoringCase)
{
    struct Case { const wchar_t* name; DWORD attributes; bool text; bool uncompressible; };
    const Case cases[] = {
        {L"README.TXT", FILE_ATTRIBUTE_NORMAL, true, false},
        {L"archive.ZIP", FILE_ATTRIBUTE_NORMAL, false, true},
        {L"backup.txt.gz", FILE_ATTRIBUTE_NORMAL, false, true},
        {L"notes.gz.txt", FILE_ATTRIBUTE_NORMAL, true, false},
        {L"Makefile", FILE_ATTRIBUTE_NORMAL, false, false},
        {L"folder.txt", FILE_ATTRIBUTE_DIRECTORY, false, false},
        {L"movie.mpeg", FILE_ATTRIBUTE_NORMAL, false, true},
    };
    // The cases show that only the text after the last dot counts ("backup.txt.gz" is
    // uncompressible, "notes.gz.txt" is text), that case is ignored, that a name without a dot
    // matches neither list, and that a directory is never a text file whatever its name.
    for (const auto& c : cases) {
        SCOPED_TRACE(plib::TString(c.name).ToUtf8());
        EXPECT_EQ(IsTextFileByExtension(File(c.name, c.attributes)), c.text);
        EXPECT_EQ(IsUncompressibleByExtension(File(c.name, c.attributes)), c.uncompressible);
    }
    // The built-in do-not-compress list has 16 entries; adding or removing one changes this count.
    EXPECT_EQ(DefaultDoNotCompressExtensions().size(), 16u);
}

TEST_F(ExtensionLists, SavedListReplacesTheDefaultsAndAnEmptyOneMatchesNothing)
{
    // A saved list replaces the defaults, so "txt" stops counting as text, and matching still
    // ignores case: "LOG" matches "change.log".
    ASSERT_TRUE(SaveTextFileExtensions({L"md", L"LOG"}));
    EXPECT_TRUE(IsTextFileByExtension(File(L"change.log")));
    EXPECT_FALSE(IsTextFileByExtension(File(L"readme.txt")));
    // The list reads back exactly as saved, keeping the case of "LOG".
    EXPECT_EQ(LoadTextFileExtensions(), (std::vector<plib::TString>{L"md", L"LOG"}));

    // An empty saved list stays empty instead of falling back to the defaults, so even a zip file
    // is not treated as uncompressible.
    SaveDoNotCompressExtensions({});
    EXPECT_FALSE(IsUncompressibleByExtension(File(L"archive.zip")));
}

}  // namespace
