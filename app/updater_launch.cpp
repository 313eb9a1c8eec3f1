// The client's side of the updater (see updater_launch.h).
#include "app/updater_launch.h"

#include "base/command_line.h"
#include "base/file_utils.h"
#include "base/persisted_collection.h"

#ifndef CORVANE_UPDATE_FEED_BASE
#error "the build sets CORVANE_UPDATE_FEED_BASE"
#endif

const wchar_t* const kUpdaterApplicationName = L"Corvane Client";

plib::TString GetUpdateFeedBase()
{
    return plib::TString::FromUtf8(CORVANE_UPDATE_FEED_BASE);
}

bool RegisterWithUpdater(const plib::TString& appName, const plib::TString& feedBase)
{
    return RegisterWithUpdater(appName, feedBase, plib::GetCommandLineArguments());
}

bool RegisterWithUpdater(const plib::TString& appName, const plib::TString& feedBase,
                         const std::vector<plib::TString>& arguments)
{
    if (plib::HasCommandLineSwitch(plib::TString(L"install"), arguments)) {
        CSkyliftConfigEntry entry;
        entry.AppName = appName;
        entry.ExeName = plib::GetModulePath();
        entry.RSSUrl = feedBase + plib::TString(L".rss");
        entry.Save();
        return true;
    }
    if (plib::HasCommandLineSwitch(plib::TString(L"uninstall"), arguments)) {
        CSkyliftConfigEntry::Remove(appName);
        return true;
    }
    return false;
}
