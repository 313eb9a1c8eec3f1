// The saved transfer list.
#include "queue/transfer_list.h"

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

void SetParentTransferIndexes(const TransferList& jobs)
{
    const std::vector<std::int32_t> parents = ComputeParentTransferIndexes(jobs);
    std::size_t i = 0;
    for (const auto& job : jobs) job->ParentTransferIndex = parents[i++];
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

void SerializeTransferList(plib::CFastXmlArchive& archive, const plib::TString& name, TransferList& jobs)
{
    if (archive.IsWriting()) {
        std::vector<std::int32_t> parents;
        parents.reserve(jobs.size());
        for (const auto& job : jobs) parents.push_back(job->ParentTransferIndex);
        const std::vector<std::uint32_t> entries = CountUnfinishedEntries(jobs, parents);
        std::size_t i = 0;
        for (const auto& job : jobs) {
            archive.BeginElement(name);
            job->Serialize(archive, nullptr, &entries[i++]);
            archive.EndElement(name);
        }
        return;
    }
    jobs.clear();
    ReadTransferList(archive, name, &CFileTransfer::CreateFileTransfer,
                     [&jobs](const std::shared_ptr<CFileTransfer>& job) { jobs.push_back(job); });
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
