// CProfuisMainFrame: the frame base of the main window and of the options window, a QMainWindow
// with docking bars (CExtControlBar2, control_bars.h).
//
// A frame deletes itself when it is closed (Qt::WA_DeleteOnClose), as the framework's frames
// delete themselves when their window is destroyed. Bars are docked, tabbed and floated by
// QMainWindow; a bar's close button asks the frame first (OnControlBarClosed).
//
// Threads: GUI thread only. Ownership: the frame owns its bars through Qt's parent ownership.
#pragma once

#include <QMainWindow>

class CExtControlBar2;

class CProfuisMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CProfuisMainFrame(QWidget* parent = nullptr);
    // Hands back the dialogs that other owners keep alive (CProfUISDlg::SetKeptByOwner) first.
    ~CProfuisMainFrame() override;

    // Asked by a bar of this frame when the user closes it: true when the frame has dealt with
    // the closing itself (the bar stays as it is), false to let the bar hide. The base answers
    // false.
    virtual bool OnControlBarClosed(CExtControlBar2* bar);

    // Takes a bar out of the frame for good: out of its tab group (the group's first remaining
    // tab becomes the current one), out of the frame's docking layout and saved state, then
    // deletes it once control returns to the event loop (it may be the bar whose close is being
    // handled). The bar is hidden and has no parent at return. Without a frame: an assertion
    // line at level 5 and nothing else.
    static void RemovePanel(CExtControlBar2* bar, CProfuisMainFrame* FrameThis);
};
