#include "servers/open_url_dialog.h"

#include "app/kit/qt_string.h"
#include "app/language/translation.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

COpenUrlDialog::COpenUrlDialog(QWidget* parent) : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(158, parent)
{
    setWindowTitle(ToQString(TranslateTextToCString(L"Open FTP URL")));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(ToQString(TranslateTextToCString(L"URL:")), this));
    UI.Url = new QLineEdit(this);
    UI.Url->setMinimumWidth(360);
    layout->addWidget(UI.Url);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &COpenUrlDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &COpenUrlDialog::reject);
    layout->addWidget(buttons);
}

COpenUrlDialog::~COpenUrlDialog() = default;

void COpenUrlDialog::OnOK()
{
    m_Url = FromQString(UI.Url->text());
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnOK();
}
