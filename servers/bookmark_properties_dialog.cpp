/*
 * Shows and runs the bookmark dialog of a saved server and writes the fields back into its own
 * copy, m_Bookmark. The constructor builds the controls and wires their signals. OnInitDialog
 * fills the fields and settles m_NameTyped, which OnNameChanged and OnRemotePathChanged use to let
 * the name follow the remote path until the user types a name. DoModal either shows the dialog or,
 * when a test answer is active, types that answer into the fields and runs OnOK without showing
 * anything.
 */
#include "servers/bookmark_properties_dialog.h"

#include "uikit/file_dialogs.h"
#include "uikit/dialog_controls.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "language/translation.h"
#include "base/path_utils.h"
#include "servers/dialog_test_answer.h"

#include <QCompleter>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

plib::TString TextOf(const QLineEdit* edit)
{
    return FromQString(edit->text());
}

} // namespace

CBookmarkPropertiesDialog::CBookmarkPropertiesDialog(QWidget* parent, const CServerBookmark& bookmark)
    : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(kTemplateId, parent), m_Bookmark(bookmark)
{
    setWindowTitle(ToQString(Tr(L"Bookmark a server folder:")));
    resize(MapDialogRect(QRect(0, 0, 227, 94)).size());
    setSizeGripEnabled(true);

    using namespace DialogKit;
    // Positions are in dialog units, which MapDialogRect scales the same way as the window size
    // above.
    BuildDialogControls(*this, {
        {EKind::Label, 0, L"Bookmark name:", QRect(4, 9, 66, 12), kRightAligned},
        {EKind::Edit, IdName, nullptr, QRect(74, 8, 146, 14)},
        {EKind::Label, 0, L"Remote path:", QRect(4, 29, 66, 12), kRightAligned},
        {EKind::Edit, IdRemotePath, nullptr, QRect(74, 28, 146, 14)},
        {EKind::Label, 0, L"Local path:", QRect(4, 49, 66, 12), kRightAligned},
        {EKind::Edit, IdLocalPath, nullptr, QRect(74, 48, 126, 14)},
        {EKind::Button, IdBrowse, L"...", QRect(204, 48, 16, 14), kVerbatim},
        {EKind::Button, IDCANCEL, L"Cancel", QRect(170, 72, 50, 14)},
        {EKind::Button, IDOK, L"OK", QRect(114, 72, 50, 14), kDefaultButton},
    });
    UI.Name = Control<QLineEdit>(*this, IdName);
    UI.RemotePath = Control<QLineEdit>(*this, IdRemotePath);
    UI.LocalPath = Control<QLineEdit>(*this, IdLocalPath);
    UI.Browse = Control<QPushButton>(*this, IdBrowse);
    auto* cancel = Control<QPushButton>(*this, IDCANCEL);
    auto* ok = Control<QPushButton>(*this, IDOK);

    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(UI.Browse, &QPushButton::clicked, this, [this] { OnBrowseLocalPath(); });
    connect(UI.Name, &QLineEdit::textChanged, this, [this] { OnNameChanged(); });
    connect(UI.RemotePath, &QLineEdit::textChanged, this, [this] { OnRemotePathChanged(); });

    // Focus cycles remote path, local path, "...", Cancel, OK and then the name.
    setTabOrder(UI.RemotePath, UI.LocalPath);
    setTabOrder(UI.LocalPath, UI.Browse);
    setTabOrder(UI.Browse, cancel);
    setTabOrder(cancel, ok);
    setTabOrder(ok, UI.Name);
}

CBookmarkPropertiesDialog::~CBookmarkPropertiesDialog() = default;

