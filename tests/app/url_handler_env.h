// A throw-away desktop session for the URL-handler tests: its own HOME, XDG folders (user and
// system lists inside the temporary folder, so the machine's own lists do not count), the client's
// data folder and registry store below them, and no desktop named.
#pragma once

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/process.h"
#include "base/registry.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace urltest {

class CDesktopSession {
public:
    CDesktopSession()
    {
        m_Env.Set("HOME", Root().string());
        m_Env.Set("XDG_CONFIG_HOME", (Root() / "config").string());
        m_Env.Set("XDG_DATA_HOME", (Root() / "data").string());
        m_Env.Set("XDG_CONFIG_DIRS", (Root() / "etc-xdg").string());
        m_Env.Set("XDG_DATA_DIRS", (Root() / "usr-share").string());
        m_Env.Set("XDG_RUNTIME_DIR", (Root() / "runtime").string());
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                 "XDG_MENU_PREFIX", "DISPLAY", "WAYLAND_DISPLAY", "CORVANE_TEST_ANSWERS"})
            m_Env.Set(name, std::nullopt);
        m_OldProgramName = plib::GetDataFolderProgramName();
        plib::GetDataFolderProgramName() = L"CorvaneClient";
        plib::Registry::SetStoreFile(plib::TString());
        CreateDirectoryRecursive(plib::ComposeDataFolder(), 0700);
    }
    ~CDesktopSession() { plib::GetDataFolderProgramName() = m_OldProgramName; }

    const std::filesystem::path& Root() const { return m_Dir.Path(); }
    std::filesystem::path UserList() const { return Root() / "config" / "mimeapps.list"; }
    std::filesystem::path DataFolder() const { return Root() / "config" / "Corvane" / "Client"; }
    std::filesystem::path Backup(const std::string& scheme) const
    {
        return DataFolder() / ("RestoreHandlerFor_" + scheme + ".reg");
    }

    // Installs a desktop entry of another program in $XDG_DATA_HOME/applications.
    void InstallOtherApplication(const std::string& id) const
    {
        m_Dir.WriteFile("data/applications/" + id,
                        "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=/bin/true %u\n");
    }

    // What `xdg-mime query default <type>` answers in this session (trimmed).
    static std::string XdgMimeDefault(const std::string& mimeType)
    {
        plib::CProcess process({L"xdg-mime", L"query", L"default", plib::TString(mimeType)});
        process.WaitForExit(30000);
        const std::vector<char> output = process.ReadOutput();
        std::string text(output.begin(), output.end());
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    testsupport::CTempDir m_Dir {"corvane-urlhandler"};

private:
    testsupport::CScopedEnv m_Env;
    plib::TString m_OldProgramName;
};

} // namespace urltest
