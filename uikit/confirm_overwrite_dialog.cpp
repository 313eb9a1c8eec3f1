/*
 * Asks what to do when an incoming entry, m_FirstEntry, meets an existing one, m_SecondEntry. The
 * kinds of the two entries and the flags m_RenameQuestion, m_ReplacesOtherKind and m_ResumeRefused
 * pick the title, the message, the buttons offered and the default button. DoModal first asks the
 * test answer provider. Otherwise PrepareRun sets the texts, the visible controls, the default
 * button and the height before each run, and m_ApplyToAll is read from the check box both when the
 * window hides and after the run. CKeptOverwriteAnswers keeps one file answer and one folder
 * answer chosen with "apply to all".
 */
#include "uikit/confirm_overwrite_dialog.h"

#include "uikit/dialog_anchor.h"
#include "uikit/dialog_controls.h"
#include "uikit/qt_string.h"
#include "language/translation.h"
#include "base/path_utils.h"
#include "base/test_answers.h"
#include "base/file_utils.h"
#include "uikit/file_entries.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace {

plib::TString BareName(const WIN32_FIND_DATAW& entry)
{
    // Only the last part of cFileName is named in the messages.
    return GetFileNameFromPath(plib::TString(entry.cFileName));
}

} // namespace

CConfirmOverwriteDialog::CConfirmOverwriteDialog(QWidget* owner)
    : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(TemplateId, owner)
{
    resize(MapDialogRect(QRect(0, 0, 236, 130)).size());
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Button, IdYes, L"Yes", QRect(6, 108, 50, 14), kNoAutoDefault | kDefaultButton},
        {EKind::Button, IdNo, L"No", QRect(180, 108, 50, 14), kNoAutoDefault},
        {EKind::Label, IdMessage, nullptr, QRect(7, 6, 203, 78), kTopAligned | kWordWrap},
        {EKind::Button, IdResume, L"Resume transfer", QRect(84, 108, 72, 14), kNoAutoDefault},
        {EKind::CheckBox, IdApplyToAll, L"Apply selection to all transfers", QRect(66, 96, 164, 10)},
        {EKind::Label, IdIcon, nullptr, QRect(210, 6, 21, 20)},
    });
    UI.Yes = Control<QPushButton>(*this, IdYes);
    UI.No = Control<QPushButton>(*this, IdNo);
    UI.Message = Control<QLabel>(*this, IdMessage);
    UI.Resume = Control<QPushButton>(*this, IdResume);
    UI.ApplyToAll = Control<QCheckBox>(*this, IdApplyToAll);
    UI.Icon = Control<QLabel>(*this, IdIcon);
    // Each button ends the dialog with its own control id, so a run returns IdYes, IdNo or
    // IdResume.
    for (QPushButton* button : {UI.Yes, UI.No, UI.Resume}) {
        const int id = ProfuisDialogNs::GetDlgCtrlID(button);
        connect(button, &QPushButton::clicked, this, [this, id] { EndDialog(id); });
    }
    setTabOrder(UI.Yes, UI.Resume);
    setTabOrder(UI.Resume, UI.No);
    setTabOrder(UI.No, UI.ApplyToAll);
}

CConfirmOverwriteDialog::~CConfirmOverwriteDialog() = default;

BOOL CConfirmOverwriteDialog::OnInitDialog()
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnInitDialog();
    // The message stretches with the dialog, and the buttons and the check box follow its bottom
    // edge, which PrepareRun moves when it fits the height.
    AddDlgItemAnchor(this, IdMessage, {0, 0, 100, 100});
    for (int id : {IdYes, IdNo, IdResume, IdApplyToAll})
        AddDlgItemAnchor(this, id, {0, 100, 0, 100});
    return TRUE;
}

bool CConfirmOverwriteDialog::IsFolderVariant() const
{
    // The folder variant depends only on the existing entry being a folder.
    return IsDirectoryEntry(m_SecondEntry);
}

bool CConfirmOverwriteDialog::CanResume(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target)
{
    // Resume needs a file over a file, with the target no larger than the source. A 400-byte
    // target and a 1000-byte source can resume; a 1200-byte target cannot.
    return !IsDirectoryEntry(source) && !IsDirectoryEntry(target) && GetFindDataSize(target) <= GetFindDataSize(source);
}

