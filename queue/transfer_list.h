// The saved transfer list: the jobs of the transfers window as "Transfer" records of the streaming
// archive (CFileTransfer::Serialize), in list order, each with the position of its parent's record.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fast_xml_archive.h"
#include "queue/file_transfer.h"

using TransferList = std::list<std::shared_ptr<CFileTransfer>>;

// The position of every job's parent in the list, in list order: -1 without a living parent, else
// the parent's position (a parent always comes before its descendants; a parent that is not in the
// list counts as gone). The jobs are not touched (any thread).
std::vector<std::int32_t> ComputeParentTransferIndexes(const TransferList& jobs);

// Whether the source path `path` names an entry inside the folder `folder` (at any depth): a record
// of the saved list stands below a folder's record only then.
bool SourceLiesUnder(const std::wstring& path, std::wstring folder);

// Writes each job as an element `name` with the parent position `parents` gives it (same order); a
// folder's record holds the number of records below it that are not complete.
void WriteTransferList(plib::CFastXmlArchive& archive, const plib::TString& name, const TransferList& jobs,
                       const std::vector<std::int32_t>& parents);

// Reading with a factory and a hand-over: for every element `name` a job is made by `make`, read,
// and handed to `loaded` at the end of its record. `loaded` may throw to end the reading (the
// exception reaches the caller); records read before stay handed over. A record that does not read
// whole (damage in it or a stream that ends inside it, see CFastXmlArchive) or that names no source
// or no target is no transfer: its job is dropped unshared, never handed over, and `dropped` (when
// given) is called in its place, so that the caller can keep the records' positions as saved.
// Returns the number of records dropped.
std::size_t ReadTransferList(plib::CFastXmlArchive& archive, const plib::TString& name,
                             const std::function<std::shared_ptr<CFileTransfer>()>& make,
                             const std::function<void(const std::shared_ptr<CFileTransfer>&)>& loaded,
                             const std::function<void()>& dropped = {});

// ---- Two runs of the client on one list ----
//
// Two runs of the client on one settings folder save one list. A save of a run applies what that
// run did to the list as it is saved now (MergeSavedList), so that neither run writes the other's
// rows away: every record carries a key of its own ("Id", CFileTransfer::GetRecordId), and a run
// knows, for each of its rows, the record as it last saved or read it (its fingerprint).

// The key that a record read without one ("Id": written by an older version) gets, the same in every
// run that reads it: from its direction, source and target, and how many records of the same
// before it (`seen` counts them; one map per list read).
std::uint64_t RecordIdFromContent(const CFileTransfer& job, std::unordered_map<std::uint64_t, int>& seen);

// The records a save writes, with their parent positions (see WriteTransferList).
struct SListToWrite {
    TransferList jobs;
    std::vector<std::int32_t> parents;
};

// The list to write over the saved list that `saved` reads (an archive at the start of the
// "Transfers" section's records), for this run's `ours` (its jobs in list order, with their parent
// positions `ourParents`; `fingerprints` their GetRecordFingerprint now) and the keys of the rows
// this run removed since its last save (`removed`, rows it had saved or read):
// - a row of ours that is new, or that this run changed since it last saved or read it (its
//   fingerprint differs from GetSavedFingerprint), is written as this run has it, in the place of
//   its record where the file holds one, else after the file's records;
// - a row of ours that this run did not change is written as the file has it now (another run may
//   have run it since); where the file no longer holds it, another run removed it, and it stays out;
// - a record this run removed stays out, unless another run runs its row now (its row lock is
//   taken), which keeps it;
// - every other record of the file (another run's) is kept in its place. A record of the file that
//   does not read whole, or that names a parent that is no folder of its direction before it or
//   whose path it does not lie under (SourceLiesUnder), is left out, as the loader drops it.
// Records of the file are read into jobs of their own (no window), which the result holds.
SListToWrite MergeSavedList(plib::CFastXmlArchive& saved, const TransferList& ours,
                            const std::vector<std::int32_t>& ourParents, const std::vector<std::uint64_t>& fingerprints,
                            const std::unordered_set<std::uint64_t>& removed);

// The one save of the list: every write of the saved list (the running window's saves, the close's,
// a layout written whole) goes through it. Made before the file is written: under the file's lock
// ("<path>.lock", held for the object's life, so that two runs' saves take turns), this run's list
// is merged into the list as the file holds it now (MergeSavedList), whoever wrote the file last:
// this run's own last save holds rows of the other run that this run's window does not show, and the
// other run may have changed or removed them since. A missing file, or one without a "Transfers"
// section, takes this run's list as it is. Where the lock cannot be taken (a folder or a link at its
// name), nothing may be written (MayWrite): the file stays as it is, and the log says why once. A file that does not read whole is kept aside first
// (KeepBrokenCopy); where no copy can be kept, nothing may be written in its place (MayWrite). Any
// thread; the jobs are let go of on the thread that destroys the object.
class CTransferListSave
{
public:
    // `jobs`: this run's rows in list order; `removed`: the keys of the saved rows that this run
    // removed since its last save (see CFileTransferDialog::SSavedList).
    CTransferListSave(const plib::TString& path, TransferList jobs, std::vector<std::uint64_t> removed);
    ~CTransferListSave();
    CTransferListSave(const CTransferListSave&) = delete;
    CTransferListSave& operator=(const CTransferListSave&) = delete;

    bool MayWrite() const { return m_MayWrite; }
    // The merged records as "Transfer" elements (WriteTransferList); may be called more than once.
    void WriteRecords(plib::CFastXmlArchive& archive) const;
    // The file was written whole: this run's rows count as saved as they were taken, and the keys
    // removed are written.
    void MarkWritten();
    // The keys removed that this save was to write (for the next save when this one failed).
    const std::vector<std::uint64_t>& GetRemoved() const { return m_Removed; }

private:
    struct SState;
    std::unique_ptr<SState> m_State;
    std::vector<std::uint64_t> m_Removed;
    bool m_MayWrite = true;
};
