#include "servers/server_manager_dialog.h"

#include "app/kit/tree_ctrl.h"
#include "app/language/translation.h"

#include <QVBoxLayout>

CServerManagerDialog::CServerManagerDialog(QWidget* parent)
    : ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(130, parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    UI.Tree = new CTreeCtrl2(this);
    UI.Tree->setHeaderHidden(true);
    UI.Tree->InsertItem(TranslateTextToCString(L"Servers"));
    layout->addWidget(UI.Tree);
}

CServerManagerDialog::~CServerManagerDialog() = default;

void CServerManagerDialog::RegisterServer(const CRegisteredFtpServer& server)
{
    m_Calls.push_back(L"RegisterServer " + server.Name);
}

void CServerManagerDialog::AddBookmarkForServer(const CRegisteredFtpServer& server, const plib::TString& localPath,
                                                const plib::TString& remotePath)
{
    m_Calls.push_back(L"AddBookmarkForServer " + server.Name + L" " + localPath + L" " + remotePath);
}

void CServerManagerDialog::OnImportServers()
{
    m_Calls.push_back(L"OnImportServers");
}

void CServerManagerDialog::OnExportServers()
{
    m_Calls.push_back(L"OnExportServers");
}
