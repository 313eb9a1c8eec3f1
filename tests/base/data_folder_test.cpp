// corvane-test: sanitize
// The data folder chosen by the program's name under the user's XDG configuration folder.
#include "base/data_folder.h"

#include "base/file_utils.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using plib::TString;
using testsupport::CTempDir;
namespace fs = std::filesystem;

namespace {

// Points $XDG_CONFIG_HOME and $XDG_CONFIG_DIRS into a temporary folder for one test.
class DataFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        Save("XDG_CONFIG_HOME", m_OldHome, m_HadHome);
        Save("XDG_CONFIG_DIRS", m_OldDirs, m_HadDirs);
        setenv("XDG_CONFIG_HOME", (m_Dir.Path() / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", ((m_Dir.Path() / "system").string() + ":/etc/xdg").c_str(), 1);
    }
    void TearDown() override
    {
        Restore("XDG_CONFIG_HOME", m_OldHome, m_HadHome);
        Restore("XDG_CONFIG_DIRS", m_OldDirs, m_HadDirs);
    }

    std::string Config(const std::string& rest) const { return (m_Dir.Path() / "config").string() + rest; }

    CTempDir m_Dir;

private:
    static void Save(const char* name, std::string& value, bool& had)
    {
        const char* old = std::getenv(name);
        had = old != nullptr;
        value = old ? old : "";
    }
    static void Restore(const char* name, const std::string& value, bool had)
    {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }

    std::string m_OldHome, m_OldDirs;
    bool m_HadHome = false, m_HadDirs = false;
};

TEST_F(DataFolder, ProgramNameChoosesTheFolderAndTheFirstMatchingRowWins)
{
    const std::string system = (m_Dir.Path() / "system").string();
    const std::pair<const wchar_t*, std::string> cases[] = {
        {L"CorvaneClient", Config("/Corvane/Client/")},
        {L"/opt/corvane/bin/CorvaneClient", Config("/Corvane/Client/")},
        {L"MyAdminTool", Config("/Corvane/Admin/")},
        {L"ClientAdmin", Config("/Corvane/Client/")},       // "client" comes before "admin"
        {L"CorvaneServiceHost", system + "/Corvane/Server/"},
        {L"Notepad", Config("/Corvane/Client/")},          // no row: the client's, never "/"
        {L"/usr/local/bin/a.out", Config("/Corvane/Client/")},
        {L"unit.test.exe", "./"},
        {L"test_base_something_test", "./"},
    };
    for (const auto& [name, folder] : cases)
        EXPECT_EQ(plib::ComposeDataFolder(TString(name)).ToAnsi(), folder) << TString(name).ToAnsi();
}

TEST_F(DataFolder, UpdaterSharesTheClientsFolderWhenItExists)
{
    // New user: the client's folder.
    EXPECT_EQ(plib::ComposeDataFolder(TString(L"Skylift")).ToAnsi(), Config("/Corvane/Client/"));
    // Only the admin folder.
    fs::create_directories(Config("/Corvane/Admin"));
    EXPECT_EQ(plib::ComposeDataFolder(TString(L"Skylift")).ToAnsi(), Config("/Corvane/Admin/"));
    // Both: the client's.
    fs::create_directories(Config("/Corvane/Client"));
    EXPECT_EQ(plib::ComposeDataFolder(TString(L"Skylift")).ToAnsi(), Config("/Corvane/Client/"));
}

TEST_F(DataFolder, ServerInstanceNameComesFromTheOverrideWithColonsReplaced)
{
    const std::string system = (m_Dir.Path() / "system").string();
    // This test program's first argument (if any) is no number: no instance name.
    EXPECT_EQ(plib::ComposeDataFolder(TString(L"CorvaneServer")).ToAnsi(), system + "/Corvane/Server/");
    plib::GetDataFolderInstanceName() = TString(L"127.0.0.1:2121");
    EXPECT_EQ(plib::ComposeDataFolder(TString(L"CorvaneServer")).ToAnsi(), system + "/Corvane/Server/127.0.0.1-2121/");
    plib::GetDataFolderInstanceName() = TString();
}

TEST_F(DataFolder, OverrideNameIsUsedWhenNoNameIsGiven)
{
    EXPECT_EQ(plib::ComposeDataFolder().ToAnsi(), "./");   // this program's own name ends with "test"
    plib::GetDataFolderProgramName() = TString(L"CorvaneClient");
    EXPECT_EQ(plib::ComposeDataFolder().ToAnsi(), Config("/Corvane/Client/"));
    plib::GetDataFolderProgramName() = TString();
}

// The only test here that calls GetDataFolder: its first call in the process creates the folder.
TEST_F(DataFolder, FirstCallCreatesAPrivateFolderAndLaterCallsOnlyComputeThePath)
{
    const TString folder = plib::GetDataFolder(TString(L"CorvaneClient"));
    EXPECT_EQ(folder.ToAnsi(), Config("/Corvane/Client/"));
    struct stat info {};
    ASSERT_EQ(::stat(Config("/Corvane/Client").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(Config("").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);   // missing parents are private too

    EXPECT_EQ(plib::GetDataFolder(TString(L"MyAdminTool")).ToAnsi(), Config("/Corvane/Admin/"));
    EXPECT_FALSE(fs::exists(Config("/Corvane/Admin")));
}

} // namespace
