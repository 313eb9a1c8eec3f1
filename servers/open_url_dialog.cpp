#include "servers/open_url_dialog.h"

#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "language/translation.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

COpenUrlDialog::COpenUrlDialog(QWidget* parent) : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(150, parent)
{
    setWindowTitle(ToQString(Tr(L"Open FTP URL")));
    resize(MapDialogRect(QRect(0, 0, 250, 50)).size());
    auto* label = new QLabel(ToQString(Tr(L"Open:")), this);
    label->setGeometry(MapDialogRect(QRect(7, 9, 24, 8)));
    UI.Url = new QLineEdit(this);
    UI.Url->setGeometry(MapDialogRect(QRect(34, 7, 209, 12)));
    ProfuisDialogNs::SetDlgCtrlID(UI.Url, IdUrl);
    auto* cancel = new QPushButton(ToQString(Tr(L"Cancel")), this);
    cancel->setGeometry(MapDialogRect(QRect(139, 29, 50, 14)));
    ProfuisDialogNs::SetDlgCtrlID(cancel, IDCANCEL);
    auto* ok = new QPushButton(ToQString(Tr(L"OK")), this);
    ok->setGeometry(MapDialogRect(QRect(193, 29, 50, 14)));
    ok->setDefault(true);
    ProfuisDialogNs::SetDlgCtrlID(ok, IDOK);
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
