// Where the program's own top-level windows open: a dialog stays over the window it serves (the
// window manager knows it as its owner, WM_TRANSIENT_FOR on X11), opens centred over that window,
// a window placed at a control's position stays in the screen's work area with its whole frame,
// and a window that disables the windows below it stays in front of them.
//
// The window a dialog serves may not be shown yet when the dialog opens (a progress window that
// shows after a delay, a pane's hidden helper): its owner is then the nearest shown window above
// it, so the dialog never opens unowned at the screen's corner.
//
// Threads: GUI thread only.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>

class QWidget;

// The shown top-level window that a window made for `owner` serves: `owner`'s window when it is
// shown, else the first shown window among the parents of that window, else the application's
// active window, else the shown main window (a top-level QMainWindow); null when `owner` is null
// or no window is shown.
QWidget* FindShownOwnerWindow(QWidget* owner);

// The program's main window (a top-level QMainWindow) when it is shown (also minimized); null otherwise.
QWidget* FindShownMainWindow();

// For a top-level `window` about to be shown for `owner`: makes the shown owner window
// (FindShownOwnerWindow) its owner for the window manager (a plain window becomes a dialog
// window, the kind whose owner the window manager is told) and, when `centre` is set, moves it so
// that its frame is centred over the owner's frame, within the available area of the owner's
// screen. Returns the owner window; null (and nothing changed) when there is none.
QWidget* PlaceOverOwner(QWidget& window, QWidget* owner, bool centre = true);

// `rect` moved as little as needed to lie within the available area of the screen that holds
// `anchor` (the primary screen when none does); a rect larger than the area keeps its top-left
// corner at the area's.
QRect KeepOnScreen(const QRect& rect, const QPoint& anchor);

// The frame that the window manager draws around the top-level `window` (title bar and borders):
// its own once the platform knows it (on X11 once the window has been shown framed), else that of
// the shown main window (the same window manager frames both); none for a frameless window or when
// neither is known.
QMargins ExpectedFrameMargins(const QWidget& window);

// Moves the top-level `window` so that its frame's top-left corner is at `frameTopLeft`, or as near
// to it as keeps the whole frame (ExpectedFrameMargins) within the available area of the screen
// that holds `anchor` (KeepOnScreen).
void MoveOntoScreen(QWidget& window, const QPoint& frameTopLeft, const QPoint& anchor);

// Brings `control` into sight where one of its main window's bars holds it: a bar that is a tab
// behind another becomes the front tab, a bar the user closed shows again. Layouts are settled, so
// that the control's position on the screen is where it now shows.
void BringControlToFront(QWidget& control);

// For a top-level `window` that disables the window it serves (FindShownOwnerWindow's owner, and
// with it that window's floating bars): while `window` is shown and those windows stay disabled, a
// click on one of them or its activation brings `window` back in front of them and activates it, so
// that the window manager's raise of the clicked window never hides the window the user has to
// answer. Lasts as long as `window`.
void KeepInFrontOfDisabledWindows(QWidget& window);
