#include "servers/quick_connect_dialog.h"

#include "app/kit/qt_string.h"
#include "app/language/translation.h"

#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

CQuickConnectDialog::CQuickConnectDialog(QWidget* parent)
    : ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(157, parent)
{
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    UI.Host = new QLineEdit(this);
    UI.UserName = new QLineEdit(this);
    UI.Password = new QLineEdit(this);
    UI.Password->setEchoMode(QLineEdit::Password);
    form->addRow(ToQString(TranslateTextToCString(L"Host / URL:")), UI.Host);
    form->addRow(ToQString(TranslateTextToCString(L"User name:")), UI.UserName);
    form->addRow(ToQString(TranslateTextToCString(L"Password:")), UI.Password);
    outer->addLayout(form);
    auto* connectButton = new QPushButton(ToQString(TranslateTextToCString(L"Connect")), this);
    outer->addWidget(connectButton);
    outer->addStretch(1);
    connect(connectButton, &QPushButton::clicked, this, [this] { ConnectToUrl(FromQString(UI.Host->text())); });
}

CQuickConnectDialog::~CQuickConnectDialog() = default;

void CQuickConnectDialog::ConnectToUrl(const plib::TString& url)
{
    UI.Host->setText(ToQString(url));
    m_ConnectedUrls.push_back(url);
}
