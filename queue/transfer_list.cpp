// The saved transfer list.
#include "queue/transfer_list.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/persisted_collection.h"
#include "queue/transfer_row_lock.h"

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>

std::vector<std::int32_t> ComputeParentTransferIndexes(const TransferList& jobs)
{
    std::vector<std::int32_t> parents;
    parents.reserve(jobs.size());
    std::unordered_map<const CFileTransfer*, std::int32_t> positions;
    positions.reserve(jobs.size());
    std::int32_t position = 0;
    for (const auto& job : jobs) {
        std::int32_t index = -1;
        if (auto parent = job->GetParent()) {
            auto found = positions.find(parent.get());
            if (found != positions.end()) index = found->second;
        }
        parents.push_back(index);
        positions.emplace(job.get(), position++);
    }
    return parents;
}

namespace {

// For each record, the number of records not complete whose parent position is its own (a folder's
// unfinished entries as saved).
std::vector<std::uint32_t> CountUnfinishedEntries(const TransferList& jobs, const std::vector<std::int32_t>& parents)
{
    std::vector<std::uint32_t> entries(parents.size(), 0);
    std::size_t i = 0;
    for (const auto& job : jobs) {
        const std::int32_t parent = parents[i++];
        if (parent >= 0 && static_cast<std::size_t>(parent) < entries.size() && !job->IsComplete())
            ++entries[static_cast<std::size_t>(parent)];
    }
    return entries;
}

}  // namespace

bool SourceLiesUnder(const std::wstring& path, std::wstring folder)
{
    while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
    if (folder == L"/") return path.size() > 1 && path[0] == L'/';
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == L'/';
}

void WriteTransferList(plib::CFastXmlArchive& archive, const plib::TString& name, const TransferList& jobs,
                       const std::vector<std::int32_t>& parents)
{
    const std::vector<std::uint32_t> entries = CountUnfinishedEntries(jobs, parents);
    std::size_t i = 0;
    for (const auto& job : jobs) {
        archive.BeginElement(name);
        job->Serialize(archive, &parents[i], &entries[i]);
        ++i;
        archive.EndElement(name);
    }
}

std::size_t ReadTransferList(plib::CFastXmlArchive& archive, const plib::TString& name,
                             const std::function<std::shared_ptr<CFileTransfer>()>& make,
                             const std::function<void(const std::shared_ptr<CFileTransfer>&)>& loaded,
                             const std::function<void()>& droppedRecord)
{
    std::size_t dropped = 0;
    while (archive.FindElement(name)) {
        const std::size_t damage = archive.GetDamageCount();
        std::shared_ptr<CFileTransfer> job = make();
        job->Serialize(archive);
        archive.SkipElement();
        if (archive.GetDamageCount() != damage || job->GetSourceEntry().cFileName.empty() ||
            job->GetTargetPath().IsEmpty()) {
            ++dropped;
            if (droppedRecord) droppedRecord();
            continue;
        }
        loaded(job);
    }
    return dropped;
}

// ---- Two runs of the client on one list ----

namespace {

std::uint64_t Fnv(const std::string& text, std::uint64_t digest = 0xcbf29ce484222325ull)
{
    for (const unsigned char byte : text) {
        digest ^= byte;
        digest *= 0x100000001b3ull;
    }
    return digest;
}

}  // namespace

std::uint64_t RecordIdFromContent(const CFileTransfer& job, std::unordered_map<std::uint64_t, int>& seen)
{
    const std::uint64_t content = Fnv(std::string(job.IsUpload() ? "U\n" : "D\n") +
                                      plib::TString(job.GetSourceEntry().cFileName).ToUtf8() + "\n" +
                                      job.GetTargetPath().ToUtf8());
    const int before = seen[content]++;
    const std::uint64_t id = Fnv(std::to_string(before), content);
    return id == 0 ? 1 : id;
}