bool CConfirmOverwriteDialog::IsServerFolderKept() const
{
    // The case where the existing entry is a folder on the server and the incoming entry is a
    // file.
    return m_SecondEntryOnServer && IsFolderVariant() && !IsDirectoryEntry(m_FirstEntry);
}

bool CConfirmOverwriteDialog::IsResumeOffered() const
{
    return !m_RenameQuestion && !m_ReplacesOtherKind && !m_ResumeRefused && CanResume(m_FirstEntry, m_SecondEntry);
}

bool CConfirmOverwriteDialog::IsApplyToAllOffered() const
{
    return !m_RenameQuestion && !m_ReplacesOtherKind && !m_ResumeRefused;
}

bool CConfirmOverwriteDialog::IsNoTheDefault() const
{
    // No becomes the default when the answer would replace another kind of entry, or when a rename
    // involves a folder.
    if (m_ReplacesOtherKind)
        return true;
    return m_RenameQuestion && (IsDirectoryEntry(m_FirstEntry) || IsDirectoryEntry(m_SecondEntry));
}

plib::TString CConfirmOverwriteDialog::GetTitleText() const
{
    if (m_RenameQuestion)
        return Tr(L"Rename");
    if (m_ReplacesOtherKind && IsFolderVariant())
        return Tr(IsServerFolderKept() ? L"Folder on the server" : L"Confirm folder replacement");
    return Tr(IsFolderVariant() ? L"Confirm directory merge" : L"Confirm file overwrite");
}

plib::TString CConfirmOverwriteDialog::GetMessageText() const
{
    // The branches are tried in order and the first match wins. For example, a rename onto an
    // existing folder takes this branch even when m_ReplacesOtherKind is set.
    if (m_RenameQuestion && IsFolderVariant()) {
        return TrFormat(L"There's already a folder named '%s'\r\n\r\nWould you like to replace the "
                        L"folder\r\n%s\r\nwith this one:\r\n%s",
                        BareName(m_SecondEntry), DescribeEntry(m_SecondEntry, m_SecondTimeInUtc),
                        DescribeEntry(m_FirstEntry, m_FirstTimeInUtc));
    }
    // IsServerFolderKept implies the folder variant, so this branch must come before the general
    // folder replacement below.
    if (m_ReplacesOtherKind && IsServerFolderKept()) {
        return TrFormat(L"There's already a folder named '%s' on the server\r\n%s\r\nThis file cannot take its "
                        L"place:\r\n%s\r\nAn upload does not replace a server folder: remove the folder on the "
                        L"server first. Yes leaves the folder as it is and the file's transfer fails saying so; No "
                        L"skips the file.",
                        BareName(m_SecondEntry), DescribeEntry(m_SecondEntry, m_SecondTimeInUtc),
                        DescribeEntry(m_FirstEntry, m_FirstTimeInUtc));
    }
    if (m_ReplacesOtherKind && IsFolderVariant()) {
        return TrFormat(L"There's already a folder named '%s'\r\n\r\nWould you like to delete the folder "
                        L"with everything in it\r\n%s%s\r\nand put this file in its place:\r\n%s",
                        BareName(m_SecondEntry), DescribeEntry(m_SecondEntry, m_SecondTimeInUtc), m_SecondEntryContents,
                        DescribeEntry(m_FirstEntry, m_FirstTimeInUtc));
    }
    // The remaining other-kind case: the existing entry is a file.
    if (m_ReplacesOtherKind) {
        return TrFormat(L"There's already a file named '%s' \r\n\r\nWould you like to delete the "
                        L"file\r\n%s\r\nand put this folder in its place:\r\n%s",
                        BareName(m_SecondEntry), DescribeEntry(m_SecondEntry, m_SecondTimeInUtc),
                        DescribeEntry(m_FirstEntry, m_FirstTimeInUtc));
    }
    if (m_ResumeRefused) {
        return TrFormat(L"The server's file '%s' does not begin with the bytes of this file, so the upload cannot "
                        L"resume it.\r\n\r\nWould you like to replace the file\r\n%s\r\nwith this one:\r\n%s",
                        BareName(m_SecondEntry), DescribeEntry(m_SecondEntry, m_SecondTimeInUtc),
                        DescribeEntry(m_FirstEntry, m_FirstTimeInUtc));
    }
    // A plain merge describes only the incoming folder.
    if (IsFolderVariant()) {
        return TrFormat(L"There's already a folder named '%s'\r\n\r\nWould you like to merge its "
                        L"contents with content of folder\r\n%s",
                        BareName(m_FirstEntry), DescribeEntry(m_FirstEntry, m_FirstTimeInUtc));
    }
    // A rename names the existing entry: the renamed one has another name yet.
    const WIN32_FIND_DATAW& named = m_RenameQuestion ? m_SecondEntry : m_FirstEntry;
    // The existing entry is always described as the one replaced, and the incoming entry as the
    // replacement.
    return TrFormat(L"There's already a file named '%s' \r\n\r\nWould you like to replace the "
                    L"file\r\n%s\r\nwith this one:\r\n%s",
                    BareName(named), DescribeEntry(m_SecondEntry, m_SecondTimeInUtc),
                    DescribeEntry(m_FirstEntry, m_FirstTimeInUtc));
}

