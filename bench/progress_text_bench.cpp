// The progress window after a start that left thousands of entries out, run on demand: how late the
// window's event loop runs, and how much memory the process gains, while a worker names LINES entries
// with paths of LENGTH characters ("Skipped PATH (REASON)", one text each, as a download's start does
// where a walk ends at its bound) and then ends with the message that names what was not
// transferred.
//
// - reference (the way the window showed it before): the whole list, one line per entry, laid out
//   in a word-wrapped label as the window's label did (its text set, its size measured, shown);
// - now: the same worker texts and the end message (CNameListMessage) through a CProgressDialog,
//   to the end message on the screen (the goal);
// - for comparison, the whole list given to the dialog at once, as a caller that still named every
//   entry would: the dialog lays out only what the screen can show, but keeps the text and converts
//   it for its tool tip, which costs time and memory in proportion to the text's length.
//
// Each step gives its time, the window's worst lateness (a 10 ms timer on the window's thread, the
// longest gap between two ticks beyond the period) and the growth of the resident memory, with the
// goal of 100 ms met or MISSED. The exit code is 1 when the step with the goal misses it.
//
//   corvane_bench_progress_text [LINES [LENGTH]]     (default 21000 lines of 1000 characters)
//
// (offscreen unless QT_QPA_PLATFORM says otherwise)
#include <QApplication>
#include <QLabel>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/logger.h"
#include "bench/bench_event_loop.h"
#include "bench/bench_support.h"
#include "language/translation.h"
#include "platform/broken_pipe.h"
#include "platform/qt/gui_dispatcher.h"
#include "uikit/name_list_message.h"
#include "uikit/progress_dialog.h"
#include "uikit/qt_string.h"

namespace {

constexpr double kGoalMs = 100;

struct SStep {
    double seconds = 0, lateMs = 0, grownMb = 0;
};

// Runs `step`, then the event loop until `done` holds (or 10 minutes pass), measuring all three.
template <class Step, class Done>
SStep Measure(Step step, Done done)
{
    const long before = bench::StatusKb("VmRSS");
    bench::CLatenessMeter meter;
    const auto start = std::chrono::steady_clock::now();
    step();
    bench::RunUntil(done, 600000);
    return {bench::Seconds(start), meter.Worst(), static_cast<double>(bench::StatusKb("VmRSS") - before) / 1024.0};
}

bool Report(const char* what, const SStep& step, bool goal)
{
    const bool met = step.lateMs < kGoalMs;
    std::printf("    %-62s %7.2f s, window late at most %6.0f ms, memory %+7.1f MB%s\n", what, step.seconds, step.lateMs,
                step.grownMb, goal ? (met ? " (goal met)" : " (goal MISSED)") : "");
    std::fflush(stdout);
    return !goal || met;
}

// The path of the i-th entry left out: LENGTH characters of folders, then its own name.
std::wstring PathOf(int i, int length)
{
    std::wstring path = L"/loop";
    while (static_cast<int>(path.size()) < length - 12)
        path += i % 2 ? L"/a" : L"/b";
    return path + L"/n" + std::to_wstring(i) + L"/";
}

const wchar_t* const kWalkBound = L"a walk's bound: more folders than any real folder tree holds";
const std::wstring kReason = L" (" + std::wstring(kWalkBound) + L")";

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    const int lines = argc > 1 ? std::atoi(argv[1]) : 21000;
    const int length = argc > 2 ? std::atoi(argv[2]) : 1000;
    static int qtArgc = 1;
    static char name[] = "corvane_bench_progress_text";
    static char* qtArgv[] = {name, nullptr};
    QApplication application(qtArgc, qtArgv);
    application.setQuitOnLastWindowClosed(false);
    InstallQtInvokerWindows();
    // The names go to the log as the window's message counts them; no file is written here.
    GetApplicationLogger()->SetWriter(nullptr);

    std::printf("%d entries left out, paths of %d characters\n", lines, length);
    bool good = true;

    // The reference: the whole list in a word-wrapped label of the window's width.
    {
        QString whole = QStringLiteral("These items were not transferred:");
        for (int i = 0; i < lines; ++i)
            whole += QStringLiteral("\r\n") + ToQString(plib::TString(PathOf(i, length) + kReason));
        QLabel label;
        label.setWordWrap(true);
        label.resize(480, 80);
        label.show();
        const SStep step = Measure(
            [&] {
                label.setText(whole);
                const QFontMetrics metrics(label.font());
                label.resize(metrics.boundingRect(QRect(0, 0, label.width(), QWIDGETSIZE_MAX), Qt::TextWordWrap, whole).size());
            },
            [] { return true; });
        Report("reference: the whole list laid out in the window's label", step, false);
    }

    // Now: the worker's texts and its end message through the dialog.
    {
        auto dialog = std::make_shared<CProgressDialog>(nullptr);
        dialog->show();
        bench::RunUntil([&] { return dialog->IsWindowShown(); }, 10000);
        std::thread worker;
        const SStep step = Measure(
            [&] {
                worker = std::thread([&] {
                    CNameListMessage skipped(L"Not transferred: ");
                    for (int i = 0; i < lines; ++i) {
                        const plib::TString path = plib::TString(PathOf(i, length));
                        skipped.Add(path, kWalkBound);
                        dialog->SetText(TrFormat(L"Skipped %s", path + plib::TString(kReason)), false);
                    }
                    dialog->SetText(skipped.Text(Tr(L"These items were not transferred:")), true, skipped.ShownEnds());
                });
            },
            [&] { return !dialog->GetText().IsEmpty() && dialog->GetText().Find(L"These items") == 0; });
        worker.join();
        good &= Report("now: the worker's texts and its end message", step, true);

        // The whole list at once, on the window's thread.
        plib::TString whole = L"These items were not transferred:";
        for (int i = 0; i < lines; ++i)
            whole += L"\r\n" + plib::TString(PathOf(i, length) + kReason);
        const SStep once = Measure([&] { dialog->SetText(whole, true); }, [] { return true; });
        Report("for comparison: the whole list given to the window at once", once, false);
        dialog->PostClose();
        bench::RunUntil([&] { return dialog->HasEnded(); }, 10000);
    }
    return good ? 0 : 1;
}