SListToWrite MergeSavedList(plib::CFastXmlArchive& saved, const TransferList& ours,
                            const std::vector<std::int32_t>& ourParents, const std::vector<std::uint64_t>& fingerprints,
                            const std::unordered_set<std::uint64_t>& removed)
{
    // This run's rows by key, and whether this run changed each since it last saved or read it.
    struct SOurs {
        std::shared_ptr<CFileTransfer> job;
        bool changed = false;
        bool placed = false;
    };
    std::unordered_map<std::uint64_t, SOurs> byId;
    byId.reserve(ours.size());
    {
        std::size_t i = 0;
        for (const auto& job : ours) {
            const bool changed = job->GetSavedFingerprint() == 0 || job->GetSavedFingerprint() != fingerprints[i++];
            byId.emplace(job->GetRecordId(), SOurs{job, changed, false});
        }
    }

    // The file's records, in their order, each with its parent's key; those of this run in place
    // of the file's where this run changed them.
    struct SOut {
        std::shared_ptr<CFileTransfer> job;
        std::uint64_t parentId = 0;  // 0: none
    };
    std::vector<SOut> out;
    std::vector<std::shared_ptr<CFileTransfer>> fileRecords;  // by position in the file; null: dropped
    std::unordered_map<std::uint64_t, int> seen;
    std::size_t left = 0;
    const auto place = [&](const std::shared_ptr<CFileTransfer>& record) {
        // The parent as the loader places it: a folder of the same direction before it.
        std::shared_ptr<CFileTransfer> parent;
        bool placeable = true;
        if (record->ParentTransferIndex != -1) {
            const auto index = static_cast<std::uint32_t>(record->ParentTransferIndex);
            placeable = record->ParentTransferIndex != CFileTransfer::kParentIndexUnread && index < fileRecords.size() &&
                        fileRecords[index] && fileRecords[index]->IsFolder() &&
                        fileRecords[index]->IsUpload() == record->IsUpload() &&
                        SourceLiesUnder(record->GetSourceEntry().cFileName, fileRecords[index]->GetSourceEntry().cFileName);
            if (placeable) parent = fileRecords[index];
        }
        if (!placeable) {
            fileRecords.push_back(nullptr);
            ++left;
            return;
        }
        if (record->GetRecordId() == 0) record->SetRecordId(RecordIdFromContent(*record, seen));
        if (parent) {
            record->SetParent(parent);
            parent->AddChild(record);
        }
        fileRecords.push_back(record);
        const std::uint64_t id = record->GetRecordId();
        const std::uint64_t parentId = parent ? parent->GetRecordId() : 0;
        auto mine = byId.find(id);
        if (mine != byId.end()) {
            if (mine->second.placed) return;  // one record per row
            mine->second.placed = true;
            out.push_back({mine->second.changed ? mine->second.job : record, parentId});
            return;
        }
        // A row this run removed goes, unless another run runs it now.
        if (removed.count(id) && !CTransferRowLock::IsTakenElsewhere(CTransferRowLock::KeyOf(*record))) return;
        out.push_back({record, parentId});
    };
    left += ReadTransferList(saved, L"Transfer", &CFileTransfer::CreateFileTransfer, place,
                             [&fileRecords] { fileRecords.push_back(nullptr); });
    if (left != 0)
        plib::GetApplicationLogger()->Write(
            2, plib::TString(L"Records of the saved transfer list that could not be read whole or placed were left out "
                             L"of its merge: ") +
                   plib::TString(std::to_wstring(left)));

    // This run's rows that the file does not hold: new ones and changed ones (an unchanged one was
    // removed by another run), in this run's order.
    {
        std::size_t i = 0;
        for (const auto& job : ours) {
            const std::int32_t parentPosition = ourParents[i++];
            SOurs& mine = byId[job->GetRecordId()];
            if (mine.placed || !mine.changed) continue;
            mine.placed = true;
            std::uint64_t parentId = 0;
            if (parentPosition >= 0)
                if (const auto parent = job->GetParent()) parentId = parent->GetRecordId();
            out.push_back({job, parentId});
        }
    }

    // Parent positions in the list written: a parent always before its entries.
    SListToWrite list;
    list.parents.reserve(out.size());
    std::unordered_map<std::uint64_t, std::int32_t> positions;
    positions.reserve(out.size());
    for (const SOut& entry : out) {
        const auto parent = entry.parentId != 0 ? positions.find(entry.parentId) : positions.end();
        list.parents.push_back(parent != positions.end() ? parent->second : -1);
        positions.emplace(entry.job->GetRecordId(), static_cast<std::int32_t>(list.jobs.size()));
        list.jobs.push_back(entry.job);
    }
    return list;
}

