// A data folder of the client's own for one test: XDG_CONFIG_HOME points into a throw-away folder
// and the program names itself "CorvaneClient", so "LoggingOptions.xml" and "Logs/" land there.
#pragma once

#include <filesystem>
#include <string>

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

class CLogTestFolder {
public:
    CLogTestFolder()
    {
        m_Env.Set("XDG_CONFIG_HOME", m_Temp.Path().string());
        plib::GetDataFolderProgramName() = plib::TString(L"CorvaneClient");
        // Only the first GetDataFolder of the process creates the folder.
        plib::CreateDirectoryRecursive(plib::ComposeDataFolder(), 0700);
    }
    ~CLogTestFolder() { plib::GetDataFolderProgramName() = plib::TString(); }

    std::string DataFolder() const { return plib::ComposeDataFolder().ToUtf8(); }
    std::filesystem::path OptionsFile() const { return DataFolder() + "LoggingOptions.xml"; }
    const std::filesystem::path& Temp() const { return m_Temp.Path(); }

private:
    testsupport::CTempDir m_Temp {"corvane-logs"};
    testsupport::CScopedEnv m_Env;
};
