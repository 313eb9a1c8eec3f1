// The bars and small containers of the main window and the options window.
//
//   CExtControlBar2        the docking bar that holds one panel (server manager, transfers, quick
//                          connect, log window, one per connection, the options tree). A
//                          QDockWidget named "Bar<id>" (the name its saved state goes by); its
//                          panel goes in with setWidget. Its close button asks the owner frame's
//                          OnControlBarClosed and hides the bar only when that answers false. In
//                          a tab group only the current tab shows its title bar, so a close
//                          concerns the bar of the current tab. Qt has no counterpart of the
//                          kit's auto-hide areas and caption menu button; the bar has neither.
//   CExtUnclosableMenuBar  the frame's menu bar (QMainWindow::menuBar), with no caption buttons.
//   CChildView2            a borderless container that keeps its one child widget filling it.
//   CExtSplitterWnd2       the log window's splitter: Create puts a horizontal QSplitter over the
//                          log window's area; the caller adds the two panes (tree, then text).
//
// Threads: GUI thread only. Ownership: Qt's parent ownership (the frame owns its bars).
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <QDockWidget>
#include <QMenuBar>
#include <QPointer>
#include <QSplitter>
#include <QWidget>

class CProfuisMainFrame;

class CExtControlBar2 : public QDockWidget {
    Q_OBJECT
public:
    // A bar of `owner` (also its parent), with the caption and the control id; docking is
    // allowed on every side. The default arguments are those of the framework's dynamic
    // creation: no caption, no owner, id 0xE805.
    explicit CExtControlBar2(const plib::TString& caption = plib::TString(), CProfuisMainFrame* owner = nullptr,
                             UINT id = 0xE805);

    CProfuisMainFrame* GetOwnerFrame() const { return m_Owner; }
    UINT GetBarId() const { return m_Id; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPointer<CProfuisMainFrame> m_Owner;
    UINT m_Id;
};

class CExtUnclosableMenuBar : public QMenuBar {
    Q_OBJECT
public:
    // With a frame: becomes that frame's menu bar (the frame owns it).
    explicit CExtUnclosableMenuBar(QMainWindow* frame = nullptr);
};

class CChildView2 : public QWidget {
    Q_OBJECT
public:
    explicit CChildView2(QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    // Shows the first child widget and makes it fill the view.
    void FillWithChild();
};

class CExtSplitterWnd2 : public QSplitter {
    Q_OBJECT
public:
    CExtSplitterWnd2();

    // Makes the splitter a child of the log window covering its whole area, shown. False (and an
    // assertion line at level 5) without a log window.
    bool Create(QWidget* logWindow);
};