plib::TString CConfirmOverwriteDialog::DescribeEntry(const WIN32_FIND_DATAW& entry, bool utc)
{
    plib::TString text = plib::TString(entry.cFileName) + L"\r\n";
    if (IsDirectoryEntry(entry))
        return text;
    // The size as the panes' Size column writes it, and the count of bytes that tells two files
    // of one rounded size apart, both in the language's words.
    const std::uint64_t size = GetFindDataSize(entry);
    const plib::TString rounded = TrByteSize(size);
    const plib::TString bytes = TrByteCount(size);
    // Both the rounded size and the exact byte count are shown, unless they read the same, in
    // which case the text appears once.
    text += TrFormat(L"Size: %s", rounded == bytes ? bytes : rounded + L" (" + bytes + L")") + L"\r\n";
    // A zero FILETIME means the time is unknown, and the line is left out.
    if (entry.ftLastWriteTime != FILETIME())
        text += TrFormat(L"Modified: %s", FormatFileDate(entry.ftLastWriteTime, utc)) + L"\r\n";
    return text;
}

plib::TString CConfirmOverwriteDialog::DescribeLocalFolder(const plib::TString& folder)
{
    constexpr std::size_t kNamesShown = 5;
    // Trailing slashes are trimmed and one is added back, so that Substr gives paths relative to
    // the folder: "C:/a//" becomes "C:/a/".
    const plib::TString top = folder.TrimRight(L"/") + L"/";
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t bytes = 0;
    std::vector<plib::TString> names;
    plib::WalkDirectory(
        top, L"*",
        [&](const plib::TString& base, const WIN32_FIND_DATAW& entry, bool&) {
            if (IsDirectoryEntry(entry)) {
                ++folders;
                return;
            }
            ++files;
            bytes += GetFindDataSize(entry);
            if (names.size() < kNamesShown)
                names.push_back(base.Substr(top.Length()) + plib::TString(entry.cFileName));
        },
        true, true);
    plib::TString text = TrFormat(L"Files: %s, folders: %s, size: %s", plib::TString::FromInt64(static_cast<std::int64_t>(files)),
                                  plib::TString::FromInt64(static_cast<std::int64_t>(folders)), TrByteSize(bytes)) + L"\r\n";
    for (const plib::TString& name : names)
        text += plib::EscapeControlCharacters(name) + L"\r\n";
    // For example, 8 files give five names and then "and 3 more files".
    if (files > names.size())
        text += TrFormat(L"and %s more files", plib::TString::FromInt64(static_cast<std::int64_t>(files - names.size()))) + L"\r\n";
    return text;
}

bool CConfirmOverwriteDialog::ParseTestAnswer(const plib::TString& answer, bool resumeOffered, int& result,
                                              bool& applyToAll)
{
    // A valid answer is "1" (Yes), "2" (No) or "1043" (Resume, accepted only when offered),
    // optionally followed by ",all". For example, " 2 , all " gives IdNo with applyToAll true; two
    // or more commas, or any other value, are refused.
    const std::vector<plib::TString> parts = answer.Trim().Split(L",");
    if (parts.empty() || parts.size() > 2)
        return false;
    const plib::TString value = parts[0].Trim();
    if (value == L"1")
        result = IdYes;
    else if (value == L"2")
        result = IdNo;
    else if (value == L"1043" && resumeOffered)
        result = IdResume;
    else
        return false;
    // A second part other than "all" is still accepted, with applyToAll false.
    applyToAll = parts.size() == 2 && parts[1].Trim() == L"all";
    return true;
}

