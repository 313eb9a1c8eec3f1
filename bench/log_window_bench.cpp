// The log window under a burst: the selected connection logs 20,000 lines from its own thread as
// fast as it can while a watchdog timer on the GUI thread measures the longest time the event loop
// was held (the longest GUI stall) until every line is shown. Prints the stall against its target,
// the time until the last line was shown and the view's paragraph count.
//
//   build/bin/corvane_bench_log_window [lines, default 20000]
//
// Runs on the offscreen Qt platform unless QT_QPA_PLATFORM says otherwise. The logs go to a
// throw-away data folder.
#include "../tests/servers/logging_client.h"
#include "base/data_folder.h"
#include "base/file_utils.h"
#include "platform/broken_pipe.h"
#include "platform/qt/gui_dispatcher.h"
#include "servers/log_dialog.h"
#include "transfer/ftp_client_interface.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using logtest::CLoggingClient;

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char folderTemplate[] = "/tmp/corvane-log-bench-XXXXXX";
    const char* folder = mkdtemp(folderTemplate);
    if (!folder) return 2;
    setenv("XDG_CONFIG_HOME", folder, 1);
    plib::GetDataFolderProgramName() = plib::TString(L"CorvaneClient");
    plib::CreateDirectoryRecursive(plib::ComposeDataFolder(), 0700);

    QApplication app(argc, argv);
    InstallQtInvokerWindows();
    const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
    constexpr double kTargetStall = 0.100;   // seconds the event loop may be held at most

    int result = 0;
    {
        CLogDialog window;
        window.resize(1000, 600);
        window.show();
        auto client = std::make_shared<CLoggingClient>();
        CLogDialog::Item item = window.WatchClient(window.m_Browsers, L"bench", client);
        window.GetTree()->setCurrentItem(item);
        QApplication::processEvents();

        // The watchdog: the longest gap between two of its ticks.
        QElapsedTimer sinceTick;
        double longest = 0;
        QTimer watchdog;
        watchdog.setInterval(1);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            longest = std::max(longest, sinceTick.nsecsElapsed() / 1e9);
            sinceTick.restart();
        });

        const std::string last = " : Client> STOR line " + std::to_string(lines - 1);
        const auto start = std::chrono::steady_clock::now();
        sinceTick.start();
        watchdog.start();
        std::thread burst([&] {
            for (int i = 0; i < lines; ++i)
                client->GetLogger()->Write(3, plib::TString::FromUtf8("Client> STOR line " + std::to_string(i)));
        });
        bool done = false;
        while (!done) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            const QTextBlock lastBlock = window.GetTextView()->document()->lastBlock().previous();
            done = lastBlock.isValid() && lastBlock.text().endsWith(QString::fromStdString(last));
        }
        const double shownAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        longest = std::max(longest, sinceTick.nsecsElapsed() / 1e9);   // the gap up to the last line
        burst.join();
        watchdog.stop();

        const bool met = longest <= kTargetStall;
        std::printf("%-38s %8.3f s   target %.3f s   %s\n", "longest GUI stall", longest, kTargetStall,
                    met ? "met" : "MISSED");
        std::printf("%-38s %8.3f s   (%d lines, %.0f lines/s)\n", "all lines shown after", shownAfter, lines,
                    lines / shownAfter);
        std::printf("%-38s %8d\n", "view paragraphs", window.GetTextView()->document()->blockCount());
        result = met ? 0 : 1;
    }
    plib::DeleteDirectoryRecursive(plib::TString(folder));
    return result;
}
