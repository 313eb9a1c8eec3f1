// The server manager's import and export of server lists (commands 32832 and 32833).
#include "servers/server_manager_dialog.h"

void CServerManagerDialog::OnExportServers()
{
}

void CServerManagerDialog::OnImportServers()
{
}
