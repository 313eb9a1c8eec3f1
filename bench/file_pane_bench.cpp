// The file pane with a large folder, run on demand. Starts a throw-away server on 127.0.0.1 (OpenSSH
// sshd for SFTP, ProFTPD for FTP), fills a folder with files (sparse, the size of each its place in
// name order: f000000 is 0 bytes, f000001 1 byte...) and lists it in a connection pane (offscreen),
// round by round, and lists it with lftp, the reference, in the same rounds:
//
// - the longest stall of the GUI thread while the folder is listed and shown: a watchdog timer
//   ticks every 5 ms and the longest gap between two ticks, less the 5 ms, is the stall;
// - the time from the request to the last row shown, or to the listing's final error (an FTP server
//   that starts its status reply after the reply time-out: the listing must end, asked for once
//   more at most, with the reason);
// - what a click on a column header costs on a real folder: the rows, shown by name, sorted by size
//   descending (every row changes place: the order reverses), then back by name (reversed again);
// - the whole process's memory: its peak (VmHWM) after each round and what stays resident once the
//   pane is gone (each pane is freed as the program's event loop frees it; the heap is set up as
//   the client program sets it up, LimitHeapArenas).
// Each goal is printed with "met" or "MISSED"; the exit code is 1 when one is missed.
//
//   corvane_bench_file_pane [ENTRIES] [--rounds N] [--ftp] [--timeout SECONDS]
//       ENTRIES   default 20000
//       rounds    default 3; medians are printed with the spread of the rounds
//       ftp       ProFTPD instead of sshd
//       timeout   the server record's reply time-out, default 10 (the default of a new record)
//
// Needs root (the servers and their test accounts), /run/sshd and lftp (tools/setup.sh --test).
#include "uikit/grid_window.h"
#include "bench/bench_support.h"
#include "bench/bench_event_loop.h"
#include "panes/file_browser_dialog.h"
#include "platform/broken_pipe.h"
#include "platform/heap_arenas.h"
#include "platform/qt/gui_dispatcher.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "transfer/options.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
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

struct SRound {
    double stallMs = 0;
    double listSeconds = 0;
    double sortBySizeMs = 0;
    double sortByNameMs = 0;
    double lftpSeconds = 0;
    bool listedWhole = false;
    Ftp::ErrorCode result;
    long peakKb = 0;        // VmHWM after the round
    long residentKb = 0;    // VmRSS once the round's pane is gone
};

// lftp lists `folder` (its names, one a line); the seconds of its whole run, or -1 when it failed or
// listed fewer than `entries` names.
double RunLftp(const std::string& url, const std::string& user, const std::string& password, const std::string& folder,
               int entries)
{
    const std::string commands =
        "set cmd:fail-exit yes; set net:max-retries 1; set ftp:passive-mode yes; set ftp:ssl-allow no; "
        "set sftp:connect-program 'ssh -a -x -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null'; "
        "cls -1 '" + folder + "'; quit";
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    const int code = testsupport::RunProgram({"lftp", "-u", user + "," + password, "-e", commands, url}, &output);
    const double seconds = bench::Seconds(start);
    const long lines = std::count(output.begin(), output.end(), '\n');
    if (code != 0 || lines < entries) {
        std::fprintf(stderr, "lftp: exit %d, %ld names: %s\n", code, lines,
                     output.substr(output.size() > 400 ? output.size() - 400 : 0).c_str());
        return -1;
    }
    return seconds;
}