void CConfirmOverwriteDialog::PrepareRun()
{
    const bool folder = IsFolderVariant();
    setWindowTitle(ToQString(GetTitleText()));
    UI.ApplyToAll->setText(ToQString(
        Tr(folder ? L"Apply selection to all folders" : L"Apply selection to all files")));
    // The box is cleared on each run, so a tick from an earlier run is not carried over.
    UI.ApplyToAll->setChecked(false);
    UI.ApplyToAll->setVisible(IsApplyToAllOffered());
    UI.Resume->setVisible(IsResumeOffered());
    // After a refused resume, the buttons read Overwrite and Skip.
    UI.Yes->setText(ToQString(Tr(m_ResumeRefused ? L"Overwrite" : L"Yes")));
    UI.No->setText(ToQString(Tr(m_ResumeRefused ? L"Skip" : L"No")));
    // Enter answers with the default button: No where Yes would delete a folder, or a file for one.
    const bool noFirst = IsNoTheDefault();
    UI.Yes->setDefault(!noFirst);
    UI.No->setDefault(noFirst);
    (noFirst ? UI.No : UI.Yes)->setFocus();
    UI.Icon->setPixmap(GetShellFileInfo(m_FirstEntry, false).Icon.pixmap(UI.Icon->size()));

    // Fit the height to the message: the message label grows or shrinks to the text's height and the
    // anchored controls below it follow.
    QString message = ToQString(GetMessageText());
    // The message texts use CRLF line breaks; only the LF is kept for the label.
    message.remove(QLatin1Char('\r'));
    UI.Message->setText(message);
    const QRect label = MapDialogRect(QRect(7, 6, 203, 78));
    const QFontMetrics metrics(UI.Message->font());
    // The height is measured as word-wrapped text at the label's width, with room enough that
    // nothing is clipped, and at least one line is kept. The dialog then changes by the
    // difference: a 130-pixel label and a 200-pixel text make the dialog 70 pixels taller.
    const int textHeight =
        metrics.boundingRect(QRect(0, 0, label.width(), 100000), Qt::TextWordWrap | Qt::AlignLeft, message).height();
    const int wanted = std::max(textHeight, metrics.height());
    resize(width(), MapDialogRect(QRect(0, 0, 236, 130)).height() + wanted - label.height());
}

int CConfirmOverwriteDialog::DoModal()
{
    m_ApplyToAll = false;
    plib::CTestQuestion question;
    question.Kind = L"overwrite";
    question.Title = GetTitleText();
    question.Texts.push_back(GetMessageText());
    const plib::CTestAnswer answer = plib::AskTestAnswerProvider(question);
    if (answer.State != plib::TestAnswerState::NotActive) {
        // Under the provider, an answer that is missing or does not parse counts as No, and "all"
        // is kept only where apply-to-all is offered.
        int result = IdNo;
        bool all = false;
        if (answer.State == plib::TestAnswerState::Answered && ParseTestAnswer(answer.Text, IsResumeOffered(), result, all))
            m_ApplyToAll = all && IsApplyToAllOffered();
        else
            result = IdNo;
        return result;
    }
    InitializeOnce();
    PrepareRun();
    const int result = ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::DoModal();
    // hideEvent has already set this value; it is read again here from the box as the run leaves
    // it.
    m_ApplyToAll = IsApplyToAllOffered() && UI.ApplyToAll->isChecked();
    return result;
}

void CConfirmOverwriteDialog::hideEvent(QHideEvent* event)
{
    // The box as it stood when the window went, however the run ended.
    m_ApplyToAll = IsApplyToAllOffered() && UI.ApplyToAll->isChecked();
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::hideEvent(event);
}

// ---- Kept answers ----

std::optional<int> CKeptOverwriteAnswers::Find(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target) const
{
    // Pairs of different kinds never use a kept answer, so each of them is asked.
    if (IsOtherKind(source, target))
        return std::nullopt;
    // A folder source uses the folder answer and a file source the file answer; nullopt when none
    // is kept.
    return IsDirectoryEntry(source) ? m_Folder : m_File;
}

void CKeptOverwriteAnswers::Keep(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target, int result,
                                 bool applyToAll)
{
    // Only answers given with apply-to-all are kept. A later one replaces the earlier answer of
    // the same kind.
    if (!applyToAll || IsOtherKind(source, target))
        return;
    (IsDirectoryEntry(source) ? m_Folder : m_File) = result;
}

void CKeptOverwriteAnswers::Clear()
{
    m_File.reset();
    m_Folder.reset();
}
