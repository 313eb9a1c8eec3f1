// The file pane with a large SFTP folder, run on demand. Starts a throw-away OpenSSH sshd on
// 127.0.0.1, fills a folder of its test account with empty files and lists it in a connection pane
// (offscreen), round by round:
//
// - the longest stall of the GUI thread while the folder is listed and shown: a watchdog timer
//   ticks every 5 ms and the longest gap between two ticks, less the 5 ms, is the stall;
// - the time from the request to the last row shown;
// - the final sort of the rows by size (descending) and back by name.
//
//   corvane_bench_file_pane [ENTRIES] [--rounds N]
//       ENTRIES   default 20000
//       rounds    default 3; medians are printed with the spread of the rounds
//
// Needs root (sshd and its test account) and /run/sshd (tools/setup.sh).
#include "uikit/grid_window.h"
#include "bench/bench_support.h"
#include "panes/file_browser_dialog.h"
#include "platform/broken_pipe.h"
#include "platform/qt/gui_dispatcher.h"
#include "support/peers.h"
#include "support/server_records.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::wstring W(const std::string& text)
{
    return plib::TString::FromUtf8(text).ToStdWString();
}

// Runs the event loop until `done` holds or `ms` pass; false on the time-out.
template <class Predicate>
bool RunUntil(Predicate done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct SRound {
    double stallMs = 0;
    double listSeconds = 0;
    double sortBySizeMs = 0;
    double sortByNameMs = 0;
};

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int entries = 20000;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else
            entries = std::atoi(argv[i]);
    }
    QApplication application(argc, argv);
    InstallQtInvokerWindows();

    testsupport::CSshdServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "sshd: %s\n", server.Error().c_str());
        return 1;
    }
    const fs::path big = server.HomeDir() / "big";
    fs::create_directories(big);
    for (int i = 0; i < entries; ++i)
        std::ofstream(big / ("f" + std::to_string(i)));
    testsupport::CTempDir dir("corvane-bench-pane");
    const std::string knownHosts = (dir.Path() / "known_hosts").string();
    testsupport::WriteKnownHosts(server, knownHosts);
    SetFileBrowserClientFactory([knownHosts](const CRegisteredFtpServer& record) -> std::shared_ptr<Ftp::IClient> {
        return testsupport::CreateClientWithKnownHosts(record, knownHosts);
    });
    CRegisteredFtpServer record = testsupport::SshdRecord(server);
    record.Timeout = 10;
    const std::wstring folder = W(big.string() + "/");

    std::vector<SRound> results;
    for (int round = 0; round < rounds; ++round) {
        FileBrowserPtr pane = CreateFileBrowser(nullptr, record);
        pane->resize(1000, 700);
        pane->show();
        if (!RunUntil([&] { return pane->m_ListingDone.IsSet() && pane->m_CurrentPath == L"/"; }, 20000)) {
            std::fprintf(stderr, "the pane did not connect\n");
            return 1;
        }
        SRound result;
        QElapsedTimer sinceTick;
        QTimer watchdog;
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            result.stallMs = std::max(result.stallMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - 5);
            sinceTick.restart();
        });
        watchdog.setTimerType(Qt::PreciseTimer);
        watchdog.start(5);
        sinceTick.start();
        const auto start = std::chrono::steady_clock::now();
        pane->ChangeDirectory(true, plib::TString(), folder);
        const bool listed = RunUntil(
            [&] {
                return pane->m_ListingDone.IsSet() && pane->m_CurrentPath.ToStdWString() == folder &&
                       pane->UI.FileList->RowCountGet() == entries;
            },
            120000);
        result.listSeconds = bench::Seconds(start);
        watchdog.stop();
        if (!listed) {
            std::fprintf(stderr, "the listing did not end\n");
            return 1;
        }
        QElapsedTimer sortTimer;
        sortTimer.start();
        pane->UI.FileList->SortByColumn(pane->ColumnOf(L"Size"), false);
        result.sortBySizeMs = static_cast<double>(sortTimer.nsecsElapsed()) / 1e6;
        sortTimer.restart();
        pane->UI.FileList->SortByColumn(pane->ColumnOf(L"Name"), true);
        result.sortByNameMs = static_cast<double>(sortTimer.nsecsElapsed()) / 1e6;
        std::printf("round %d: longest GUI stall %.1f ms, listed and shown in %.2f s, sort by size %.1f ms, by name %.1f ms\n",
                    round + 1, result.stallMs, result.listSeconds, result.sortBySizeMs, result.sortByNameMs);
        results.push_back(result);
        pane.reset();
        RunUntil([] { return false; }, 200);
    }
    auto summary = [&](const char* what, double SRound::*field, const char* unit) {
        std::vector<double> values;
        for (const SRound& r : results)
            values.push_back(r.*field);
        std::printf("%-28s median %8.2f %s (%.2f .. %.2f)\n", what, bench::Median(values), unit,
                    *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
    };
    std::printf("%d entries, %d rounds\n", entries, rounds);
    summary("longest GUI stall", &SRound::stallMs, "ms");
    summary("listed and shown", &SRound::listSeconds, "s");
    summary("sort by size", &SRound::sortBySizeMs, "ms");
    summary("sort by name", &SRound::sortByNameMs, "ms");
    return 0;
}
