#include "connlogs/logging_options.h"

#include "base/data_folder.h"
#include "base/path_utils.h"
#include "base/working_entry.h"
#include "platform/win_types.h"

#include <string>

namespace {

plib::TString GetLoggingOptionsPath()
{
    return GetDataFolder() + plib::TString(kLoggingOptionsFileName);
}

} // namespace

LoggingOptions::LoggingOptions()
    : Enabled(true)
    , LogDirectory(GetDataFolder() + plib::TString(L"Logs/"))
{
}

void SerializeLoggingOptions(plib::CXmlArchive& archive, LoggingOptions& options)
{
    archive.Serialize(L"Enabled", options.Enabled);
    archive.Serialize(L"LogDirectory", options.LogDirectory);
}

LoggingOptions LoadLoggingOptions()
{
    LoggingOptions options;
    // A file that does not parse leaves the defaults untouched.
    plib::LoadXmlFile(GetLoggingOptionsPath(),
        [&options](plib::CXmlArchive& archive) { SerializeLoggingOptions(archive, options); });
    return options;
}

bool SaveLoggingOptions(const LoggingOptions& options)
{
    LoggingOptions copy = options;
    return plib::SaveXmlFile(GetLoggingOptionsPath(), L"Root",
        [&copy](plib::CXmlArchive& archive) { SerializeLoggingOptions(archive, copy); });
}

plib::TString MakeConnectionLogName(const plib::TString& text)
{
    plib::TString name = plib::TString(L"CorvaneClient-") + text;
    for (const wchar_t* what : {L":", L"*", L"/", L"\\", L">", L"--"})
        name.ReplaceAll(what, L"-");
    return name;
}

plib::TString GetConnectionLogPath(const plib::TString& text)
{
    const plib::TString name = MakeConnectionLogName(text);
    const LoggingOptions options = LoadLoggingOptions();
    if (!options.Enabled) return plib::TString(L"/dev/null");
    // A transfer's tree text holds two paths: a name longer than a name may be is cut, with a mark
    // of the whole, so that the log can be made at all.
    const std::string ending = "-" + std::to_string(GetTickCount()) + ".log";
    return plib::TString::FromUtf8(plib::NameWithSuffix(CombinePath(options.LogDirectory, name).ToUtf8(), ending.c_str()));
}
