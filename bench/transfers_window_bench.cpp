// Transfers window: 100,000 synthetic jobs in 1,000 folders (one folder of 10,000 entries, expanded),
// 10,000 jobs reporting a change every second: the GUI time of one refresh with its flush; adding
// the 100,000 jobs from a worker thread: the total time and the longest event-loop stall; sorting
// the grid (by size, then back by name) once it holds the first 10,000 jobs and again with all of
// them; the saved list written while the program runs: the GUI thread's part (the list and its
// parent positions) and the writer thread's part (the records, in memory). Each goal is printed
// with "met" or "MISSED"; the exit code is 1 when one is missed.
// Nothing starts (transfer limit 0). Run offscreen: QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "transfers/file_transfer_dialog.h"
#include "platform/broken_pipe.h"
#include "transfer/options.h"

namespace {

WIN32_FIND_DATAW Entry(const std::wstring& path, std::uint64_t size, bool folder)
{
    WIN32_FIND_DATAW entry;
    entry.cFileName = path;
    entry.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    SetFindDataSize(entry, size);
    return entry;
}

// The longest the GUI thread may be held by one piece of work.
constexpr qint64 kTargetMs = 100;
bool g_allMet = true;

void Goal(const char* what, qint64 ms)
{
    const bool met = ms < kTargetMs;
    g_allMet = g_allMet && met;
    std::printf("goal: %-52s %6lld ms, target < %lld ms   %s\n", what, static_cast<long long>(ms),
                static_cast<long long>(kTargetMs), met ? "met" : "MISSED");
}

// Sorts the grid by size (descending), then back by name; the slower of the two.
qint64 SortTime(CFileTransferDialog& window)
{
    CExtTreeGridWnd2& grid = *window.GetGrid();
    const int size = grid.FindColumnByHeaderText(L"Size"), name = grid.FindColumnByHeaderText(L"Name");
    QElapsedTimer timer;
    timer.start();
    grid.SortByColumn(size, false);
    QCoreApplication::processEvents();
    const qint64 bySize = timer.restart();
    grid.SortByColumn(name, true);
    QCoreApplication::processEvents();
    return std::max(bySize, timer.elapsed());
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    QApplication app(argc, argv);
    CFileTransferDialog window;
    window.resize(1100, 600);
    window.show();
    TransferOptions options = ReadTransferOptions();
    options.SimultaneousTransferLimit = 0;
    WriteTransferOptions(options);

    CRegisteredFtpServer server;
    server.Name = L"bench";
    server.Address = L"127.0.0.1:21";

    // Adding from a worker thread while the event loop runs; the longest gap between two passes of
    // the loop is the stall. First the folder of 10,000 (then the grid is sorted), then the rest.
    std::vector<std::shared_ptr<CFileTransfer>> folders, files;
    qint64 longest = 0;
    QElapsedTimer total;
    total.start();
    auto addFolders = [&](int from, int to) {
        std::atomic<bool> done{false};
        std::thread adder([&] {
            for (int f = from; f < to; ++f) {
                auto folder = window.AddTransfers(nullptr, server, Entry(L"/d" + std::to_wstring(f), 0, true), L"/tmp/x", false, {}, false);
                folders.push_back(folder);
                const int count = f == 0 ? 10000 : 90;
                for (int i = 0; i < count; ++i)
                    files.push_back(window.AddTransfers(folder, server, Entry(L"/d" + std::to_wstring(f) + L"/" + std::to_wstring(i), 1000, false),
                                                        L"/tmp/x/y", false, {}, false));
            }
            done = true;
        });
        qint64 last = total.elapsed();
        QTimer tick;
        tick.setInterval(0);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = total.elapsed();
            longest = std::max(longest, now - last);
            last = now;
            if (done) app.quit();
        });
        tick.start();
        app.exec();
        adder.join();
    };
    // A folder's entries get their rows when it is expanded.
    auto expandAll = [&] {
        for (auto& folder : folders) {
            CGridRow* row = window.GetTransferRow(*folder);
            if (!row || window.GetGrid()->ItemIsExpanded(row)) continue;
            window.GetGrid()->ItemExpand(row, true);
            window.GetGrid()->m_onItemExpanded(row);
        }
        QCoreApplication::processEvents();
    };
    addFolders(0, 1);
    window.RefreshTransfers();
    expandAll();
    const qint64 sortSmall = SortTime(window);
    std::printf("sorting the grid of %d rows by size and back by name: %lld ms\n", window.GetGrid()->RowCountGet(),
                static_cast<long long>(sortSmall));
    total.restart();
    addFolders(1, 1000);
    const qint64 addTime = total.elapsed();
    std::printf("adding %zu jobs from a worker thread: %.2f s for the last %zu, longest event-loop stall %lld ms\n",
                folders.size() + files.size(), addTime / 1000.0, folders.size() + files.size() - 10001,
                static_cast<long long>(longest));

    QElapsedTimer first;
    first.start();
    window.RefreshTransfers();
    const qint64 firstRefresh = first.elapsed();
    std::printf("first refresh (rows for every added job): %lld ms\n", static_cast<long long>(firstRefresh));
    CGridRow* big = window.GetTransferRow(*folders[0]);
    window.GetGrid()->ItemExpand(big, true);
    QElapsedTimer expand;
    expand.start();
    window.GetGrid()->m_onItemExpanded(big);
    std::printf("expanding the folder of 10,000: %lld ms\n", static_cast<long long>(expand.elapsed()));

    // 10,000 jobs change every second: half in the expanded folder, half spread over the others.
    std::vector<qint64> times;
    for (int second = 0; second < 5; ++second) {
        for (int i = 0; i < 5000; ++i) {
            auto& inBig = files[static_cast<std::size_t>(i * 2)];
            auto& spread = files[10000 + static_cast<std::size_t>((i * 17 + second) % 89910)];
            for (auto* job : {&inBig, &spread}) {
                (*job)->SetFolderTotals((*job)->GetStatus(), 0, 1000, static_cast<std::uint64_t>(100 * (second + 1)));
                window.UpdateTransfer(*job, false, false);
            }
        }
        QElapsedTimer refresh;
        refresh.start();
        window.RefreshTransfers();
        QCoreApplication::processEvents();
        times.push_back(refresh.elapsed());
    }
    std::sort(times.begin(), times.end());
    expandAll();
    const qint64 sortBig = SortTime(window);
    std::printf("sorting the grid of %d rows by size and back by name: %lld ms\n", window.GetGrid()->RowCountGet(),
                static_cast<long long>(sortBig));
    std::printf("refresh with 10,000 changed jobs (flush, sums, rows, one repaint): median %lld ms, worst %lld ms\n",
                static_cast<long long>(times[times.size() / 2]), static_cast<long long>(times.back()));
    // The running save: what the GUI thread takes, then what its writer thread renders.
    QElapsedTimer take;
    take.start();
    CFileTransferDialog::SSavedList saved = window.TakeSavedList();
    const qint64 takeTime = take.elapsed();
    QElapsedTimer render;
    render.start();
    char* buffer = nullptr;
    std::size_t size = 0;
    if (FILE* memory = ::open_memstream(&buffer, &size)) {
        {
            plib::SharedFile shared = plib::CreateSharedFile(memory);
            plib::CFastXmlArchive archive(shared, true);
            WriteTransferList(archive, L"Transfer", saved.jobs, saved.parents);
        }
        std::printf("running save of %zu jobs: GUI thread %lld ms, writer thread %lld ms for %.1f MB of records\n",
                    saved.jobs.size(), static_cast<long long>(takeTime), static_cast<long long>(render.elapsed()),
                    static_cast<double>(size) / 1e6);
    }
    std::free(buffer);
    saved.jobs.clear();
    Goal("longest event-loop stall while 100,910 jobs are added", longest);
    Goal("the refresh that shows them", firstRefresh);
    Goal("sorting the grid at 10,001 rows", sortSmall);
    Goal("sorting the grid at 100,910 rows", sortBig);
    Goal("worst refresh with 10,000 changed jobs", times.back());
    window.SetClosing();
    // More than 10,000 jobs: the window's end would end the process; the list goes with the process.
    std::fflush(nullptr);
    std::_Exit(g_allMet ? 0 : 1);
}
