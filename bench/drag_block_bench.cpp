// The upload-info block of a large selection (what Copy, Cut and a drag of a file pane hand on),
// run on demand:
//
// - building the block for ENTRIES entries (10,000 and 100,000 by default), against the way it was
//   built before in the same run: a reserve of exactly one more record before each record, so that
//   every record copied the whole block. The earlier way is cut off at the time limit (its time is
//   then "more than" the limit, with how many records it had built by then);
// - where the user meets it: a connection pane (offscreen; its client answers the listing from
//   memory, so that only the pane's own work counts) showing the entries, all rows selected:
//   Copy (Ctrl+C) and the start of a drag to the file manager (the copy hook's library taken as
//   present: the placeholder folder and its record file are written; the drag ends at once);
//   the user's press on the selection and the move that starts the drag, as the grid gets them,
//   and the drag's first answer over its own rows (Qt's enter and a move there): together what a
//   press keeps the window waiting, against the 100 ms it may take.
//
// Each round makes its block anew and the pane's next drag deletes the previous placeholder.
// Medians of the rounds are printed.
//
//   corvane_bench_drag_block [ENTRIES...] [--rounds N] [--limit SECONDS]
//       ENTRIES   default 10000 100000
//       rounds    default 3
//       limit     the earlier way's time limit per build, default 120
#include "bench/bench_support.h"
#include "bench/bench_event_loop.h"
#include "panes/drop_to_explorer.h"
#include "panes/file_browser_dialog.h"
#include "panes/file_pane_drag.h"
#include "panes/upload_info.h"
#include "platform/broken_pipe.h"
#include "platform/heap_arenas.h"
#include "platform/qt/gui_dispatcher.h"
#include "support/stub_client.h"
#include "support/temp_dir.h"
#include "transfer/clients/client_ex.h"
#include "uikit/grid_window.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QDrag>
#include <QDragEnterEvent>
#include <QItemSelectionModel>
#include <QMouseEvent>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Answers the listing of every folder with the same entries, at once.
class CListingClient : public testsupport::CStubClient {
public:
    explicit CListingClient(std::vector<WIN32_FIND_DATAW> entries) : m_Entries(std::move(entries)) {}
    ~CListingClient() override { Stop(60000); }

    Ftp::ErrorCode Connect(const plib::CInetAddress& address, const plib::TString& user,
                           const plib::TString& password) override
    {
        return Report(Ftp::ErrorCode(), [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) {
            h.OnConnect(r, address, user, password);
        });
    }
    Ftp::ErrorCode ListFiles(const plib::TString& path, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        entries = m_Entries;
        return Report(Ftp::ErrorCode(),
                      [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnListFiles(r, path, entries); });
    }

private:
    const std::vector<WIN32_FIND_DATAW> m_Entries;
};

std::vector<WIN32_FIND_DATAW> MakeEntries(int count, const std::wstring& folder)
{
    std::vector<WIN32_FIND_DATAW> entries(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        wchar_t name[32];
        std::swprintf(name, 32, L"file-%07d.bin", i);
        entries[static_cast<std::size_t>(i)].cFileName = folder + name;
        entries[static_cast<std::size_t>(i)].dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        entries[static_cast<std::size_t>(i)].nFileSizeLow = static_cast<DWORD>(i);
    }
    return entries;
}

// The block as it was built before: one exact reserve per record. False when the limit ran out;
// `built` then holds how many records were in.
bool BuildTheEarlierWay(const std::vector<WIN32_FIND_DATAW>& entries, std::vector<char>& block, double limitSeconds,
                        std::size_t& built)
{
    const auto start = std::chrono::steady_clock::now();
    AppendUploadInfoIdentifier(1, block);
    for (built = 0; built < entries.size(); ++built) {
        if (built % 256 == 0 && bench::Seconds(start) > limitSeconds)
            return false;
        block.reserve(block.size() + kUploadInfoRecordSize);
        AppendUploadInfoRecord(entries[built], block);
    }
    return true;
}

// How long a press on the selection may keep the window from answering.
constexpr double kPressBudget = 100;