BOOL CBookmarkPropertiesDialog::OnInitDialog()
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnInitDialog();
    // The edits stretch with the window's width, while "...", Cancel and OK stay fixed to the
    // right edge, and the two buttons also to the bottom.
    AddAnchor(UI.RemotePath, QPoint(0, 0), QPoint(100, 0));
    AddAnchor(UI.LocalPath, QPoint(0, 0), QPoint(100, 0));
    AddAnchor(UI.Browse, QPoint(100, 0), QPoint(100, 0));
    AddAnchor(UI.Name, QPoint(0, 0), QPoint(100, 0));
    AddAnchor(GetDlgItem(IDCANCEL), QPoint(100, 100), QPoint(100, 100));
    AddAnchor(GetDlgItem(IDOK), QPoint(100, 100), QPoint(100, 100));

    UI.Name->setText(ToQString(m_Bookmark.Name));
    UI.RemotePath->setText(ToQString(m_Bookmark.RemotePath));
    UI.LocalPath->setText(ToQString(m_Bookmark.LocalPath));
    // This must follow the setText calls, because they fire textChanged and OnNameChanged would
    // leave the flag true. A name that equals the remote path without its leading "/" still counts
    // as not typed, so it keeps following the path.
    m_NameTyped = !m_Bookmark.Name.IsEmpty() && !(m_Bookmark.Name == m_Bookmark.RemotePath.TrimLeft(L"/"));

    UI.RemotePath->setFocus(Qt::OtherFocusReason);
    // The model is parented to the local path edit, so it goes with that edit; the empty root path
    // lets it list the whole file system.
    auto* folders = new QFileSystemModel(UI.LocalPath);
    folders->setRootPath(QString());
    auto* completer = new QCompleter(folders, UI.LocalPath);
    completer->setCaseSensitivity(Qt::CaseSensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    UI.LocalPath->setCompleter(completer);
    return TRUE;
}

plib::TString CBookmarkPropertiesDialog::SuggestName() const
{
    return plib::NormalizePath(TextOf(UI.RemotePath), L"/").TrimLeft(L"/");
}

void CBookmarkPropertiesDialog::OnNameChanged()
{
    m_NameTyped = true;
}

void CBookmarkPropertiesDialog::OnRemotePathChanged()
{
    if (!m_NameTyped || UI.Name->text().isEmpty()) {
        // Setting the name fires OnNameChanged, which sets the flag, so the flag is cleared after
        // the call.
        UI.Name->setText(ToQString(SuggestName()));
        m_NameTyped = false;
    }
}

void CBookmarkPropertiesDialog::OnBrowseLocalPath()
{
    const plib::TString folder = BrowseForFolder(this, L"Please choose a folder.", TextOf(UI.LocalPath));
    if (!folder.IsEmpty())
        UI.LocalPath->setText(ToQString(folder));
}

void CBookmarkPropertiesDialog::OnOK()
{
    // An emptied name takes the suggestion before it is stored.
    OnRemotePathChanged();
    m_Bookmark.Name = TextOf(UI.Name);
    // A "/" is put in front before normalising, so "pub" is stored as "/pub".
    m_Bookmark.RemotePath = plib::NormalizePath(L"/" + TextOf(UI.RemotePath), L"/");
    m_Bookmark.LocalPath = TextOf(UI.LocalPath);
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnOK();
}

int CBookmarkPropertiesDialog::DoModal()
{
    plib::CTestQuestion question;
    question.Kind = L"bookmark";
    question.Title = Tr(L"Bookmark a server folder:");
    // The question reads the field texts, so it is asked only after Create.
    Create();
    question.Texts = {TextOf(UI.Name), TextOf(UI.RemotePath), TextOf(UI.LocalPath)};
    const CDialogTestAnswer answer = AskDialogTestAnswer(question);
    if (!answer.Active)
        return ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::DoModal();
    // No fields in an active answer means Cancel.
    if (!answer.Fields)
        return IDCANCEL;
    // Fields are typed in the order given. Once "Name" is set it counts as typed, so a later
    // "Remote" no longer replaces it.
    for (const auto& [key, value] : *answer.Fields) {
        QLineEdit* field = key == plib::TString(L"Name")     ? UI.Name
                           : key == plib::TString(L"Remote") ? UI.RemotePath
                           : key == plib::TString(L"Local")  ? UI.LocalPath
                                                             : nullptr;
        // An unknown key cancels, but the fields already typed keep their new text.
        if (!field)
            return IDCANCEL;
        field->setText(ToQString(value));
    }
    OnOK();
    return IDOK;
}
