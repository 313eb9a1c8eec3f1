/*
 * Builds the modeless properties window for local paths. ReadFacts lstats each path and turns the
 * result into translated label/value pairs. The constructor lays these out in one group box per
 * path inside a scroll area and keeps the same pairs as "label: value" lines in m_Facts.
 * FormatFileMode renders a mode as ls-style letters plus octal. The window deletes itself on
 * close, so callers of ShowFilePropertiesDialog must not delete the pointer it returns.
 */
#include "panes/file_properties_dialog.h"

#include "uikit/qt_string.h"
#include "language/translation.h"
#include "base/file_utils.h"
#include "base/path_utils.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Falls back to the numeric id when the user database has no entry, so the owner field is never
// empty.
plib::TString UserName(uid_t uid)
{
    if (const passwd* entry = ::getpwuid(uid))
        return plib::TString::FromUtf8(entry->pw_name);
    return plib::TString::FromInt64(uid);
}

plib::TString GroupName(gid_t gid)
{
    if (const group* entry = ::getgrgid(gid))
        return plib::TString::FromUtf8(entry->gr_name);
    return plib::TString::FromInt64(gid);
}

// localtime_r fills a caller-owned struct instead of shared static storage; the formatted text is
// 19 characters, well within the buffer.
plib::TString FormatTime(time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return plib::TString::FromUtf8(text);
}

// The facts of one path as "label: value" pairs.
std::vector<std::pair<plib::TString, plib::TString>> ReadFacts(const plib::TString& path)
{
    // Callers append '/' to folders, so it is stripped here, keeping a lone "/", so that lstat and
    // the name and parent lookups see the entry itself.
    plib::TString bare = path;
    while (bare.Length() > 1 && bare[bare.Length() - 1] == L'/')
        bare.Erase(bare.Length() - 1);
    std::vector<std::pair<plib::TString, plib::TString>> facts;
    facts.emplace_back(Tr(L"Name"), GetFileNameFromPath(bare));
    facts.emplace_back(Tr(L"Folder"), GetParentPath(bare));
    struct stat info {};
    // When lstat fails the list ends after name and folder with the system's error text in place
    // of the remaining facts.
    if (::lstat(bare.ToUtf8().c_str(), &info) != 0) {
        facts.emplace_back(Tr(L"Error"), plib::TString::FromUtf8(std::strerror(errno)));
        return facts;
    }
    // lstat does not follow links, so a link is reported as a link and not as the kind of its
    // target.
    const wchar_t* kind = S_ISDIR(info.st_mode) ? L"Folder" : S_ISREG(info.st_mode) ? L"File"
                          : S_ISLNK(info.st_mode)                                  ? L"Link"
                                                                                   : L"Special file";
    facts.emplace_back(Tr(L"Type"), Tr(kind));
    if (S_ISLNK(info.st_mode))
        facts.emplace_back(Tr(L"Link target"), plib::ReadSymbolicLink(bare));
    const auto size = static_cast<ULONGLONG>(info.st_size);
    facts.emplace_back(Tr(L"Size"), TrByteSize(size) + L" (" + TrByteCount(size) + L")");
    facts.emplace_back(Tr(L"Mode"), FormatFileMode(info.st_mode));
    facts.emplace_back(Tr(L"Owner"), UserName(info.st_uid) + L":" + GroupName(info.st_gid));
    facts.emplace_back(Tr(L"Modified"), FormatTime(info.st_mtime));
    facts.emplace_back(Tr(L"Accessed"), FormatTime(info.st_atime));
    return facts;
}

} // namespace

plib::TString FormatFileMode(unsigned mode)
{
    std::string text;
    // Each of the nine bits from 0400 down to 01 maps to its letter, e.g. mode 0100644 gives
    // "-rw-r--r-- (0644)".
    text += S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : S_ISREG(mode) ? '-' : '?';
    const char letters[] = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400u >> bit)) ? letters[bit] : '-';
    // Index 0 holds the kind letter, so the execute positions are 3, 6 and 9; lower case means
    // execute is also set, e.g. 04755 gives "-rwsr-xr-x".
    if (mode & S_ISUID)
        text[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID)
        text[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX)
        text[9] = (mode & S_IXOTH) ? 't' : 'T';
    char octal[16] = {};
    // Masking with 07777 keeps the special and permission bits and drops the file-type bits.
    std::snprintf(octal, sizeof octal, " (%04o)", mode & 07777u);
    return plib::TString::FromUtf8(text + octal);
}

CFilePropertiesDialog::CFilePropertiesDialog(QWidget* parent, const std::vector<plib::TString>& paths)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("FilePropertiesDialog"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(ToQString(Tr(L"Properties")));
    auto* outer = new QVBoxLayout(this);
    auto* area = new QScrollArea(this);
    area->setWidgetResizable(true);
    auto* content = new QWidget(area);
    auto* column = new QVBoxLayout(content);
    for (const plib::TString& path : paths) {
        auto* box = new QGroupBox(ToQString(path), content);
        auto* form = new QFormLayout(box);
        std::vector<plib::TString> lines;
        for (const auto& [label, value] : ReadFacts(path)) {
            auto* shown = new QLabel(ToQString(value), box);
            // Plain text, so a file name that looks like markup is shown literally.
            shown->setTextFormat(Qt::PlainText);
            shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
            form->addRow(ToQString(label + L":"), shown);
            lines.push_back(label + L": " + value);
        }
        m_Facts.push_back(std::move(lines));
        column->addWidget(box);
    }
    column->addStretch();
    area->setWidget(content);
    outer->addWidget(area);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    outer->addWidget(buttons);
    // Height is 120 plus 220 per path, capped at 600: one path gives 340, two give 560, three or
    // more hit the cap.
    resize(420, std::min(600, 120 + 220 * static_cast<int>(paths.size())));
}

CFilePropertiesDialog* ShowFilePropertiesDialog(QWidget* parent, const std::vector<plib::TString>& paths)
{
    auto* dialog = new CFilePropertiesDialog(parent, paths);
    dialog->show();
    dialog->raise();
    return dialog;
}