double Milliseconds(std::chrono::steady_clock::time_point start)
{
    return bench::Seconds(start) * 1000;
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    LimitHeapArenas();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testsupport::CTempDir home("corvane-bench-drag");
    ::setenv("XDG_CONFIG_HOME", (home.Path() / "config").c_str(), 1);
    ::setenv("TMPDIR", home.Path().c_str(), 1);
    std::vector<int> counts;
    int rounds = 3;
    double limit = 120;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc)
            limit = std::atof(argv[++i]);
        else
            counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty())
        counts = {10000, 100000};
    QApplication application(argc, argv);
    InstallQtInvokerWindows();
    SetCopyHookInstalledForTests(true);
    // The drag ends as soon as it has started.
    SetDragRunner([](QDrag&, Qt::DropActions) { return Qt::IgnoreAction; });

    bool good = true;
    for (const int count : counts) {
        std::printf("%d entries (block %.1f MB)\n", count, (count * 592.0 + 42) / 1e6);
        const std::vector<WIN32_FIND_DATAW> entries = MakeEntries(count, L"/pub/");

        std::vector<double> now, earlier;
        bool earlierEnded = true;
        std::size_t earlierBuilt = 0;
        for (int round = 0; round < rounds; ++round) {
            std::vector<char> block;
            auto start = std::chrono::steady_clock::now();
            MakeUploadInfoBlock(1, entries, block);
            now.push_back(Milliseconds(start));
            std::vector<char> reference;
            start = std::chrono::steady_clock::now();
            earlierEnded = BuildTheEarlierWay(entries, reference, limit, earlierBuilt) && earlierEnded;
            earlier.push_back(Milliseconds(start));
            if (earlierEnded && reference != block) {
                std::fprintf(stderr, "the two ways built different blocks\n");
                good = false;
            }
            // Cut off once, it would be cut off again: one round of it is enough.
            if (!earlierEnded)
                break;
        }
        std::printf("  block, now:              %10.1f ms\n", bench::Median(now));
        if (earlierEnded)
            std::printf("  block, the earlier way:  %10.1f ms\n", bench::Median(earlier));
        else
            std::printf("  block, the earlier way:  more than %.0f s (%zu of %d records built by then)\n", limit,
                        earlierBuilt, count);

        // The pane: the entries' bare names, listed from memory.
        const std::vector<WIN32_FIND_DATAW> listed = MakeEntries(count, L"");
        SetFileBrowserClientFactory([listed](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
            return Ftp::CClientEx::CreateClientEx(server, std::make_shared<CListingClient>(listed));
        });
        CRegisteredFtpServer record;
        record.Name = L"bench";
        record.Address = L"bench.invalid";
        record.Type = L"Plain FTP";
        record.DefaultRemotePath = L"/pub/";
        FileBrowserPtr pane = CreateFileBrowser(nullptr, record);
        pane->DownloadCallback = [](const std::shared_ptr<CFileTransfer>&, const WIN32_FIND_DATAW&,
                                    const plib::TString&, bool, bool) { return std::shared_ptr<CFileTransfer>(); };
        pane->resize(1000, 700);
        pane->show();
        if (!bench::RunUntil([&] { return pane->m_ListingDone.IsSet() && pane->UI.FileList->RowCountGet() == count; },
                      600000)) {
            std::fprintf(stderr, "the pane did not show the %d entries\n", count);
            return 1;
        }
        pane->UI.FileList->SelectRowRange(0, count - 1);
        std::vector<double> copy, drag;
        for (int round = 0; round < rounds; ++round) {
            auto start = std::chrono::steady_clock::now();
            pane->OnCopy();
            copy.push_back(Milliseconds(start));
            start = std::chrono::steady_clock::now();
            pane->OnBeginDrag();
            drag.push_back(Milliseconds(start));
            if (pane->m_PlaceholderFolders.size() != 1) {
                std::fprintf(stderr, "the drag made no placeholder\n");
                good = false;
            }
            QCoreApplication::processEvents();
        }
        // The user's press on the selected rows and the move that starts the drag, as the grid
        // gets them: how long each keeps the window from answering.
        QAbstractItemView* view = pane->UI.FileList->GetView();
        const QPoint at = view->visualRect(view->model()->index(0, pane->ColumnOf(L"Name"))).center();
        const QPoint away = at + QPoint(4 * QApplication::startDragDistance(), 0);
        std::vector<double> press, pressAndMove;
        for (int round = 0; round < rounds; ++round) {
            if (view->selectionModel()->selectedRows().size() != count) {
                std::fprintf(stderr, "the rows are not all selected\n");
                good = false;
            }
            const std::size_t madeBefore = pane->m_PlaceholderFolders.empty() ? 0 : 1;
            QMouseEvent down(QEvent::MouseButtonPress, at, view->viewport()->mapToGlobal(at), Qt::LeftButton,
                             Qt::LeftButton, Qt::NoModifier);
            QMouseEvent move(QEvent::MouseMove, away, view->viewport()->mapToGlobal(away), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QMouseEvent up(QEvent::MouseButtonRelease, away, view->viewport()->mapToGlobal(away), Qt::LeftButton,
                           Qt::NoButton, Qt::NoModifier);
            const std::string placeholderBefore =
                madeBefore ? pane->m_PlaceholderFolders[0].ToUtf8() : std::string();
            auto start = std::chrono::steady_clock::now();
            QApplication::sendEvent(view->viewport(), &down);
            press.push_back(Milliseconds(start));
            QApplication::sendEvent(view->viewport(), &move);
            pressAndMove.push_back(Milliseconds(start));
            if (pane->m_PlaceholderFolders.size() != 1 || pane->m_PlaceholderFolders[0].ToUtf8() == placeholderBefore) {
                std::fprintf(stderr, "the press and move started no drag\n");
                good = false;
            }
            // The drag takes the release; here the view gets it (and takes it for a click).
            QApplication::sendEvent(view->viewport(), &up);
            QCoreApplication::processEvents();
            pane->UI.FileList->SelectRowRange(0, count - 1);
        }
        // The drag starts over its own rows: the pane is asked at once whether it takes the drop
        // there (Qt's enter and a move of the pointer), as at every move while it stays there.
        std::vector<double> overOwnRows;
        const DragRunner previous = SetDragRunner([&](QDrag& drag, Qt::DropActions allowed) {
            const auto start = std::chrono::steady_clock::now();
            QDragEnterEvent enter(away, allowed, drag.mimeData(), Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(view->viewport(), &enter);
            QDragMoveEvent move(away + QPoint(0, 1), allowed, drag.mimeData(), Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(view->viewport(), &move);
            overOwnRows.push_back(Milliseconds(start));
            QDragLeaveEvent leave;
            QApplication::sendEvent(view->viewport(), &leave);
            return Qt::IgnoreAction;
        });
        for (int round = 0; round < rounds; ++round) {
            pane->OnBeginDrag();
            QCoreApplication::processEvents();
        }
        SetDragRunner(previous);
        std::printf("  pane, Copy:              %10.1f ms\n", bench::Median(copy));
        std::printf("  pane, drag start:        %10.1f ms\n", bench::Median(drag));
        std::printf("  pane, press:             %10.1f ms\n", bench::Median(press));
        std::printf("  pane, press and move:    %10.1f ms\n", bench::Median(pressAndMove));
        std::printf("  pane, drag over its rows:%10.1f ms\n", bench::Median(overOwnRows));
        // What the user waits for: from the press on the selection until the pane has answered the
        // drag over its own rows (the window does nothing else meanwhile).
        const double waited = bench::Median(pressAndMove) + bench::Median(overOwnRows);
        std::printf("  pane, press to answer:   %10.1f ms (%s the %.0f ms the window may take)\n", waited,
                    waited <= kPressBudget ? "within" : "OVER", kPressBudget);
        pane.reset();
        bench::RunUntil([] { return false; }, 200);
    }
    SetFileBrowserClientFactory({});
    return good ? 0 : 1;
}
