// The saved transfer list: the jobs of the transfers window as "Transfer" records of the streaming
// archive (CFileTransfer::Serialize), in list order, each with the position of its parent's record.
#pragma once

#include <functional>
#include <list>
#include <memory>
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
