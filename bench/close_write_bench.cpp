// The close of a window holding a long transfer queue, run on demand: the same list (JOBS records in
// UILayout.xml, default 100,051: 51 folder downloads of 1,960 files each) is loaded by the main
// window, written once as the running window writes it after a change, and then written by the
// close, both ways in one run:
//
// - before: the close's write on the window's thread (SaveUiLayout, as the close called it);
// - after:  the close's write on the layout saver's worker, the window waiting with its event loop
//           running (CUiLayoutSaver::WriteAtClose, as the close calls it now).
//
// Each way runs in a process of its own (forked), with the same data folder and file; a 10 ms timer
// on the window's thread measures how late its event loop is (the longest gap between two ticks,
// less the period). For each way: the resident memory once the list is loaded (and its peak) and at
// rest (after 3 s of the window's refreshes), the save's duration and the window's longest lateness
// during it, the close's duration and the window's longest lateness during it. First, as the
// reference, a window without a list rests 3 s in a process of its own: the difference at rest is
// what the queue costs. The file is deleted before each way and written by the
// first step of each way (the list added through the window and saved), so no way reads another's.
//
//   corvane_bench_close_write [JOBS] [--keep FILE]
//
// (offscreen unless QT_QPA_PLATFORM says otherwise; --keep copies the list's file to FILE, for a
// look at a client program's memory with that list)
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/main_frame.h"
#include "app/ui_layout.h"
#include "base/data_folder.h"
#include "base/file_utils.h"
#include "bench/bench_event_loop.h"
#include "bench/bench_support.h"
#include "bench/bench_world.h"
#include "language/client_resources.h"
#include "platform/broken_pipe.h"
#include "platform/qt/gui_dispatcher.h"
#include "transfer/options.h"
#include "transfers/file_transfer_dialog.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFilesPerFolder = 1960;

// The process's resident memory now and at its peak, in MB (VmRSS, VmHWM).
std::pair<double, double> ResidentMb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    double now = 0, peak = 0;
    while (status >> key) {
        double kb = 0;
        if (key == "VmRSS:" && status >> kb) now = kb / 1024;
        else if (key == "VmHWM:" && status >> kb) peak = kb / 1024;
    }
    return {now, peak};
}

struct SResult {
    double loadedMb = 0, peakMb = 0, loadSeconds = 0, restMb = 0;
    double saveSeconds = 0, saveLateMs = 0;
    double closeSeconds = 0, closeLateMs = 0;
    bool saved = false, closed = false;
    std::size_t jobs = 0;
};

CRegisteredFtpServer BenchServer()
{
    CRegisteredFtpServer server;
    server.Name = L"bench";
    server.Address = L"127.0.0.1:2121";
    server.Type = L"Plain FTP";
    server.UserName = L"alice";
    server.Password = L"secret";
    return server;
}

WIN32_FIND_DATAW Entry(const std::wstring& path, std::uint64_t size, bool folder)
{
    WIN32_FIND_DATAW entry{};
    entry.cFileName = path;
    entry.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    SetFindDataSize(entry, size);
    return entry;
}

std::unique_ptr<CMainFrame> MakeFrame()
{
    auto frame = std::make_unique<CMainFrame>();
    frame->LoadFrame();
    frame->show();
    return frame;
}

// Step one of each way: the list added through the window (as the collision scan adds it) and
// saved by the close's old write, into a file of its own.
void WriteList(int jobs)
{
    std::unique_ptr<CMainFrame> frame = MakeFrame();
    CFileTransferDialog& transfers = *frame->UI.Transfers;
    const CRegisteredFtpServer server = BenchServer();
    std::shared_ptr<CFileTransfer> folder;
    for (int i = 0; i < jobs; ++i) {
        const bool isFolder = i % (kFilesPerFolder + 1) == 0;
        const std::wstring folderPath = L"/data/tree/folder-" + std::to_wstring(i / (kFilesPerFolder + 1));
        const std::wstring path = isFolder ? folderPath : folderPath + L"/file-" + std::to_wstring(i) + L".bin";
        std::shared_ptr<CFileTransfer> job =
            transfers.AddTransfers(isFolder ? nullptr : folder, server, Entry(path, 1000 + i, isFolder),
                                   plib::TString(L"/home/user/Downloads") + plib::TString(path), false, {}, false);
        if (isFolder) folder = job;
    }
    transfers.RefreshTransfers();
    SaveUiLayout(*frame, GetUiLayoutPath(), L"Root");
    std::fflush(nullptr);
    ::_exit(0);
}

// The window at rest: 3 s of its refreshes.
void Rest(CFileTransferDialog& transfers)
{
    const auto start = std::chrono::steady_clock::now();
    while (bench::Seconds(start) < 3) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        transfers.RefreshTransfers();
    }
}

// The reference: a window without a list, at rest.
SResult MeasureEmpty()
{
    SResult result;
    std::unique_ptr<CMainFrame> frame = MakeFrame();
    Rest(*frame->UI.Transfers);
    result.restMb = ResidentMb().first;
    frame.release();
    return result;
}

