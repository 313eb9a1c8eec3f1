// The update check: feed download, feed reading and the choice of the offered version.
#include "updater/update_check.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/xml_document.h"
#include "updater/http_client.h"
#include "updater/release_refusals.h"
#include "updater/updater_temp.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// A feed file of the updater's own, held while it is used and deleted when the scope ends.
class CTemporaryFile {
public:
    CTemporaryFile() : m_Path(MakeUpdaterTempFile(L"feed", m_Hold)) {}
    ~CTemporaryFile()
    {
        if (!m_Path.IsEmpty()) ::unlink(m_Path.ToUtf8().c_str());
    }
    CTemporaryFile(const CTemporaryFile&) = delete;
    CTemporaryFile& operator=(const CTemporaryFile&) = delete;
    const plib::TString& Path() const { return m_Path; }

private:
    CUpdaterTempHold m_Hold;
    plib::TString m_Path;
};

// Characters that a one-line name shows as a gap, a line break or a box: Unicode's White_Space
// (no-break and ideographic spaces and the line and paragraph separators among them) and the
// control characters (C0, DEL and C1).
bool IsBlankOrControl(UChar32 c)
{
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_charType(c) == U_CONTROL_CHAR;
}

// Letters that show as blank space: the Hangul fillers and the blank Braille pattern. They stay in
// a name (a filler is part of a Hangul syllable), but alone they show nothing.
bool IsBlankLookingLetter(UChar32 c)
{
    return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800;
}

// Characters that show nothing and take no room: Unicode's Default_Ignorable_Code_Point (format
// characters such as joiners, direction marks and isolates, the soft hyphen, variation selectors,
// tag characters, the combining grapheme joiner, and the code points kept for more of them).
bool IsIgnorable(UChar32 c)
{
    return !IsBlankLookingLetter(c) && u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// XML keeps the line breaks and indents of a pretty-printed element in its text, and a feed may
// hold any other white space, control or format character. A name is one line: every run of white
// space or control characters becomes one blank, none is left at either end, and ignorable
// characters go without a trace. A name with nothing visible left (blank-looking letters at most)
// is empty.
plib::TString CollapseWhiteSpace(const plib::TString& text)
{
    std::wstring collapsed;
    bool blank = false;
    bool visible = false;
    for (const wchar_t c : text.ToStdWString()) {
        if (IsIgnorable(c)) continue;
        if (IsBlankOrControl(c)) {
            blank = !collapsed.empty();
            continue;
        }
        if (blank) collapsed += L' ';
        blank = false;
        collapsed += c;
        visible = visible || !IsBlankLookingLetter(c);
    }
    return visible ? plib::TString(collapsed.c_str()) : plib::TString();
}

} // namespace

plib::TString CutTextForDisplay(const plib::TString& text, std::size_t maxLines, std::size_t maxLength)
{
    const std::size_t length = static_cast<std::size_t>(text.Length());
    std::size_t lines = 1;
    std::size_t end = 0;
    for (; end < length && end < maxLength; ++end)
        if (text[end] == L'\n' && ++lines > maxLines) break;
    if (end >= length) return text;
    return text.Substr(0, end).TrimRight() + L"\u2026";
}

std::vector<CSkyliftConfigEntry> GetSkyliftConfigEntries()
{
    return CSkyliftConfigEntry::LoadAll();
}

void ParseFeedItem(plib::CXmlArchive& archive, CFeedItem& item)
{
    archive.Read(plib::TString(L"link"), item.Link);
    archive.Read(plib::TString(L"version"), item.Version);
    archive.Read(plib::TString(L"title"), item.Title);
    archive.Read(plib::TString(L"description"), item.Description);
}

void ParseFeedItems(plib::CXmlArchive& archive, const plib::TString& name, std::vector<CFeedItem>& items)
{
    while (archive.EnterElement(name)) {
        CFeedItem item;
        ParseFeedItem(archive, item);
        archive.LeaveElement();
        items.push_back(std::move(item));
    }
}

void ParseFeedChannel(plib::CXmlArchive& archive, CUpdateFeed& feed)
{
    archive.Read(plib::TString(L"//channel[0]/title"), feed.Title);
    ParseFeedItems(archive, plib::TString(L"//channel[0]/item"), feed.Items);
}

