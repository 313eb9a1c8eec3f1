// CSharedWidthResize: a change of the main window's width is shared between its central widget
// (the local pane) and one bar docked beside it (the connection bar in front), in the ratio of
// their widths before the change. Without it the central widget takes the whole change and a
// connection pane keeps its first width however large the window grows.
//
// The object watches the resize events of the window and of its central widget: a resize while
// the window keeps its width (a separator moved, a bar opened or closed) sets the share; a change
// of the window's width gives the bar its share of the new width right after the window's layout
// has run. Bars that float, are hidden, or are docked at the top or bottom are left alone.
//
// Threads: GUI thread only. Ownership: the window (Qt parent).
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QDockWidget;
class QMainWindow;

class CSharedWidthResize : public QObject {
    Q_OBJECT
public:
    // `bar` names the bar that shares the window's width now (null: none); it is asked at every
    // resize.
    CSharedWidthResize(QMainWindow* window, std::function<QDockWidget*()> bar);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The bar that shares the width now, when it is docked left or right and shown; else null.
    QDockWidget* SharingBar() const;
    void MeasureShare();
    void ApplyShare();

    QMainWindow* const m_Window;
    const std::function<QDockWidget*()> m_Bar;
    // The bar's share of its own and the central widget's width (0: no bar shares).
    double m_Share = 0.0;
    // The window's width when the share was last applied.
    int m_WindowWidth = 0;
    bool m_ApplyPending = false;
    bool m_MeasurePending = false;
};