// Step two: the list loaded, saved once as the running window saves it, then written by the close
// (`before`: on the window's thread; else through the saver's worker).
SResult Measure(bool before)
{
    SResult result;
    const auto loadStart = std::chrono::steady_clock::now();
    std::unique_ptr<CMainFrame> frame = MakeFrame();
    CFileTransferDialog& transfers = *frame->UI.Transfers;
    while (!transfers.WaitForLoader(100)) transfers.RefreshTransfers();
    transfers.RefreshTransfers();
    result.loadSeconds = bench::Seconds(loadStart);
    result.jobs = transfers.GetTransfers().size();
    std::tie(result.loadedMb, result.peakMb) = ResidentMb();
    Rest(transfers);
    result.restMb = ResidentMb().first;
    CUiLayoutSaver* saver = frame->GetLayoutSaver();
    if (!saver) {
        frame.release();
        return result;
    }

    // A change of every job (Pause all), shown, and the saver's write of it.
    saver->Tick();  // its first look takes the list as loaded
    transfers.RunCommand(CFileTransferDialog::kPauseAll);
    transfers.RefreshTransfers();
    {
        bench::CLatenessMeter meter;
        const auto start = std::chrono::steady_clock::now();
        saver->Tick();
        result.saved = saver->Stop(-1);
        result.saveSeconds = bench::Seconds(start);
        result.saveLateMs = meter.Worst();
    }
    {
        bench::CLatenessMeter meter;
        const auto start = std::chrono::steady_clock::now();
        result.closed = before ? SaveUiLayout(*frame, GetUiLayoutPath(), L"Root") : saver->WriteAtClose(frame.get());
        result.closeSeconds = bench::Seconds(start);
        result.closeLateMs = meter.Worst();
    }
    // The window's own end of a list this long ends the process: the child reports first.
    frame.release();
    return result;
}

// Runs `way` in a child process and returns what it wrote to its pipe.
template <class Way>
bool InChild(Way way, SResult* result = nullptr)
{
    int pipes[2];
    if (::pipe(pipes) != 0) return false;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipes[0]);
        SResult measured = way();
        if (::write(pipes[1], &measured, sizeof measured) != static_cast<ssize_t>(sizeof measured)) ::_exit(1);
        std::fflush(nullptr);
        ::_exit(0);  // the window's teardown of a long list is not measured
    }
    ::close(pipes[1]);
    SResult measured;
    const bool read = ::read(pipes[0], &measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
    ::close(pipes[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (result && read) *result = measured;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    int jobs = 100051;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--keep" && i + 1 < argc) keep = argv[++i];
        else jobs = std::atoi(argv[i]);
    }
    // A world of its own: home, data folder, runtime folder.
    const fs::path world = bench::MakeClientWorld("close");
    std::ofstream(fs::path(plib::GetDataFolder().ToUtf8()) / "DefaultHandler.xml")
        << "<Root><DefaultHandler>0</DefaultHandler></Root>";

    static int qtArgc = 1;
    static char name[] = "corvane_bench_close_write";
    static char* qtArgv[] = {name, nullptr};
    QApplication application(qtArgc, qtArgv);
    application.setQuitOnLastWindowClosed(false);
    InstallQtInvokerWindows();
    RegisterClientResources();
    CMainFrame::Hooks() = {[] {}, [](bool) {}, [](const plib::TString&) {}, [] { return false; }, {}};
    // No transfer starts: the list only waits.
    TransferOptions none;
    none.SimultaneousTransferLimit = 0;
    SaveTransferOptions(none);

    const fs::path layout(GetUiLayoutPath().ToUtf8());
    std::printf("%d transfers in the list\n", jobs);
    int failed = 0;
    fs::remove(layout);
    SResult empty;
    if (!InChild([] { return MeasureEmpty(); }, &empty)) ++failed;
    std::printf("%-40s resident at rest %.1f MB\n", "reference (a window without a list)", empty.restMb);
    for (const bool before : {true, false}) {
        fs::remove(layout);
        if (!InChild([&] {
                WriteList(jobs);
                return SResult();
            })) {
            std::printf("the list could not be written\n");
            return 1;
        }
        std::error_code error;
        const double fileMb = static_cast<double>(fs::file_size(layout, error)) / 1e6;
        if (!keep.empty()) fs::copy_file(layout, keep, fs::copy_options::overwrite_existing, error);
        SResult r;
        const bool ran = InChild([&] { return Measure(before); }, &r);
        if (!ran || !r.saved || !r.closed || r.jobs != static_cast<std::size_t>(jobs))
            ++failed;
        std::printf("%-40s file %.1f MB, %zu jobs loaded in %.2f s, resident %.1f MB (peak %.1f MB)\n"
                    "    at rest:            %.1f MB, the queue %.1f MB (%.0f bytes a job)\n"
                    "    save while running: %.2f s, window late at most %.0f ms%s\n"
                    "    close's write:      %.2f s, window late at most %.0f ms%s\n",
                    before ? "before (close writes on the window's thread)" : "after (close writes on the saver's worker)",
                    fileMb, r.jobs, r.loadSeconds, r.loadedMb, r.peakMb, r.restMb, r.restMb - empty.restMb,
                    r.jobs ? (r.restMb - empty.restMb) * 1048576.0 / static_cast<double>(r.jobs) : 0.0, r.saveSeconds, r.saveLateMs,
                    r.saved ? "" : " (FAILED)", r.closeSeconds, r.closeLateMs, r.closed ? "" : " (FAILED)");
        std::fflush(stdout);
    }
    fs::remove_all(world);
    return failed == 0 ? 0 : 1;
}