CFeedItem SelectNewestFeedItem(const CUpdateFeed& feed, const plib::CVersionInfo& installed)
{
    CFeedItem chosen;
    plib::CVersionInfo chosenVersion;
    plib::TString changeLog;
    for (const CFeedItem& item : feed.Items) {
        if (item.Version.IsEmpty()) continue;
        const plib::CVersionInfo version = plib::CVersionInfo::FromString(item.Version);
        if (!chosen.Version.IsEmpty() && plib::CVersionInfo::Compare(chosenVersion, version) >= 0) continue;
        chosen = item;
        chosenVersion = version;
        if (plib::CVersionInfo::Compare(installed, version) < 0) {
            if (!changeLog.IsEmpty()) changeLog += plib::TString(L"\n\n");
            changeLog += item.Version + plib::TString(L" :\n") + item.Description;
        }
    }
    chosen.Description = changeLog;
    return chosen;
}

bool GetUpdateInfo(const CSkyliftConfigEntry& entry, CUpdateInfo& info, const plib::TString& keyId, const plib::CEvent* stop,
                   DWORD timeLimit)
{
    Ftp::CHttpClient client;
    client.SetSizeLimit(kMaxFeedSize);
    client.SetTimeLimit(timeLimit);
    if (stop) {
        client.SetWaitCallback([stop = *stop] {
            if (stop.IsSet()) throw std::runtime_error("The update check was cancelled.");
        });
    }
    const CTemporaryFile feedFile;
    if (feedFile.Path().IsEmpty()) {
        info.CheckError = plib::TString(L"Could not create a temporary file: ") + plib::GetErrorText();
        return false;
    }

    const Ftp::ErrorCode downloaded = client.DownloadUrl(feedFile.Path(), entry.RSSUrl);
    if (downloaded.code == Ftp::kCancelled) {
        info.CheckError = downloaded.GetText();
        return false;
    }
    if (!Ftp::IsErrorCodeSuccess(downloaded)) {
        plib::LogSoftAssertion("CSkyliftConfigEntry::GetUpdateInfo", "Client.DownloadUrl(RssFile, this->RssUrl ).IsOk()");
        if (client.GetLastFailure() == Ftp::HttpFailure::TooLarge) {
            GetApplicationLogger()->Write(plib::LogError, L"The update feed " + entry.RSSUrl + L" is larger than "
                                                              + plib::TString::FromInt64(kMaxFeedSize) + L" bytes; it was not read.");
            info.CheckError = L"The update feed is larger than 1 MiB.";
        } else {
            info.CheckError = downloaded.GetText();
        }
        GetApplicationLogger()->Write(plib::LogError, L"The update feed " + entry.RSSUrl + L" could not be read: " + info.CheckError);
        return false;
    }

    plib::CXmlDocument document;
    if (!document.LoadFile(feedFile.Path())) {
        info.CheckError = plib::TString(L"The update feed is not XML: ") + document.GetParseErrorText();
        return false;
    }
    CUpdateFeed feed;
    plib::CXmlArchive archive = plib::CXmlArchive::CreateReader(plib::CXmlPosition(document.GetRootNode()));
    ParseFeedChannel(archive, feed);
    feed.Title = CollapseWhiteSpace(feed.Title);
    if (feed.Title.IsEmpty()) {
        info.CheckError = plib::TString(L"The update feed has no channel title");
        return false;
    }

    info.CheckError = plib::TString();
    info.Name = CutTextForDisplay(feed.Title, 1, kMaxNameLength);
    info.RegisteredName = entry.AppName;
    info.InstalledVersion = plib::CVersionInfo::Load(entry.ExeName);
    info.ExeName = entry.ExeName;
    if (feed.Items.empty()) return false;

    const CFeedItem newest = SelectNewestFeedItem(feed, info.InstalledVersion);
    info.AvailableVersion = plib::CVersionInfo::FromString(newest.Version);
    if (plib::CVersionInfo::Compare(info.InstalledVersion, info.AvailableVersion) >= 0) return false;
    info.ChangeLog = CutTextForDisplay(newest.Description, kMaxChangeLogLines, kMaxChangeLogLength);
    info.Link = newest.Link;
    info.Refusal = FindReleaseRefusal(info, keyId);
    return true;
}

std::vector<CUpdateInfo> CheckRegisteredPrograms(const std::vector<CSkyliftConfigEntry>& entries, const plib::TString& keyId,
                                                 const plib::CEvent* stop, DWORD timeLimit)
{
    std::vector<CUpdateInfo> records;
    for (const CSkyliftConfigEntry& entry : entries) {
        if (stop && stop->IsSet()) break;
        CUpdateInfo info;
        info.Name = entry.AppName;
        GetUpdateInfo(entry, info, keyId, stop, timeLimit);
        records.push_back(std::move(info));
    }
    return records;
}

bool OffersUnrefusedUpdate(const CUpdateInfo& record)
{
    return !record.Link.IsEmpty() && record.Refusal.IsEmpty();
}
