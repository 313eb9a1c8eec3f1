// A throw-away desktop session for the URL-handler tests: the isolated home of tests that start
// programs, system XDG lists inside the temporary folder too (so the machine's own lists do not
// count), no desktop named, and the client's data folder and registry store below that home.
#pragma once

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/process.h"
#include "base/registry.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <string>

namespace urltest {

class CDesktopSession {
public:
    CDesktopSession()
    {
        m_Env.Set("XDG_CONFIG_DIRS", (Root() / "etc-xdg").string());
        m_Env.Set("XDG_DATA_DIRS", (Root() / "usr-share").string());
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                 "XDG_MENU_PREFIX", "DISPLAY", "WAYLAND_DISPLAY", "CORVANE_TEST_ANSWERS"})
            m_Env.Set(name, std::nullopt);
        m_OldProgramName = plib::GetDataFolderProgramName();
        plib::GetDataFolderProgramName() = L"CorvaneClient";
        plib::Registry::SetStoreFile(plib::TString());
        CreateDirectoryRecursive(plib::ComposeDataFolder(), 0700);
    }
    ~CDesktopSession() { plib::GetDataFolderProgramName() = m_OldProgramName; }
    CDesktopSession(const CDesktopSession&) = delete;
    CDesktopSession& operator=(const CDesktopSession&) = delete;

    // The temporary folder: "home" (HOME, with .config and .local/share), "etc-xdg", "usr-share".
    const std::filesystem::path& Root() const { return m_Home.Path(); }
    std::filesystem::path ConfigHome() const { return Root() / "home" / ".config"; }
    std::filesystem::path DataHome() const { return Root() / "home" / ".local" / "share"; }
    std::filesystem::path UserList() const { return ConfigHome() / "mimeapps.list"; }
    std::filesystem::path DataFolder() const { return ConfigHome() / "Corvane" / "Client"; }
    std::filesystem::path Backup(const std::string& scheme) const
    {
        return DataFolder() / ("RestoreHandlerFor_" + scheme + ".reg");
    }
    const testsupport::CIsolatedHome& Home() const { return m_Home; }

    // Writes a file below Root(), making the folders in between.
    void WriteFile(const std::filesystem::path& relative, const std::string& content) const
    {
        std::filesystem::create_directories((Root() / relative).parent_path());
        testsupport::WriteWholeFile(Root() / relative, content);
    }

    // Installs a desktop entry of another program in $XDG_DATA_HOME/applications.
    void InstallOtherApplication(const std::string& id) const
    {
        WriteFile(std::filesystem::relative(DataHome(), Root()) / "applications" / id,
                  "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=/bin/true %u\n");
    }

    // What `xdg-mime query default <type>` answers in this session (trimmed).
    static std::string XdgMimeDefault(const std::string& mimeType)
    {
        std::string output;
        testsupport::RunProgram({"xdg-mime", "query", "default", mimeType}, &output);
        while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
            output.pop_back();
        return output;
    }

private:
    testsupport::CIsolatedHome m_Home;
    testsupport::CScopedEnv m_Env;
    plib::TString m_OldProgramName;
};

} // namespace urltest
