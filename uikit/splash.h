// The splash screen of the client's start: picture 160 in the middle of the screen, above other
// windows and without a task-bar entry, while the main window builds itself.
//
// CSplashThread keeps the interface of a splash thread (its constructor starts the splash,
// CanClose allows it to end, its destructor ends it at once), but the splash itself lives on
// the GUI thread, because only that thread may own widgets. It therefore paints only while the
// GUI thread runs its event loop: the main window's creation lets events run between its steps.
//
// The splash stays at least 2000 ms and until CanClose has been called, whichever is later; then
// it closes and the application's main window (its visible top-level QMainWindow) is raised, and
// a modal question already open above it is raised again. A
// mouse press on the picture starts a drag that moves it. The user may also close it early in no
// way other than dragging it aside; the window manager may still close it.
//
// Threads: GUI thread only (construction, CanClose and destruction).
#pragma once

#include "platform/win_types.h"

#include <QElapsedTimer>
#include <QPoint>
#include <QPointer>
#include <QSplashScreen>

class CSplashWnd : public QSplashScreen {
    Q_OBJECT
public:
    // Shows the PNG resource with that id, centred, on top, with the wait cursor.
    explicit CSplashWnd(UINT imageId);
    // Raises the application's main window.
    ~CSplashWnd() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool m_Dragging = false;
    QPoint m_DragOffset;        // the press point relative to the window's top-left corner
};

class CSplashThread {
public:
    static constexpr UINT kImageId = 160;
    static constexpr int kMinimumShowMs = 2000;

    // Shows the splash at once.
    CSplashThread();
    // Removes the splash at once, whether or not closing was allowed.
    ~CSplashThread();
    CSplashThread(const CSplashThread&) = delete;
    CSplashThread& operator=(const CSplashThread&) = delete;

    // Allows the splash to close: at once when it has been shown for kMinimumShowMs, else when
    // that time is reached.
    void CanClose();

    // True while the splash window is shown.
    bool IsShown() const;

private:
    QPointer<CSplashWnd> m_Window;
    QElapsedTimer m_Shown;
};
