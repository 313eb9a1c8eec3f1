#include "servers/connect_to_server_thread.h"

#include "uikit/widget_ptr.h"
#include "language/translation.h"
#include "base/inet_address.h"
#include "uikit/gui_trust_answerer.h"
#include "uikit/progress_dialog.h"
#include "servers/quick_connect_dialog.h"
#include "transfer/clients/client_ex.h"
#include "transfer/clients/client_factory.h"
#include "language/result_text.h"

namespace {

// The trial connection's handler: it only answers trust questions, through the user.
class CTrialConnectionHandler : public Ftp::IClientHandler {
public:
    explicit CTrialConnectionHandler(QWidget* owner) : m_Trust(owner) {}

    plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion& question) override
    {
        return m_Trust.AskCertificate(question);
    }
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                      const plib::TString& fingerprint) override
    {
        return m_Trust.AskHostKey(host, port, algorithm, fingerprint);
    }

private:
    const CGuiTrustAnswerer m_Trust;
};

} // namespace

CConnectToServerThread::CConnectToServerThread(CQuickConnectDialog& dialog)
    : m_Progress(MakeWidgetPtr(new CProgressDialog(&dialog, false))), m_Dialog(dialog),
      m_TrustHandler(std::make_shared<CTrialConnectionHandler>(&dialog))
{
    // A failure message left open must not keep the program running once the main window closes.
    m_Progress->setAttribute(Qt::WA_QuitOnClose, false);
}

CConnectToServerThread::~CConnectToServerThread()
{
    StopBeforeDestruction(60000);
}

bool CConnectToServerThread::RequestStop(DWORD milliseconds)
{
    // Signalled first: a run that takes its client after this looks at the stop and aborts the
    // client itself, and one that took it before has it aborted here.
    plib::CThread::RequestStop(0);
    {
        const std::lock_guard<std::mutex> lock(m_ClientLock);
        if (m_Client)
            m_Client->Abort();
    }
    return IsFinished(milliseconds);
}

DWORD CConnectToServerThread::Run()
{
    m_Dialog.PostCall(&CQuickConnectDialog::PruneConnectThreads);
    m_Progress->SetTitle(Tr(L"Connecting"));
    m_Progress->SetText(TrFormat(L"Connecting to %s", m_Server.Address), false);

    std::shared_ptr<Ftp::CClientEx> client = Ftp::CreateClientForServer(m_Server);
    client->SetReconnectBudget(1);
    client->SetHandler(m_TrustHandler);
    {
        const std::lock_guard<std::mutex> lock(m_ClientLock);
        m_Client = client;
    }
    if (IsStopRequested())
        client->Abort();
    const Ftp::ErrorCode result =
        client->Connect(plib::ParseInetAddress(m_Server.Address, 0), m_Server.UserName, m_Server.Password);
    {
        const std::lock_guard<std::mutex> lock(m_ClientLock);
        m_Client.reset();
    }
    client.reset();   // the clean-up thread ends it

    // A user name without a password that the server refused: the pane asks for the password (its
    // log-in is refused the same way, and a refused log-in brings the authentication dialog).
    const bool passwordWanted = result.code == Ftp::kAccessDenied && m_Server.Password.IsEmpty();
    if (Ftp::IsErrorCodeSuccess(result) || passwordWanted) {
        const bool cancelled = m_Progress->IsCancelled();
        m_Progress->PostClose();
        if (!cancelled && !IsStopRequested() && m_ConnectCallback)
            m_ConnectCallback(m_Server);
        return 0;
    }
    m_Progress->SetText(TrFormat(L"Could not connect to %s", m_Server.Address) + L"\n\n" + TrResultText(result), true);
    return 1;
}
