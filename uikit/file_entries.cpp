/*
 * Orders, dates and describes directory entries held in WIN32_FIND_DATAW records for the panes.
 * CompareFileEntries decides by the folder attribute, then by the 64-bit size or the last-write
 * time, then by name. It pre-inverts some answers, because the grid reverses the result for
 * descending columns. FormatFileDate converts a FILETIME through the platform's conversions into a
 * QDateTime and formats it with the program language's locale. GetShellFileInfo judges a name by
 * its extension through Qt's MIME database, the icon theme and QFileIconProvider, and keeps a
 * process-wide cache keyed by extension and folder flag. The remaining helpers prefix names with a
 * folder and screen names before they join a path.
 */
#include "uikit/file_entries.h"

#include "uikit/qt_string.h"
#include "uikit/qt_translations.h"
#include "language/translation.h"
#include "base/file_utils.h"
#include "base/path_utils.h"

#include <QApplication>
#include <QDateTime>
#include <QFileIconProvider>
#include <QLocale>
#include <QFile>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QStyle>
#include <QXmlStreamReader>

#include <cwchar>
#include <map>
#include <utility>

namespace {

bool IsFolder(const WIN32_FIND_DATAW& entry)
{
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

ULONGLONG EntrySize(const WIN32_FIND_DATAW& entry)
{
    // Joins the two 32-bit halves of the size: high 1 and low 5 give 4294967301.
    return (static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
}

int Sign(int value)
{
    // Reduces wcscmp's arbitrary result to -1, 0 or 1 before it is multiplied by the sort
    // direction.
    return (value > 0) - (value < 0);
}

// The description of a file type in the program's language. Qt gives a type's comment in the
// process's locale, not in the program's, so it is read from the shared MIME database's own file of
// the type ("mime/<type>.xml" in the data folders, the user's first): the comment tagged with the
// language's locale ("pt_BR", else "pt"), else the untagged English one. Qt's comment serves only
// when no such file has one (a system without the database).
plib::TString TypeDescription(const QMimeType& type)
{
    const QString locale = GetLanguageLocaleName();
    // "pt_BR" gives "pt"; a locale without "_" gives itself.
    const QString language = locale.section(QLatin1Char('_'), 0, 0);
    const QString file = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                QStringLiteral("mime/") + type.name() + QStringLiteral(".xml"));
    QString english;
    QString ofLanguage;
    QFile in(file);
    if (!file.isEmpty() && in.open(QIODevice::ReadOnly)) {
        QXmlStreamReader xml(&in);
        while (!xml.atEnd()) {
            // Only <comment> start elements matter; every other token is skipped.
            if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("comment"))
                continue;
            const QString tag = xml.attributes().value(QStringLiteral("xml:lang")).toString();
            const QString text = xml.readElementText().trimmed();
            // The untagged comment is the English one. An exact locale tag always wins. A
            // language-only tag is kept only while no tagged text has been taken, so a later
            // "pt_BR" still replaces an earlier "pt", but not the other way round.
            if (tag.isEmpty())
                english = text;
            else if (!locale.isEmpty() && (tag == locale || (tag == language && ofLanguage.isEmpty())))
                ofLanguage = text;
        }
    }
    if (!ofLanguage.isEmpty())
        return FromQString(ofLanguage);
    return FromQString(english.isEmpty() ? type.comment() : english);
}

} // namespace

int CompareFileEntries(int kind, const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b, bool ascending)
{
    const int folderA = IsFolder(a) ? 1 : 0;
    const int folderB = IsFolder(b) ? 1 : 0;
    // A folder always comes first. In descending order the sign is flipped here so that the grid's
    // own reversal restores it.
    if (folderA != folderB)
        return ascending ? folderB - folderA : folderA - folderB;
    if (!folderA) {
        if (kind == FileColumnSize) {
            const ULONGLONG sizeA = EntrySize(a);
            const ULONGLONG sizeB = EntrySize(b);
            // The sizes are compared rather than subtracted, because a 64-bit difference does not
            // fit the int result.
            return sizeA < sizeB ? -1 : (sizeA > sizeB ? 1 : 0);
        }
        if (kind == FileColumnOther)
            return 0;
        if (kind == FileColumnDate) {
            const ULONGLONG timeA = FileTimeToUInt64(a.ftLastWriteTime);
            const ULONGLONG timeB = FileTimeToUInt64(b.ftLastWriteTime);
            // Equal times fall through to the name comparison below.
            if (timeA != timeB)
                return timeA < timeB ? -1 : 1;
        }
    }
    // The name column always answers in ascending sense, since the grid reverses it. Other kinds
    // pre-invert the name order when descending, so that after the grid's reversal folders, and
    // files with equal dates, stay in ascending name order.
    const int direction = (kind == FileColumnName || ascending) ? 1 : -1;
    // ".." is checked before any name comparison and before the direction is applied.
    if (a.cFileName == L"..")
        return -1;
    if (b.cFileName == L"..")
        return 1;
    return direction * Sign(std::wcscmp(a.cFileName.c_str(), b.cFileName.c_str()));
}