const char* Verdict(bool met)
{
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    // The heap as the client program sets it up (its main does the same first).
    LimitHeapArenas();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Settings (the grid's layout and sort order among them) in a folder of the run's own.
    testsupport::CTempDir settings("corvane-bench-pane-settings");
    ::setenv("XDG_CONFIG_HOME", settings.Path().c_str(), 1);
    int entries = 20000;
    int rounds = 3;
    bool ftp = false;
    int timeoutSeconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
            timeoutSeconds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--ftp") == 0)
            ftp = true;
        else
            entries = std::atoi(argv[i]);
    }
    QApplication application(argc, argv);
    InstallQtInvokerWindows();

    testsupport::CSshdServer sshd;
    testsupport::CProftpdServer proftpd;
    CRegisteredFtpServer record;
    fs::path big;
    std::string lftpUrl, lftpUser, lftpPassword, lftpFolder;
    testsupport::CTempDir dir("corvane-bench-pane");
    if (ftp) {
        if (!proftpd.Start()) {
            std::fprintf(stderr, "proftpd: %s\n", proftpd.Error().c_str());
            return 1;
        }
        big = proftpd.PutFolder("big");
        record = testsupport::PassiveProftpdRecord(proftpd);
        lftpUrl = "ftp://127.0.0.1:" + std::to_string(proftpd.FtpPort());
        lftpUser = testsupport::CProftpdServer::Alice().name;
        lftpPassword = testsupport::CProftpdServer::Alice().password;
        lftpFolder = "/big";
    } else {
        if (!sshd.Start()) {
            std::fprintf(stderr, "sshd: %s\n", sshd.Error().c_str());
            return 1;
        }
        big = sshd.HomeDir() / "big";
        fs::create_directories(big);
        const std::string knownHosts = (dir.Path() / "known_hosts").string();
        testsupport::WriteKnownHosts(sshd, knownHosts);
        SetFileBrowserClientFactory([knownHosts](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
            return testsupport::CreateClientWithKnownHosts(server, knownHosts);
        });
        record = testsupport::SshdRecord(sshd);
        lftpUrl = "sftp://127.0.0.1:" + std::to_string(sshd.Port());
        lftpUser = sshd.User().name;
        lftpPassword = sshd.User().password;
        lftpFolder = big.string();
    }
    // Names whose text order is their number's, and sizes in the same order: sorting by size
    // descending turns the name order round.
    std::vector<std::wstring> names;
    names.reserve(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06d", i);
        std::ofstream(big / name);
        fs::resize_file(big / name, static_cast<std::uintmax_t>(i));
        names.push_back(W(name));
    }
    record.Timeout = timeoutSeconds;
    const std::wstring folder = ftp ? std::wstring(L"/big/") : W(big.string() + "/");
    const int budget = ReadGeneralSettings().ReconnectRetryCount;
    // Every run may wait out the reply time-out and a reconnection: the listing has to end by then.
    const int endWithinMs = std::max(budget, 1) * (timeoutSeconds + 15) * 1000 + 60000;
    // The name of the row at `row`; empty for a row without an entry.
    auto rowName = [](CFileBrowserDialog& pane, int row) {
        const WIN32_FIND_DATAW* entry = pane.GetRowEntry(row);
        return entry ? entry->cFileName : std::wstring();
    };
    // Whether the rows show the names in the given order.
    auto inOrder = [&](CFileBrowserDialog& pane, bool ascending) {
        for (int row = 0; row < entries; ++row)
            if (rowName(pane, row) != names[static_cast<std::size_t>(ascending ? row : entries - 1 - row)])
                return false;
        return true;
    };

    std::vector<SRound> results;
    for (int round = 0; round < rounds; ++round) {
        SRound result;
        result.lftpSeconds = RunLftp(lftpUrl, lftpUser, lftpPassword, lftpFolder, entries);
        FileBrowserPtr pane = CreateFileBrowser(nullptr, record);
        pane->resize(1000, 700);
        pane->show();
        if (!bench::RunUntil([&] { return pane->m_ListingDone.IsSet() && pane->m_CurrentPath == L"/"; }, 20000)) {
            std::fprintf(stderr, "the pane did not connect\n");
            return 1;
        }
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
        const bool ended = bench::RunUntil(
            [&] {
                const bool done = pane->m_ListingDone.IsSet() && pane->m_LastListResult.code != Ftp::kInProgress;
                if (!done)
                    return false;
                if (!Ftp::IsErrorCodeSuccess(pane->m_LastListResult))
                    return true;   // the final error
                return pane->m_CurrentPath.ToStdWString() == folder && pane->UI.FileList->RowCountGet() == entries;
            },
            endWithinMs);
        result.listSeconds = bench::Seconds(start);
        // The gap up to the end of the last report (no tick comes after it).
        result.stallMs = std::max(result.stallMs, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - 5);
        watchdog.stop();
        result.result = pane->m_LastListResult;
        result.listedWhole = ended && Ftp::IsErrorCodeSuccess(result.result);
        if (!ended) {
            std::fprintf(stderr, "the listing did not end within %d s\n", endWithinMs / 1000);
            return 1;
        }
        if (result.listedWhole) {
            if (!inOrder(*pane, true)) {
                std::fprintf(stderr, "the listing is not shown by name\n");
                return 1;
            }
            QElapsedTimer sortTimer;
            sortTimer.start();
            pane->UI.FileList->SortByColumn(pane->ColumnOf(L"Size"), false);
            result.sortBySizeMs = static_cast<double>(sortTimer.nsecsElapsed()) / 1e6;
            const bool reversed = inOrder(*pane, false);
            sortTimer.restart();
            pane->UI.FileList->SortByColumn(pane->ColumnOf(L"Name"), true);
            result.sortByNameMs = static_cast<double>(sortTimer.nsecsElapsed()) / 1e6;
            if (!reversed || !inOrder(*pane, true)) {
                std::fprintf(stderr, "a sort left rows out of order\n");
                return 1;
            }
        }
        result.peakKb = bench::StatusKb("VmHWM");
        // The pane goes as the program lets it go: its last owner releases it and the event loop
        // deletes it (QCoreApplication::processEvents alone never runs a deferred delete).
        pane.reset();
        bench::RunUntil([] { return false; }, 200);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bench::RunUntil([] { return false; }, 1500);   // the released client's clean-up thread
        result.residentKb = bench::StatusKb("VmRSS");
        if (result.listedWhole)
            std::printf("round %d: longest GUI stall %.1f ms, listed and shown in %.2f s (lftp %.2f s), header click "
                        "reversing %d rows: by size %.1f ms, back by name %.1f ms, peak %ld MB, resident after the pane %ld MB\n",
                        round + 1, result.stallMs, result.listSeconds, result.lftpSeconds, entries, result.sortBySizeMs,
                        result.sortByNameMs, result.peakKb / 1024, result.residentKb / 1024);
        else
            std::printf("round %d: longest GUI stall %.1f ms, the listing ended after %.2f s with code %d \"%s\" (lftp %.2f s), "
                        "peak %ld MB, resident after the pane %ld MB\n",
                        round + 1, result.stallMs, result.listSeconds, result.result.code,
                        result.result.GetText(true).ToUtf8().c_str(), result.lftpSeconds, result.peakKb / 1024,
                        result.residentKb / 1024);
        std::fflush(stdout);
        results.push_back(result);
    }
    auto summary = [&](const char* what, double SRound::*field, const char* unit) {
        std::vector<double> values;
        for (const SRound& r : results)
            values.push_back(r.*field);
        std::printf("%-28s median %8.2f %s (%.2f .. %.2f)\n", what, bench::Median(values), unit,
                    *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
        return bench::Median(values);
    };
    std::printf("%d entries over %s, reply time-out %d s, reconnection budget %d, %d rounds\n", entries,
                ftp ? "FTP (ProFTPD)" : "SFTP (OpenSSH)", timeoutSeconds, budget, rounds);
    summary("longest GUI stall", &SRound::stallMs, "ms");
    const double listed = summary("listed and shown (or ended)", &SRound::listSeconds, "s");
    const double lftp = summary("lftp", &SRound::lftpSeconds, "s");
    // Each sort turns the whole order round, as a header click on a real folder does.
    summary("click Size: all rows reverse", &SRound::sortBySizeMs, "ms");
    summary("click Name: all rows reverse", &SRound::sortByNameMs, "ms");
    bool allMet = true;
    auto goal = [&](const char* what, bool met, const std::string& detail) {
        std::printf("goal: %-44s %-40s %s\n", what, detail.c_str(), Verdict(met));
        allMet = allMet && met;
    };
    char text[160];
    std::snprintf(text, sizeof text, "worst %.1f ms, target < 100 ms",
                  std::max_element(results.begin(), results.end(), [](auto& a, auto& b) { return a.stallMs < b.stallMs; })->stallMs);
    goal("longest GUI stall", std::all_of(results.begin(), results.end(), [](const SRound& r) { return r.stallMs < 100; }), text);
    const bool allWhole = std::all_of(results.begin(), results.end(), [](const SRound& r) { return r.listedWhole; });
    if (allWhole) {
        std::snprintf(text, sizeof text, "%.2f s, lftp %.2f s", listed, lftp);
        goal("listed as fast as lftp (within 25 %)", lftp > 0 && listed <= lftp * 1.25, text);
    } else {
        // A listing that does not come within the reply time-out must end with its reason.
        const bool explained = std::all_of(results.begin(), results.end(), [](const SRound& r) {
            return r.listedWhole || r.result.GetText(true).Find(L"reply time-out") >= 0;
        });
        std::snprintf(text, sizeof text, "%.2f s, with the reason", listed);
        goal("the listing ends (shown or a final error)", explained, text);
    }
    const long peakMb = results.back().peakKb / 1024;
    std::snprintf(text, sizeof text, "%ld MB, target < 200 MB at 100,000 entries", peakMb);
    goal("whole-process peak memory", entries > 100000 || peakMb < 200, text);
    if (results.size() > 1) {
        const long first = results.front().peakKb, last = results.back().peakKb;
        std::snprintf(text, sizeof text, "round 1 %ld MB, round %zu %ld MB", first / 1024, results.size(), last / 1024);
        goal("peak flat across rounds (within 10 %)", last <= first + first / 10, text);
    }
    return allMet ? 0 : 1;
}
