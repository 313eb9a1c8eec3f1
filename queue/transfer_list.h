// The saved transfer list: the jobs of the transfers window as "Transfer" records of the streaming
// archive (CFileTransfer::Serialize), in list order, each with the position of its parent's record.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fast_xml_archive.h"
#include "queue/file_transfer.h"

using TransferList = std::list<std::shared_ptr<CFileTransfer>>;

// Sets every job's ParentTransferIndex: -1 without a living parent, else the parent's position in
// the list (a parent always comes before its descendants; a parent that is not in the list counts
// as gone). The caller holds the list's lock.
void SetParentTransferIndexes(const TransferList& jobs);
// The same positions, in list order, without touching the jobs (for a writer on another thread).
std::vector<std::int32_t> ComputeParentTransferIndexes(const TransferList& jobs);

// Writes each job as an element `name` with the parent position `parents` gives it (same order); a
// folder's record holds the number of records below it that are not complete.
void WriteTransferList(plib::CFastXmlArchive& archive, const plib::TString& name, const TransferList& jobs,
                       const std::vector<std::int32_t>& parents);

// Writing: each job as an element `name` (start line, the record, end line), a folder's record with
// the number of records below it (by ParentTransferIndex) that are not complete. Reading: the list is
// cleared, then a job is made with CFileTransfer::CreateFileTransfer for every element `name` found,
// read and appended.
void SerializeTransferList(plib::CFastXmlArchive& archive, const plib::TString& name, TransferList& jobs);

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

// The saved list's file as a run last saw it: missing, or the file (device, inode, size, time of
// last change). A file that another run wrote since is another file (each write renames a new one
// into place).
struct SSavedListFile {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static SSavedListFile Of(const plib::TString& path);
    static SSavedListFile OfOpenFile(int fd);
    bool operator==(const SSavedListFile& other) const;
};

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
//   does not read whole, or that names a parent that is no folder of its direction before it, is
//   left out, as the loader would drop it.
// Records of the file are read into jobs of their own (no window), which the result holds.
SListToWrite MergeSavedList(plib::CFastXmlArchive& saved, const TransferList& ours,
                            const std::vector<std::int32_t>& ourParents, const std::vector<std::uint64_t>& fingerprints,
                            const std::unordered_set<std::uint64_t>& removed);