plib::TString FormatFileDate(const FILETIME& time, bool utc)
{
    SYSTEMTIME parts;
    FILETIME shown = time;
    // A zero FILETIME gives an empty text, as does a failed conversion. With utc the time is first
    // shifted into local time; otherwise it is shown as it stands.
    if (time == FILETIME() || (utc && !FileTimeToLocalFileTime(&time, &shown)) || !FileTimeToSystemTime(&shown, &parts))
        return plib::TString();
    const QDateTime text(QDate(parts.wYear, parts.wMonth, parts.wDay),
                         QTime(parts.wHour, parts.wMinute, parts.wSecond), Qt::UTC);
    return FromQString(GetLanguageLocale().toString(text, QLocale::ShortFormat));
}

CShellFileInfo GetShellFileInfo(const WIN32_FIND_DATAW& entry, bool small)
{
    plib::TString path(entry.cFileName);
    // The trailing "/" is how the path overload recognises a folder.
    if (IsFolder(entry))
        path += L"/";
    return GetShellFileInfo(path, small);
}

CShellFileInfo GetShellFileInfo(const plib::TString& path, bool small)
{
    // Only the extension and the folder flag decide, so the answer is kept per that pair; the
    // cache lives as long as the process and holds one entry per extension seen.
    static std::map<std::pair<std::wstring, bool>, CShellFileInfo> cache[2];
    const bool folder = !path.IsEmpty() && path[path.Length() - 1] == L'/';
    // The folder's trailing "/" is removed so that GetFileNameFromPath yields the folder's own
    // name.
    const plib::TString name = GetFileNameFromPath(folder ? path.Substr(0, path.Length() - 1) : path);
    // The extension is lower-cased, so "A.TXT" and "b.txt" share one entry. Every folder uses the
    // key (empty extension, true), so all folders share one entry.
    const plib::TString extension = folder ? plib::TString() : GetFileExtension(name).ToLower();
    auto& known = cache[small ? 1 : 0];
    const auto key = std::make_pair(extension.ToStdWString(), folder);
    if (auto found = known.find(key); found != known.end())
        return found->second;

    CShellFileInfo info;
    QFileIconProvider provider;
    if (folder) {
        info.Icon = provider.icon(QFileIconProvider::Folder);
        info.TypeName = Tr(L"Folder");
    } else {
        // The MIME database is built once and reused across calls.
        static const QMimeDatabase mimes;
        // MatchExtension decides by the name alone, so the file is never read.
        const QMimeType type = mimes.mimeTypeForFile(ToQString(name), QMimeDatabase::MatchExtension);
        // Three sources are tried in turn: the type's theme icon, then its generic theme icon,
        // then the provider's plain file icon.
        info.Icon = QIcon::fromTheme(type.iconName());
        if (info.Icon.isNull())
            info.Icon = QIcon::fromTheme(type.genericIconName());
        if (info.Icon.isNull())
            info.Icon = provider.icon(QFileIconProvider::File);
        // An unknown type with an extension, such as "data.zzz", is named from the upper-cased
        // extension ("ZZZ file", translated). Every other name uses the MIME description in the
        // program's language.
        info.TypeName = type.isDefault() && !extension.IsEmpty()
                            ? TrFormat(L"%s file", extension.ToUpper())
                            : TypeDescription(type);
    }
    known.emplace(key, info);
    return info;
}

void PrefixEntryNames(const plib::TString& folder, std::vector<WIN32_FIND_DATAW>& entries)
{
    // "/pub//" and "/pub" both give the prefix "/pub/", and an empty folder gives "/".
    const std::wstring prefix = folder.TrimRight(L"/").ToStdWString() + L"/";
    for (WIN32_FIND_DATAW& entry : entries)
        entry.cFileName = prefix + entry.cFileName;
}

bool IsSameEntryName(const plib::TString& name, const WIN32_FIND_DATAW& entry)
{
    // Only the parts after the last '/' are compared, so a bare name matches a full path that ends
    // in it.
    return GetFileNameFromPath(name) == GetFileNameFromPath(plib::TString(entry.cFileName));
}

bool IsUsableEntryName(const std::wstring& name)
{
    // The set is built with an explicit length of 4 so that the NUL is one of the searched
    // characters; without it, the literal would end at the NUL.
    return !name.empty() && name != L"." && name != L".." &&
           name.find_first_of(std::wstring(L"/\0\r\n", 4)) == std::wstring::npos;
}
