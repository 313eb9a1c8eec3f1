// What the collision scan tests share: panes linked as the main window links them, a recording
// item callback, the overwrite questions answered in-process, and waits for a scan to end.
#pragma once

#include "../filepane/pane_test_support.h"
#include "base/test_answers.h"
#include "queue/file_transfer.h"
#include "uikit/progress_dialog.h"
#include "panes/scan_collisions_thread.h"

#include <QLabel>
#include <QPushButton>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace scantest {

using namespace panetest;

// One item as the scan handed it to the callback.
struct SQueued {
    std::wstring Source;    // the source entry's full path
    std::wstring Target;    // the target path
    bool Folder = false;
    bool Replace = false;
    bool Move = false;
    int Parent = -1;        // index of the parent item, -1 for none
};

// The item callback of a pane: records each item (with the index of its parent) and returns a job
// of its own as the handle; `Forward` (optional) queues the item for real instead.
class CQueueRecorder {
public:
    using Forwarder = std::function<std::shared_ptr<CFileTransfer>(const std::shared_ptr<CFileTransfer>& parent,
                                                                   const WIN32_FIND_DATAW& entry,
                                                                   const plib::TString& target, bool move, bool replace)>;
    // Runs on the scan thread for every item before it is recorded.
    std::function<void(const SQueued& item)> OnItem;
    Forwarder Forward;

    CFileBrowserDialog::TransferItemCallback Callback()
    {
        return [this](const std::shared_ptr<CFileTransfer>& parent, const WIN32_FIND_DATAW& entry,
                      const plib::TString& target, bool move, bool replace) {
            SQueued item;
            item.Source = entry.cFileName;
            item.Target = target.ToStdWString();
            item.Folder = IsDirectoryEntry(entry);
            item.Replace = replace;
            item.Move = move;
            if (OnItem)
                OnItem(item);
            std::shared_ptr<CFileTransfer> job =
                Forward ? Forward(parent, entry, target, move, replace) : CFileTransfer::CreateFileTransfer();
            std::lock_guard<std::mutex> lock(m_Lock);
            if (parent) {
                auto it = m_Index.find(parent.get());
                item.Parent = it == m_Index.end() ? -2 : it->second;
            }
            if (job) {
                m_Index[job.get()] = static_cast<int>(m_Items.size());
                m_Jobs.push_back(job);
            }
            m_Items.push_back(item);
            return job;
        };
    }
    std::vector<SQueued> Items()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Items;
    }
    std::vector<std::wstring> Sources()
    {
        std::vector<std::wstring> sources;
        for (const SQueued& item : Items())
            sources.push_back(item.Source);
        return sources;
    }
    std::vector<std::shared_ptr<CFileTransfer>> Jobs()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Jobs;
    }
    // Forgets the items recorded so far (a new start of a table's row).
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Items.clear();
        m_Jobs.clear();
        m_Index.clear();
    }

private:
    std::mutex m_Lock;
    std::vector<SQueued> m_Items;
    std::vector<std::shared_ptr<CFileTransfer>> m_Jobs;
    std::map<const CFileTransfer*, int> m_Index;
};

// One overwrite question as it was asked.
struct SAsked {
    std::wstring Title;
    std::wstring Message;
};

// Answers the overwrite questions in-process while it lives: `answer` gets the question and gives
// the provider's answer text ("1", "1043,all", ...); std::nullopt leaves it unanswered.
class CQuestionAnswers {
public:
    using Answerer = std::function<std::optional<std::wstring>(const SAsked& question)>;
    explicit CQuestionAnswers(Answerer answer) : m_Answer(std::move(answer))
    {
        m_Previous = plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            if (question.Kind != plib::TString(L"overwrite"))
                return std::nullopt;
            SAsked asked{question.Title.ToStdWString(), question.Texts.empty() ? std::wstring() : question.Texts[0].ToStdWString()};
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                m_Asked.push_back(asked);
            }
            std::optional<std::wstring> text = m_Answer(asked);
            if (!text)
                return std::nullopt;
            return plib::TString(*text);
        });
    }
    ~CQuestionAnswers() { plib::SetTestAnswerFunction(std::move(m_Previous)); }
    std::vector<SAsked> Asked()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Asked;
    }

private:
    Answerer m_Answer;
    plib::TestAnswerFunction m_Previous;
    std::mutex m_Lock;
    std::vector<SAsked> m_Asked;
};

// Whether the question is the one asked again after an upload's "Resume transfer" onto a server
// file that is not the upload's start.
inline bool IsAskedAgain(const SAsked& question)
{
    return question.Message.find(L"does not begin with the bytes of this file") != std::wstring::npos;
}

// The name in a question's message: "There's already a file named 'a.txt' ..." (or "The server's
// file 'a.txt' ..." where it is asked again) -> "a.txt".
inline std::wstring AskedName(const SAsked& question)
{
    const std::wstring marker = IsAskedAgain(question) ? L"file '" : L"named '";
    std::size_t open = question.Message.find(marker);
    if (open != std::wstring::npos)
        open += marker.size() - 1;
    const std::size_t close = open == std::wstring::npos ? open : question.Message.find(L'\'', open + 1);
    return close == std::wstring::npos ? std::wstring() : question.Message.substr(open + 1, close - open - 1);
}

inline bool WaitScanEnded(CScanCollisionsThread& scan, int ms = 30000)
{
    return kittest::WaitUntil([&] { return scan.IsFinished(0); }, ms);
}

inline std::wstring ProgressText(const CProgressDialog& dialog)
{
    return dialog.GetText().ToStdWString();
}
inline std::wstring ProgressTitle(const CProgressDialog& dialog)
{
    return FromQString(dialog.windowTitle()).ToStdWString();
}
inline std::wstring ProgressButton(const CProgressDialog& dialog)
{
    return FromQString(dialog.UI.Cancel->text()).ToStdWString();
}

// Links a local pane and a connection pane as the main window does: each pane finds the other (the
// local pane's upload menu lists the connection pane), and both hand their items to `recorder`.
inline void LinkPanes(const FileBrowserPtr& local, const FileBrowserPtr& remote, CQueueRecorder& recorder)
{
    const auto findsOnly = [](const FileBrowserPtr& other) {
        return [weak = std::weak_ptr<CFileBrowserDialog>(other)] {
            FileBrowserList list;
            if (FileBrowserPtr pane = weak.lock())
                list.push_back(pane);
            return list;
        };
    };
    remote->GetConnectedBrowsersCallback = findsOnly(local);
    local->GetConnectedBrowsersCallback = findsOnly(remote);
    remote->DownloadCallback = recorder.Callback();
    local->UploadCallback = recorder.Callback();
}

} // namespace scantest
