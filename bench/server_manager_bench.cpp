// The Server Manager over a long list of saved servers, run on demand: how late the window's event
// loop runs while the manager reads the list and compares it with its tree. For each size (default
// 20,000 and 180,000 servers; folders of 50 servers, a bookmark on every tenth) the list is written
// anew and then, in one process:
//
// - reference (the way the manager read the list before): the whole list read, sorted and made into
//   the tree on the window's thread (RefreshTree), then the comparison of the tree with the file that
//   the return to the window ran there (LoadRegisteredServers and the identities);
// - now: a manager made over the list (it reads the list on its worker and makes the tree once the
//   list is there), then returns to the window (applicationStateChanged): three with the list as
//   the tree shows it, one after another run of the client changed a server in the file (the tree is
//   made anew), and one more with that list unchanged.
//
// Each step gives its time, the window's worst lateness (a 10 ms timer on the window's thread, the
// longest gap between two ticks beyond the period) and the process's resident memory after it, with
// the goal of 100 ms met or MISSED. The exit code is 1 when a step of "now" misses it or shows the
// wrong number of servers, or when the memory after the returns with the list unchanged grows by
// more than 5 MB from the first of them to the last.
//
//   corvane_bench_server_manager [SERVERS...]
//
// The heap serves the threads as in the client program (LimitHeapArenas): the manager's worker and
// the window's thread share its arenas there.
//
// (offscreen unless QT_QPA_PLATFORM says otherwise)
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/data_folder.h"
#include "bench/bench_event_loop.h"
#include "bench/bench_support.h"
#include "bench/bench_world.h"
#include "language/client_resources.h"
#include "platform/broken_pipe.h"
#include "platform/heap_arenas.h"
#include "platform/qt/gui_dispatcher.h"
#include "servers/server_manager_dialog.h"
#include "transfer/server_list.h"

namespace fs = std::filesystem;

namespace {

constexpr double kGoalMs = 100;
constexpr int kServersPerFolder = 50;

std::vector<CRegisteredFtpServer> MakeServers(int count)
{
    std::vector<CRegisteredFtpServer> servers;
    servers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        CRegisteredFtpServer server;
        server.Name = plib::TString(L"server-" + std::to_wstring(i));
        server.Address = plib::TString(L"host-" + std::to_wstring(i) + L".example.org:21");
        server.Type = i % 3 == 0 ? L"Secure FTP" : L"Plain FTP";
        server.UserName = L"user";
        server.Password = plib::TString(L"secret-" + std::to_wstring(i));
        server.LocalPathToServer = plib::TString(L"Group " + std::to_wstring(i / kServersPerFolder) + L"/");
        if (i % 10 == 0) server.BookmarkFolders.push_back({L"pub", L"/home/user/pub", L"/pub/"});
        servers.push_back(server);
    }
    return servers;
}

struct SStep {
    double seconds = 0, lateMs = 0;
};

// Runs `step`, then the event loop until `done` holds (or 10 minutes pass), measuring both.
template <class Step, class Done>
SStep Measure(Step step, Done done)
{
    bench::CLatenessMeter meter;
    const auto start = std::chrono::steady_clock::now();
    step();
    bench::RunUntil(done, 600000);
    SStep result{bench::Seconds(start), meter.Worst()};
    // The lateness of the last tick is the measured one, not the gap since.
    return result;
}

bool Report(const char* what, const SStep& step, bool goal, bool right = true)
{
    const bool met = step.lateMs < kGoalMs;
    std::printf("    %-58s %7.2f s, window late at most %6.0f ms, memory %6.0f MB%s%s\n", what, step.seconds,
                step.lateMs, static_cast<double>(bench::StatusKb("VmRSS")) / 1024.0,
                goal ? (met ? " (goal met)" : " (goal MISSED)") : "", right ? "" : " (WRONG LIST)");
    std::fflush(stdout);
    return !goal || (met && right);
}

std::size_t CountShown(const CServerManagerDialog& manager)
{
    std::size_t shown = 0;
    for (const auto& entry : manager.m_ServersInTree)
        if (entry.TreeItem) ++shown;
    return shown;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    LimitHeapArenas();
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {20000, 180000};
    // A world of its own: home, data folder, runtime folder.
    const fs::path world = bench::MakeClientWorld("servers");

    static int qtArgc = 1;
    static char name[] = "corvane_bench_server_manager";
    static char* qtArgv[] = {name, nullptr};
    QApplication application(qtArgc, qtArgv);
    application.setQuitOnLastWindowClosed(false);
    InstallQtInvokerWindows();
    RegisterClientResources();

    bool good = true;
    const fs::path list(GetServerListPath().ToUtf8());
    for (const int count : sizes) {
        fs::remove(list);
        std::vector<CRegisteredFtpServer> servers = MakeServers(count);
        if (!SaveServerList(GetServerListPath(), servers)) {
            std::printf("the list of %d servers could not be written\n", count);
            return 1;
        }
        std::error_code error;
        std::printf("%d servers (%.1f MB)\n", count, static_cast<double>(fs::file_size(list, error)) / 1e6);
        const auto expected = static_cast<std::size_t>(count);

        // The reference: the list read and shown on the window's thread.
        {
            std::unique_ptr<CServerManagerDialog> manager = std::make_unique<CServerManagerDialog>(nullptr);
            bench::RunUntil([&] { return !manager->IsReadingList(); }, 600000);
            const SStep read = Measure([&] { manager->RefreshTree(); }, [] { return true; });
            Report("reference: read and shown on the window's thread", read, false, CountShown(*manager) == expected);
            const SStep compare = Measure(
                [&] {
                    std::vector<CRegisteredFtpServer> saved;
                    LoadRegisteredServers(saved);
                },
                [] { return true; });
            Report("reference: compared on the window's thread", compare, false);
        }

        // Now: the manager's own reading.
        std::unique_ptr<CServerManagerDialog> manager;
        const SStep made = Measure([&] { manager = std::make_unique<CServerManagerDialog>(nullptr); },
                                   [&] { return !manager->IsReadingList(); });
        good &= Report("now: manager made, list read and shown", made, true, CountShown(*manager) == expected);
        const auto returnToTheWindow = [&](const char* what) {
            const SStep step = Measure([&] { emit application.applicationStateChanged(Qt::ApplicationActive); },
                                       [&] { return !manager->IsReadingList(); });
            good &= Report(what, step, true, CountShown(*manager) == expected);
            return bench::StatusKb("VmRSS");
        };
        const long firstKb = returnToTheWindow("now: return to the window, list unchanged (1)");
        returnToTheWindow("now: return to the window, list unchanged (2)");
        const long lastKb = returnToTheWindow("now: return to the window, list unchanged (3)");
        if (lastKb - firstKb > 5 * 1024) {
            std::printf("    memory grew by %.0f MB over the returns with the list unchanged\n",
                        static_cast<double>(lastKb - firstKb) / 1024.0);
            good = false;
        }
        // Another run of the client changes one server: the tree is made anew.
        servers[static_cast<std::size_t>(count / 2)].Description = L"changed elsewhere";
        SaveServerList(GetServerListPath(), servers);
        returnToTheWindow("now: return to the window, a server changed elsewhere");
        returnToTheWindow("now: return to the window after that, list unchanged");
        manager.reset();
        fs::remove(list);
    }
    fs::remove_all(world);
    return good ? 0 : 1;
}
