// The settings files and stores that the client changes while it runs, as a user meets them when
// a file is there that he cannot read (mode 000, or root's file left by a run with sudo): what could
// not be read is never written over, the change is refused, and the log names the file and why.
#include "base/cert_trust.h"
#include "base/data_folder.h"
#include "base/persisted_collection.h"
#include "base/registry.h"
#include "transfer/options.h"
#include "transfer/server_list.h"

#include "support/child_run.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using plib::TString;

fs::path Native(const TString& path)
{
    return fs::absolute(fs::path(path.ToUtf8()));
}

// The names in a folder, without the lock files that a change takes beside its store.
std::vector<std::string> FolderEntries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() != ".lock")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SettingsStores, AStoreTheUserCannotReadIsNeverWrittenOver)
{
    testsupport::ExpectUnprivilegedRunPasses("SettingsStoresUnreadableChildHalf.*");
}

TEST(SettingsStoresUnreadableChildHalf, EachStoreRefusesTheChangeAndSaysWhichFileAndWhy)
{
    std::string error;
    if (!testsupport::DropToUnprivilegedUser(&error)) {
        ASSERT_TRUE(error.empty()) << error;
        GTEST_SKIP() << "runs only as the child of SettingsStores";
    }
    // The test programs' data folder is the current folder.
    testsupport::CTempDir folder("corvane-stores");
    const fs::path previous = fs::current_path();
    fs::current_path(folder.Path());

    CRegisteredFtpServer server;
    server.Name = L"added in this run";
    server.Address = L"example.net";
    server.Password = L"secret";
    CSkyliftConfigEntry program;
    program.AppName = L"Another program";
    program.ExeName = L"/opt/another/bin/another";
    struct SRow {
        const char* name;
        TString path;
        std::string sound;                 // what the file holds
        std::function<bool()> change;      // the change a user's action makes; false: refused
    };
    const SRow rows[] = {
        {"the registry store", plib::Registry::GetStoreFile(),
         "[HKEY_CURRENT_USER\\Software\\Corvane\\Kept]\n\"A\"=\"1\"\n",
         [] { return plib::Registry::SetString(L"HKCU\\Software\\Corvane\\Other", L"B", L"2"); }},
        {"the server list", GetServerListPath(),
         "<Servers><Item><Name>one</Name></Item><Item><Name>two</Name></Item></Servers>\n",
         [&] { return AddRegisteredServer(server); }},
        {"the general options", GetGeneralOptionsPath(),
         "<GeneralOptions><ReconnectRetryCount>9</ReconnectRetryCount></GeneralOptions>\n",
         [] { return SaveGeneralSettings(GeneralOptions{}); }},
        {"the transfer options", GetTransferOptionsPath(), "<TransferOptions></TransferOptions>\n",
         [] { return SaveTransferOptions(TransferOptions{}); }},
        {"the text file extensions", GetTextFileExtensionsPath(), "<Root><Item>log</Item></Root>\n",
         [] { return SaveTextFileExtensions({L"txt"}); }},
        {"the updater's registrations: a program entering itself", GetUpdaterConfigPath(),
         "<Items><Item><AppName>Kept</AppName></Item></Items>\n", [&] { return program.Save(); }},
        {"the updater's registrations: a program leaving", GetUpdaterConfigPath(),
         "<Items><Item><AppName>Kept</AppName></Item></Items>\n", [] { return CSkyliftConfigEntry::Remove(L"Kept"); }},
        {"the trusted certificates", plib::GetDataFolder() + plib::CCertificateTrustStore::kFileName,
         "kept.example.net 990 SHA256:AAAA\n",
         [] {
             return plib::CCertificateTrustStore(plib::GetDataFolder() + plib::CCertificateTrustStore::kFileName)
                 .Remember(L"other.example.net", 21, L"SHA256:BBBB");
         }},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = Native(row.path);
        fs::create_directories(file.parent_path());
        const std::vector<std::string> before = [&] {
            testsupport::WriteWholeFile(file, row.sound);
            return FolderEntries(file.parent_path());
        }();
        // Read while it could be read (the updater's list is then known to hold "Kept").
        if (row.path == GetUpdaterConfigPath()) {
            ASSERT_EQ(CSkyliftConfigEntry::LoadAll().size(), 1u);
        }
        ASSERT_EQ(::chmod(file.c_str(), 0), 0);
        {
            testsupport::CLogCapture log;
            EXPECT_FALSE(row.change());
            EXPECT_TRUE(log.Contains("The file " + row.path.ToUtf8() + " cannot be read ([13] Permission denied)", 4))
                << log.Dump();
        }
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        EXPECT_EQ(testsupport::ReadWholeFile(file), row.sound);
        // Nothing was kept aside or left behind: the file is as it was, and so is its folder.
        EXPECT_EQ(FolderEntries(file.parent_path()), before);
        // The run goes on with what it read: the refused change is not in the list either.
        if (row.path == GetUpdaterConfigPath()) {
            const std::vector<CSkyliftConfigEntry> listed = CSkyliftConfigEntry::LoadAll();
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].AppName, TString(L"Kept"));
        }
    }
    fs::current_path(previous);
}

// A store that does not read whole is kept aside before a change replaces it; where no copy can be
// kept (a folder holds the copy's name), the change is refused, the store stays as it was and the
// run goes on without the change.
TEST(SettingsStores, ADamagedStoreWhoseCopyCannotBeKeptIsNotReplaced)
{
    testsupport::CTempDir folder("corvane-stores");
    const fs::path previous = fs::current_path();
    fs::current_path(folder.Path());

    CSkyliftConfigEntry program;
    program.AppName = L"Another program";
    struct SRow {
        const char* name;
        TString path;
        std::string damaged;
        std::function<bool()> change;
    };
    const SRow rows[] = {
        {"the registry store", plib::Registry::GetStoreFile(),
         "[HKEY_CURRENT_USER\\Software\\Corvane\\Kept]\n\"A\"=\"1\"\n[HKEY_NOWHERE\\X]\n",
         [] { return plib::Registry::SetString(L"HKCU\\Software\\Corvane\\Other", L"B", L"2"); }},
        {"the general options", GetGeneralOptionsPath(), "<GeneralOptions><ReconnectRetryCount>9</Reconn",
         [] { return SaveGeneralSettings(GeneralOptions{}); }},
        {"the updater's registrations", GetUpdaterConfigPath(), "<Items><Item><AppName>Kept</AppName></Item>",
         [&] { return program.Save(); }},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = Native(row.path);
        const fs::path copy = file.string() + ".broken";
        fs::create_directories(file.parent_path());
        testsupport::WriteWholeFile(file, row.damaged);
        fs::create_directory(copy);
        {
            testsupport::CLogCapture log;
            EXPECT_FALSE(row.change());
            EXPECT_TRUE(log.Contains("The file " + row.path.ToUtf8() + " could not be read (", 4)) << log.Dump();
            EXPECT_TRUE(log.Contains("no copy could be kept", 4)) << log.Dump();
        }
        EXPECT_EQ(testsupport::ReadWholeFile(file), row.damaged);
        EXPECT_TRUE(fs::is_empty(copy));
        if (row.path == GetUpdaterConfigPath()) {
            EXPECT_TRUE(CSkyliftConfigEntry::LoadAll().empty()) << "the refused record is not in the list";
        }
        fs::remove(copy);
    }
    fs::current_path(previous);
}

}  // namespace
