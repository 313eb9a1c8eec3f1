// The file pane's handler on its client (see CFileBrowserDialog::SetClient): the client keeps it
// weakly and calls it on its worker; each report goes on to the GUI thread, where it reaches the
// pane only while the pane lives.
#pragma once

#include "panes/file_browser_dialog.h"
#include "transfer/ftp_client_interface.h"
#include "uikit/gui_thread_call.h"
#include "uikit/gui_trust_answerer.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

// The pane's handler on its client. The client keeps it weakly and calls it on its worker; each
// report goes on to the GUI thread, where it reaches the pane only while the pane lives.
class CFileBrowserHandler : public Ftp::IClientHandler, public std::enable_shared_from_this<CFileBrowserHandler> {
public:
    CFileBrowserHandler(CFileBrowserDialog* pane, bool local) : m_Pane(pane), m_Local(local), m_Trust(pane) {}

    plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion& question) override
    {
        return m_Trust.AskCertificate(question);
    }
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                      const plib::TString& fingerprint) override
    {
        return m_Trust.AskHostKey(host, port, algorithm, fingerprint);
    }

    void SetClient(const std::shared_ptr<Ftp::IClient>& client)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Client = client;
    }
    // Whether the pane starts in the folder the server gives after log-in ("" or "/" asked).
    void SetStartsAtLoginFolder(bool value) { m_StartsAtLoginFolder = value; }

    void OnConnect(Ftp::ErrorCode result, const plib::CInetAddress& address, const plib::TString& userName,
                   const plib::TString& password) override
    {
        plib::TString loginFolder;
        if (!m_Local && m_StartsAtLoginFolder && (result.code == Ftp::kComplete || result.code == Ftp::kTransferComplete)) {
            std::shared_ptr<Ftp::IClient> client;
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                client = m_Client.lock();
            }
            if (client)
                client->GetCurrentDirectory(loginFolder);
        }
        ToPane([=](CFileBrowserDialog& pane) {
            if (!loginFolder.IsEmpty())
                pane.m_CurrentPath = loginFolder;
            pane.OnConnect(result, address, userName, password);
        });
    }

    // A listing read in pieces reports every piece with all entries so far, and its end with all of
    // them. Only the entries new since the previous report travel to the GUI thread, where they are
    // gathered; a piece reaches the pane only when no later one waits, and the end hands the pane
    // the gathered entries themselves. A large folder is never copied whole per piece, and the
    // pane ends up with the only copy.
    void OnListFiles(Ftp::ErrorCode result, const plib::TString& folderPath,
                     const std::vector<WIN32_FIND_DATAW>& entries) override
    {
        const bool piece = result.code == Ftp::kInProgress && !entries.empty();
        const bool start = result.code == Ftp::kInProgress && entries.empty();
        // A report that does not continue the pieces sent so far (a start, a shorter list) brings
        // everything.
        const std::size_t from = start || entries.size() < m_PieceSent ? 0 : m_PieceSent;
        std::vector<WIN32_FIND_DATAW> added(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end());
        m_PieceSent = piece ? entries.size() : 0;
        ++m_PiecesQueued;
        ToGui([=, this, added = std::move(added)](CFileBrowserDialog* pane) mutable {
            // A listing shown as it comes gathers straight into the pane's entries; a reload (the
            // pane keeps showing the old entries until its end) gathers here.
            const bool direct = pane && m_Pieces.empty() && pane->m_DisplayedFiles.size() == from &&
                                (from == 0 ? !pane->m_IsReload : m_GatheringInPane);
            m_GatheringInPane = direct;
            std::vector<WIN32_FIND_DATAW>& gathered = direct ? pane->m_DisplayedFiles : m_Pieces;
            gathered.resize(std::min(from, gathered.size()));
            gathered.insert(gathered.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
            std::vector<WIN32_FIND_DATAW>().swap(added);
            const bool last = --m_PiecesQueued == 0;
            if (!piece) {
                std::vector<WIN32_FIND_DATAW> all;
                all.swap(gathered);
                if (pane)
                    pane->OnListFiles(result, folderPath, std::move(all));
            } else if (last && pane) {
                pane->OnListFiles(result, folderPath, gathered);
            }
        });
    }

    void OnCreateDirectory(Ftp::ErrorCode result, const plib::TString& path) override
    {
        ToPane([=](CFileBrowserDialog& pane) { pane.OnCreateDirectory(result, path); });
    }
    void OnRename(Ftp::ErrorCode result, const plib::TString& oldPath, const plib::TString& newPath) override
    {
        ToPane([=](CFileBrowserDialog& pane) { pane.OnRename(result, oldPath, newPath); });
    }

private:
    template <class Call>
    void ToPane(Call call)
    {
        PostToGui(m_Pane, [call](CFileBrowserDialog& pane) {
            if (pane.IsWindowCreated())
                call(pane);
        });
    }

    // Runs `call` on the GUI thread with the pane, or with null when the pane is gone. The handler
    // lives as long as the call (it holds the handler), so the call may use its GUI-side members.
    template <class Call>
    void ToGui(Call call)
    {
        PostToGui([self = shared_from_this(), pane = m_Pane, call = std::move(call)]() mutable {
            call(pane && pane->IsWindowCreated() ? pane.data() : nullptr);
        });
    }

    const QPointer<CFileBrowserDialog> m_Pane;
    const bool m_Local;
    const CGuiTrustAnswerer m_Trust;
    std::atomic<bool> m_StartsAtLoginFolder{false};
    std::mutex m_Lock;
    std::weak_ptr<Ftp::IClient> m_Client;
    // The client's worker: how many entries of the running listing have been sent on.
    std::size_t m_PieceSent = 0;
    // Pieces posted and not yet run on the GUI thread.
    std::atomic<int> m_PiecesQueued{0};
    // The GUI thread: the entries of the running listing gathered from its pieces, unless they
    // are gathered in the pane's own entries.
    std::vector<WIN32_FIND_DATAW> m_Pieces;
    bool m_GatheringInPane = false;
};
