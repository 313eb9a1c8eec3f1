// The grid window at file-pane size: 100,000 rows of 5 text cells filled through the cell
// accessor, sorted by the first column, then 10,000 cells changed and shown. Prints each time
// against its target and the number of repaints the changes cost (one is the goal).
//
//   build/bin/corvane_bench_grid [rows, default 100000]
//
// Runs on the offscreen Qt platform unless QT_QPA_PLATFORM says otherwise.
#include "uikit/grid_window.h"
#include "platform/broken_pipe.h"

#include <QApplication>
#include <QEvent>
#include <QObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

class CPaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Report(const char* what, double seconds, double target)
{
    const bool met = seconds <= target;
    std::printf("%-34s %8.3f s   target %.3f s   %s\n", what, seconds, target, met ? "met" : "MISSED");
    return met;
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    constexpr int kColumns = 5;
    constexpr int kChanged = 10000;

    CExtGridWnd2 grid;
    const wchar_t* headers[kColumns] = {L"Name", L"Size", L"Type", L"Date modified", L"Attributes"};
    for (const wchar_t* header : headers) grid.AddColumn(header, 100);
    grid.resize(800, 600);
    grid.show();
    QApplication::processEvents();

    std::mt19937 random(7);
    bool allMet = true;

    auto start = std::chrono::steady_clock::now();
    grid.RowAdd(rows);
    for (int row = 0; row < rows; ++row) {
        const unsigned key = random();
        for (int column = 0; column < kColumns; ++column) {
            wchar_t text[48];
            std::swprintf(text, 48, column == 0 ? L"file-%08x.txt" : L"r%d c%d", column == 0 ? key : row, column);
            grid.GridCellGetOrCreate<CExtGridCellString>(column, row)->SetText(text);
        }
    }
    QApplication::processEvents();
    allMet &= Report("fill (rows x 5 cells, shown)", Since(start), 1.5);

    start = std::chrono::steady_clock::now();
    grid.SortByColumn(0, true);
    QApplication::processEvents();
    allMet &= Report("sort by the first column", Since(start), 1.0);

    CPaintCounter counter;
    grid.viewport()->installEventFilter(&counter);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChanged && i < rows; ++i) {
        wchar_t text[32];
        std::swprintf(text, 32, L"%d%%", i % 100);
        grid.GridCellGet(1, i)->SetText(text);
    }
    QApplication::processEvents();
    allMet &= Report("10,000 changed cells shown", Since(start), 0.1);
    std::printf("%-34s %8d\n", "repaints for those changes", counter.paints);

    return allMet ? 0 : 1;
}
