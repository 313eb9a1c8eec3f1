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
    // them. Only the entries new since the previous report travel to the GUI thread. A listing
    // shown as it comes goes into the pane a slice at a time: the entries wait here, and each turn
    // of the event loop moves at most kFillSlice of them into the pane's entries and has the pane
    // show them, so the window answers between slices however large the folder; the end reaches
    // the pane after the last slice and hands it the entries themselves. A reload (the pane keeps
    // showing the old entries until its end) gathers here and goes to the pane at its end. A large
    // folder is never copied whole per piece, and the pane ends up with the only copy.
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
            const bool last = --m_PiecesQueued == 0;
            const std::size_t known = pane ? pane->m_DisplayedFiles.size() + (m_Waiting.size() - m_WaitingNext) : 0;
            const bool direct = pane && m_Pieces.empty() && known == from &&
                                (from == 0 ? !pane->m_IsReload && !start : m_GatheringInPane);
            m_GatheringInPane = direct;
            if (!direct)
                DropWaiting();
            if (direct) {
                m_Waiting.insert(m_Waiting.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
                m_Slices.result = result;
                m_Slices.folder = folderPath;
                m_Slices.ended = !piece;
                if (!m_FeedPosted) {
                    m_FeedPosted = true;
                    ToGui([this](CFileBrowserDialog* target) { FeedPane(target); });
                }
                return;
            }
            m_Pieces.resize(std::min(from, m_Pieces.size()));
            m_Pieces.insert(m_Pieces.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
            std::vector<WIN32_FIND_DATAW>().swap(added);
            if (!piece) {
                std::vector<WIN32_FIND_DATAW> all;
                all.swap(m_Pieces);
                if (pane)
                    pane->OnListFiles(result, folderPath, std::move(all));
            } else if (last && pane) {
                pane->OnListFiles(result, folderPath, m_Pieces);
            }
        });
    }

    // How many entries of a listing shown as it comes go into the pane per turn of the event loop.
    static constexpr std::size_t kFillSlice = 1000;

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

    // GUI thread: the next slice of the waiting entries into the pane, shown; then the next turn,
    // or the end of the listing once none wait.
    void FeedPane(CFileBrowserDialog* pane)
    {
        m_FeedPosted = false;
        if (!pane || !m_GatheringInPane) {
            DropWaiting();
            return;
        }
        const std::size_t count = std::min(kFillSlice, m_Waiting.size() - m_WaitingNext);
        const auto first = m_Waiting.begin() + static_cast<std::ptrdiff_t>(m_WaitingNext);
        pane->m_DisplayedFiles.insert(pane->m_DisplayedFiles.end(), std::make_move_iterator(first),
                                      std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
        m_WaitingNext += count;
        const bool more = m_WaitingNext < m_Waiting.size();
        if (!more)
            DropWaiting();
        if (more || !m_Slices.ended) {
            const Ftp::ErrorCode progress = m_Slices.ended ? Ftp::ErrorCode(L"", Ftp::kInProgress) : m_Slices.result;
            pane->OnListFiles(progress, m_Slices.folder, pane->m_DisplayedFiles);
            if (more) {
                m_FeedPosted = true;
                ToGui([this](CFileBrowserDialog* target) { FeedPane(target); });
            }
            return;
        }
        m_GatheringInPane = false;
        std::vector<WIN32_FIND_DATAW> all;
        all.swap(pane->m_DisplayedFiles);
        pane->OnListFiles(m_Slices.result, m_Slices.folder, std::move(all));
    }
    void DropWaiting()
    {
        std::vector<WIN32_FIND_DATAW>().swap(m_Waiting);
        m_WaitingNext = 0;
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
    // The GUI thread, a listing shown as it comes: entries that wait for the pane (those before
    // m_WaitingNext have gone to it), the last report, and whether a slice is posted.
    std::vector<WIN32_FIND_DATAW> m_Waiting;
    std::size_t m_WaitingNext = 0;
    struct {
        Ftp::ErrorCode result;
        plib::TString folder;
        bool ended = false;
    } m_Slices;
    bool m_FeedPosted = false;
};