// ---- The one save of the list ----

struct CTransferListSave::SState {
    explicit SState(const plib::TString& path) : lock(path, plib::persisted_detail::CFileLock::kCallerDecides) {}
    plib::persisted_detail::CFileLock lock;
    TransferList ours;
    std::vector<std::uint64_t> fingerprints;
    SListToWrite toWrite;
};

CTransferListSave::CTransferListSave(const plib::TString& path, TransferList jobs, std::vector<std::uint64_t> removed)
    : m_State(std::make_unique<SState>(path)), m_Removed(std::move(removed))
{
    SState& state = *m_State;
    if (!state.lock.IsLocked() && state.lock.GetError() != ENOENT) {
        // Without the lock the other run's save could read and write the file between this save's
        // reading and its writing, and the later write would lose what the other one added: the file
        // stays as it is until the lock can be taken, and the log says why once for what stands at
        // the lock's name. (No folder yet: no file there either, nothing to lose.)
        const plib::TString lockPath = path + L".lock";
        plib::LogOncePerState(lockPath, "list-lock:" + std::to_string(state.lock.GetError()), 4,
                              L"The transfer list is not saved to " + path + L": its lock file " + lockPath +
                                  L" cannot be opened (" + state.lock.DescribeError() + L"); the file stays as it is");
        m_MayWrite = false;
        return;
    }
    state.ours = std::move(jobs);
    state.fingerprints.reserve(state.ours.size());
    for (const auto& job : state.ours) state.fingerprints.push_back(job->GetRecordFingerprint());
    const std::vector<std::int32_t> parents = ComputeParentTransferIndexes(state.ours);
    // What stands in the file now; without a list there, this run's is written as it is.
    const plib::SharedFile file = plib::OpenRegularFile(path);
    std::optional<plib::CFastXmlArchive> saved;
    if (*file) {
        plib::CFastXmlArchive::SkipByteOrderMark(*file);
        saved.emplace(file, false);
    }
    if (!saved || !saved->FindElement(L"*") || !saved->FindElement(L"Transfers")) {
        state.toWrite.jobs = state.ours;
        state.toWrite.parents = parents;
        return;
    }
    const std::unordered_set<std::uint64_t> removedKeys(m_Removed.begin(), m_Removed.end());
    state.toWrite = MergeSavedList(*saved, state.ours, parents, state.fingerprints, removedKeys);
    // A list that does not read whole is kept aside before anything is written in its place.
    if (saved->GetDamageCount() != 0 && !plib::KeepBrokenCopy(path, saved->GetDamage())) m_MayWrite = false;
}

CTransferListSave::~CTransferListSave() = default;

void CTransferListSave::WriteRecords(plib::CFastXmlArchive& archive) const
{
    WriteTransferList(archive, L"Transfer", m_State->toWrite.jobs, m_State->toWrite.parents);
}

void CTransferListSave::MarkWritten()
{
    // A later save writes a row over the file's record again once this run changes it.
    std::size_t i = 0;
    for (const auto& job : m_State->ours) job->SetSavedFingerprint(m_State->fingerprints[i++]);
    m_Removed.clear();
}
