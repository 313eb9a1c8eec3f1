// The saved transfer list of a 100,000-file queue: the whole list rendered into memory and then
// written (as the layout saver did) against the list streamed into the file through the atomic
// writer (as it does now), on the same list in one run. For each: the time of a save and how far
// the process's resident memory rises during it (the peak above where it stood before).
//
//   corvane_bench_saved_list [JOBS]     (default 100000; writes into $TMPDIR)
#include "bench/bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/fast_xml_archive.h"
#include "base/file_utils.h"
#include "base/xml_document.h"
#include "queue/file_transfer.h"
#include "queue/transfer_list.h"
#include "transfer/registered_server.h"

namespace {

TransferList MakeQueue(int count)
{
    CRegisteredFtpServer server;
    server.Name = L"bench";
    server.Address = L"127.0.0.1:21";
    server.UserName = L"alice";
    server.Password = L"secret";
    TransferList jobs;
    std::shared_ptr<CFileTransfer> folder;
    for (int i = 0; i < count; ++i) {
        auto job = CFileTransfer::CreateFileTransfer();
        job->SetServer(server);
        WIN32_FIND_DATAW entry;
        const bool isFolder = i % 1000 == 0;
        entry.cFileName = (L"/data/tree/folder-" + std::to_wstring(i / 1000) +
                           (isFolder ? std::wstring() : L"/file-" + std::to_wstring(i) + L".bin"));
        if (isFolder) entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        else SetFindDataSize(entry, 1000 + i);
        job->SetSourceEntry(entry);
        job->SetTargetPath(plib::TString(L"/home/user/Downloads") + plib::TString(entry.cFileName));
        if (isFolder) folder = job;
        else {
            job->SetParent(folder);
            folder->AddChild(job);
        }
        jobs.push_back(job);
    }
    return jobs;
}

// The old way: the records into a memory stream, copied into one string, then written at once.
bool SaveInMemory(const std::string& path, const TransferList& jobs, const std::vector<std::int32_t>& parents)
{
    char* buffer = nullptr;
    std::size_t size = 0;
    FILE* memory = ::open_memstream(&buffer, &size);
    if (!memory) return false;
    std::string bytes;
    {
        const plib::SharedFile shared = plib::CreateSharedFile(memory);
        plib::CFastXmlArchive::WriteByteOrderMark(memory);
        plib::CSerializer<plib::CFastXmlArchive> archive(shared, true);
        WriteTransferList(archive, L"Transfer", jobs, parents);
        std::fflush(memory);
        bytes.assign(buffer, size);
    }
    std::free(buffer);
    return plib::WriteFileAtomically(plib::TString::FromUtf8(path), bytes.data(), bytes.size(), 0600,
                                     plib::EFileModeRule::Exact);
}

// The way of the layout saver now: the records streamed into the temporary file of the atomic writer.
bool SaveStreamed(const std::string& path, const TransferList& jobs, const std::vector<std::int32_t>& parents)
{
    return plib::WriteFileAtomicallyWith(
        plib::TString::FromUtf8(path),
        [&](int fd) {
            FILE* file = ::fdopen(::dup(fd), "wb");
            if (!file) return false;
            const plib::SharedFile shared = plib::CreateSharedFile(file);
            bool ok = plib::CFastXmlArchive::WriteByteOrderMark(file);
            {
                plib::CSerializer<plib::CFastXmlArchive> archive(shared, true);
                WriteTransferList(archive, L"Transfer", jobs, parents);
                ok = ok && std::fflush(file) == 0 && !std::ferror(file);
            }
            plib::CloseSharedFile(shared);
            return ok;
        },
        0600, plib::EFileModeRule::Exact);
}

}  // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp && *tmp ? tmp : "/tmp";
    const std::string path = folder + "/corvane-saved-list-bench.xml";

    bench::CPeakResidentGrowth queueMemory;
    queueMemory.Start();
    const TransferList jobs = MakeQueue(count);
    const std::vector<std::int32_t> parents = ComputeParentTransferIndexes(jobs);
    std::printf("queue of %d jobs: %.1f MB resident for the jobs\n", count, queueMemory.GrowthKb() / 1024.0);

    struct SWay {
        const char* name;
        bool (*save)(const std::string&, const TransferList&, const std::vector<std::int32_t>&);
    } ways[] = {{"in memory, then written", &SaveInMemory}, {"streamed into the file", &SaveStreamed}};
    // The streamed way first: the memory that the other way's buffers leave with the allocator would
    // otherwise hide its peak.
    for (const SWay& way : {ways[1], ways[0]}) {
        bench::CPeakResidentGrowth memory;
        memory.Start();
        const auto start = std::chrono::steady_clock::now();
        const bool saved = way.save(path, jobs, parents);
        const double seconds = bench::Seconds(start);
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        std::printf("%-26s %s  %.2f s  file %.1f MB  resident peak +%.1f MB\n", way.name, saved ? "ok    " : "FAILED",
                    seconds, static_cast<double>(size) / 1e6, memory.GrowthKb() / 1024.0);
    }
    bench::RemoveFile(path);
    return 0;
}
