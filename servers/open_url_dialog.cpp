#include "servers/open_url_dialog.h"

#include "uikit/dialog_controls.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "language/translation.h"

#include <QLineEdit>
#include <QPushButton>

COpenUrlDialog::COpenUrlDialog(QWidget* parent) : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(150, parent)
{
    setWindowTitle(ToQString(Tr(L"Open FTP URL")));
    resize(MapDialogRect(QRect(0, 0, 250, 50)).size());
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Label, 0, L"Open:", QRect(7, 9, 24, 8)},
        {EKind::Edit, IdUrl, nullptr, QRect(34, 7, 209, 12)},
        {EKind::Button, IDCANCEL, L"Cancel", QRect(139, 29, 50, 14)},
        {EKind::Button, IDOK, L"OK", QRect(193, 29, 50, 14), kDefaultButton},
    });
    FitLabelColumn(*this, 7, 24, 34);
    UI.Url = Control<QLineEdit>(*this, IdUrl);
    auto* cancel = Control<QPushButton>(*this, IDCANCEL);
    auto* ok = Control<QPushButton>(*this, IDOK);
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    AddAnchor(UI.Url, QPoint(0, 0), QPoint(100, 0));
    AddAnchor(cancel, QPoint(100, 100), QPoint(100, 100));
    AddAnchor(ok, QPoint(100, 100), QPoint(100, 100));
    setTabOrder(UI.Url, ok);
    setTabOrder(ok, cancel);
}

COpenUrlDialog::~COpenUrlDialog() = default;

void COpenUrlDialog::OnOK()
{
    m_Url = FromQString(UI.Url->text());
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnOK();
}
