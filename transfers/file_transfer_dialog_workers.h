// The transfers window's worker threads: the remover, which releases removed jobs, and the loader,
// which reads the saved transfer list. Included by file_transfer_dialog.cpp only.
#pragma once

#include "transfers/file_transfer_dialog.h"
#include "transfers/file_transfer_dialog_detail.h"
#include "base/logger.h"
#include "queue/transfer_limiter.h"
#include "queue/transfer_list.h"
#include "uikit/gui_thread_call.h"

#include <cstdio>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// ---- The remover ----

// One worker thread that releases removed jobs (their clients abort and their rows go there), then
// lets the scheduler start what can start.
class CFileTransferDialog::CTransferRemover : public plib::CThreadedAsynchronousInvoker<CTransferRemover>
{
public:
    ~CTransferRemover() override { StopBeforeDestruction(60000); }

    void Add(std::vector<TransfersWindowDetail::Job> jobs)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (auto& job : jobs) m_Removed.push_back(std::move(job));
        ++m_Pending;
    }

    void ReleaseRemovedTransfers()
    {
        std::list<TransfersWindowDetail::Job> removed;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            removed.swap(m_Removed);
        }
        removed.clear();
        CTransferLimiter::Instance().EnableScheduling(true);
        CTransferLimiter::Instance().ScheduleTransfers();
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            --m_Pending;
        }
        m_Idle->Wake();
    }

    bool IsIdle()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Pending == 0;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Removed.clear();
    }

    // Woken each time a release has ended (IsIdle may hold now).
    const std::shared_ptr<CGuiThreadWait> m_Idle = std::make_shared<CGuiThreadWait>();

private:
    std::mutex m_Lock;
    std::list<TransfersWindowDetail::Job> m_Removed;
    int m_Pending = 0;
};

// ---- The loader ----

class CFileTransferDialog::CLoaderThread : public plib::CThread
{
public:
    CLoaderThread(CFileTransferDialog& dialog, plib::SharedFile file) : m_Dialog(dialog), m_File(std::move(file))
    {
    }
    ~CLoaderThread() override { StopBeforeDestruction(60000); }

    // One slot for each record read so far, dropped ones too, by its position as saved: a record's
    // parent is the job read for its parent's record, whatever was dropped before it and whatever
    // the user added or removed meanwhile.
    struct SRecord {
        std::weak_ptr<CFileTransfer> job;
        bool kept = false;  // false: the record was dropped
    };
    std::vector<SRecord> m_Records;
    // Why the first record was dropped that showed no damage of the file itself.
    plib::TString m_FirstUnplaced;
    // The folders read so far by direction and source path ("D" or "U", then the path without a
    // trailing separator), the last one of each, and whether its record said it was not complete.
    struct SFolder {
        std::weak_ptr<CFileTransfer> job;
        bool unfinished = false;
    };
    std::unordered_map<std::wstring, SFolder> m_FoldersByPath;
    // Unfinished folders that lost a record which read whole but could not be placed (the nearest
    // folder above its source path that came back).
    std::vector<std::weak_ptr<CFileTransfer>> m_LostEntryFolders;
    // The folders whose record said they were not complete, in list order.
    std::vector<std::weak_ptr<CFileTransfer>> m_UnfinishedFolders;
    // The records not complete placed below each folder read so far.
    std::unordered_map<const CFileTransfer*, std::uint32_t> m_PlacedEntries;
    // The keys given to records read without one (see RecordIdFromContent).
    std::unordered_map<std::uint64_t, int> m_IdsFromContent;

    // See CFileTransferDialog::SetLoaderRecordHook.
    static std::function<void(std::size_t)>& RecordHook()
    {
        static std::function<void(std::size_t)> hook;
        return hook;
    }

    // The records read so far, dropped ones too. Any thread.
    std::size_t CountRead() const { return m_Read.load(); }

    // The run has read all it will read (the thread itself ends right after). Any thread.
    bool IsReadDone() const { return m_ReadDone.load(); }
    // Woken when the run has read all it will read.
    const std::shared_ptr<CGuiThreadWait> m_ReadEnd = std::make_shared<CGuiThreadWait>();

protected:
    DWORD Run() override
    {
        try {
            // A damaged layout file is kept aside before anything else, whatever the reading finds.
            m_Dialog.KeepDamagedFileOnLoader();
            if (m_File && *m_File) {
                // From the start of the file again, right after the byte-order mark where there is
                // one (a file written by other tools may have none).
                std::fseek(*m_File, 0, SEEK_SET);
                plib::CFastXmlArchive::SkipByteOrderMark(*m_File);
                plib::CFastXmlArchive archive(m_File, false);
                std::size_t dropped = 0;
                // Damage before the section (in the pane part) is the layout's, not the list's.
                std::size_t damage = 0;
                if (archive.FindElement(L"*") && archive.FindElement(L"Transfers")) {
                    damage = archive.GetDamageCount();
                    std::size_t unplaced = 0;
                    dropped = ReadTransferList(
                        archive, L"Transfer", [this] { return m_Dialog.MakeLoadedTransfer(); },
                        [this, &unplaced](const TransfersWindowDetail::Job& job) {
                            if (!m_Dialog.OnTransferLoaded(job)) ++unplaced;
                            OnRecordRead();
                        },
                        [this] {
                            m_Records.emplace_back();
                            OnRecordRead();
                        });
                    dropped += unplaced;
                    // A folder's record says whether all its entries are complete: as read, once they
                    // all came (see OnTransferLoaded).
                    for (const SRecord& record : m_Records)
                        if (const auto job = record.job.lock(); job && job->IsFolder())
                            job->SetSavedFingerprint(job->GetRecordFingerprint());
                }
                if (dropped != 0 || archive.GetDamageCount() != damage)
                    m_Dialog.OnLoadedListDamaged(dropped, archive.GetDamageCount() != damage ? archive.GetDamage()
                                                                                            : m_FirstUnplaced);
                // A list read whole names every working file its rows hold: the others that ended
                // runs left go. (A damaged list may have lost a row that names one: nothing goes.)
                else
                    m_Dialog.RemoveUnnamedWorkingFiles();
            } else {
                m_Dialog.RemoveUnnamedWorkingFiles();
            }
        } catch (const std::exception&) {
            GetApplicationLogger()->Write(1, plib::TString(L"Loading aborted"));
        }
        m_File.reset();
        m_ReadDone = true;
        m_ReadEnd->Wake();
        return 0;
    }

private:
    void OnRecordRead()
    {
        const std::size_t read = ++m_Read;
        if (const auto& hook = RecordHook()) hook(read);
    }

    CFileTransferDialog& m_Dialog;
    plib::SharedFile m_File;
    std::atomic<std::size_t> m_Read{0};
    std::atomic<bool> m_ReadDone{false};
};
