// The link the transfer jobs report to (the window's IFileTransferWindow): it holds no widget.
// Included by file_transfer_dialog.cpp only.
#pragma once

#include "transfers/file_transfer_dialog.h"
#include "transfers/file_transfer_dialog_detail.h"
#include "uikit/gui_thread_call.h"
#include "uikit/gui_trust_answerer.h"
#include "uikit/status_history.h"

#include <QPointer>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// Holds no widget: reports are collected under a lock (changed jobs) or posted to the GUI thread,
// where a window already gone is skipped.
class CTransferWindowLink : public IFileTransferWindow, public std::enable_shared_from_this<CTransferWindowLink>
{
public:
    explicit CTransferWindowLink(CFileTransferDialog* dialog) : m_Dialog(dialog), m_Trust(dialog) {}

    void UpdateTransfer(const std::shared_ptr<CFileTransfer>& job, bool, bool) override { MarkChanged(job); }

    void MarkChanged(const std::weak_ptr<CFileTransfer>& job)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        ++m_Changes;
        if (m_ChangedKeys.insert(job).second) m_Changed.push_back(job);
    }

    // The changed jobs in the order of their first report since the last call.
    std::vector<std::weak_ptr<CFileTransfer>> TakeChanged()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<std::weak_ptr<CFileTransfer>> changed;
        changed.swap(m_Changed);
        m_ChangedKeys.clear();
        m_Taken = m_Changes.load();
        return changed;
    }

    void AddStatusMessage(const plib::TString& text) override
    {
        // The time is the report's, not the moment the GUI thread gets to it.
        const plib::TString line = StampStatusLine(text);
        Post([line](CFileTransferDialog& dialog) { AppendStatusLine(dialog.GetStatusHistory(), line, 1001); });
    }

    void HideTransfer(const std::weak_ptr<CFileTransfer>& job) override
    {
        Post([job](CFileTransferDialog& dialog) { dialog.HideTransfer(job); });
    }

    // A job's connection asks as a pane's does, over this window. A certificate or key the user
    // refused is refused again without a question for the other rows of the window until the next
    // Resume (ForgetRefusals): a queue of one server asks once, not once for each of its rows.
    plib::ETrustAnswer AskCertificateTrust(const plib::SCertificateQuestion& question) override
    {
        return AskOnce(SRefused{question.host.ToStdWString(), question.port, question.fingerprint.ToStdWString()},
                       [&] { return m_Trust.AskCertificate(question); });
    }

    plib::ETrustAnswer AskHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                       const plib::TString& fingerprint) override
    {
        return AskOnce(SRefused{host.ToStdWString(), port, fingerprint.ToStdWString()},
                       [&] { return m_Trust.AskHostKey(host, port, algorithm, fingerprint); });
    }

    // The user resumes rows: what was refused is asked about again. Any thread.
    void ForgetRefusals()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Refused.clear();
    }

    // How many reports of jobs arrived so far.
    std::uint64_t GetChangeCount() const { return m_Changes.load(); }
    // How many of them the last TakeChanged took (every report before it).
    std::uint64_t GetTakenCount() const { return m_Taken.load(); }

private:
    struct SRefused {
        std::wstring host;
        int port = 0;
        std::wstring fingerprint;
        bool operator<(const SRefused& other) const
        {
            return std::tie(host, port, fingerprint) < std::tie(other.host, other.port, other.fingerprint);
        }
    };

    // The question is asked with no lock held (the connecting thread waits for the user).
    template <class Ask>
    plib::ETrustAnswer AskOnce(const SRefused& key, Ask&& ask)
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            if (m_Refused.count(key)) return plib::ETrustAnswer::Refuse;
        }
        const plib::ETrustAnswer answer = ask();
        if (answer == plib::ETrustAnswer::Refuse) {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Refused.insert(key);
        }
        return answer;
    }

    // Runs `call` with the window on the GUI thread; skipped when the window is gone by then.
    void Post(std::function<void(CFileTransferDialog&)> call)
    {
        std::weak_ptr<CTransferWindowLink> weak = weak_from_this();
        PostToGui([weak, call = std::move(call)] {
            std::shared_ptr<CTransferWindowLink> self = weak.lock();
            if (self && self->m_Dialog && !self->m_Dialog->m_Destroyed) call(*self->m_Dialog);
        });
    }

    QPointer<CFileTransferDialog> m_Dialog;  // read on the GUI thread only
    const CGuiTrustAnswerer m_Trust;
    std::atomic<std::uint64_t> m_Changes{0};  // counted under m_Lock, so that a take counts exactly what it took
    std::atomic<std::uint64_t> m_Taken{0};
    std::mutex m_Lock;
    std::vector<std::weak_ptr<CFileTransfer>> m_Changed;
    std::set<std::weak_ptr<CFileTransfer>, std::owner_less<std::weak_ptr<CFileTransfer>>> m_ChangedKeys;
    std::set<SRefused> m_Refused;  // under m_Lock
};
