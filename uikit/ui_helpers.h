// Small services that many windows use: balloon tips on edit controls, a widget's text, bitmap
// resources as icons, and the scroll-bar skinning that the style now does by itself.
//
// Threads: GUI thread only.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <QIcon>
#include <QImage>
#include <QWidget>

// A hint balloon below the control (an edit box) with an optional bold title, the text and the
// icon of a message-box icon value (MB_ICONERROR, MB_ICONWARNING, MB_ICONINFORMATION; any other
// value shows none), moved left or above the control where it would leave the screen; a bar that
// holds the control and is a tab behind another (or closed) comes to the front first
// (BringControlToFront); then the control gets the keyboard focus. Texts are plain text and wrap at
// 900 pixels; an empty text shows as one blank. The balloon goes when the control gets a key or
// loses the focus, on a mouse click, when another balloon is shown, or after 10 seconds. A
// balloon can always be shown here, so the message-box fallback of the flag never runs.
void ShowBalloonTip(const plib::TString& text, const plib::TString& title, QWidget* control, UINT icon,
                    bool allowFallback);
// ShowBalloonTip with no title and the information icon.
void ShowInfoBalloonTip(QWidget* control, const plib::TString& text, bool allowFallback);

// The text a widget shows (an edit's or combo box's text, a button's or label's caption, a text
// view's plain text, else its window title), at most 4095 characters; empty for null.
plib::TString GetWindowString(const QWidget* widget);

// A copy of the image in 32-bit ARGB whose exactly black pixels are fully transparent.
QImage MakeBlackTransparent(const QImage& image);
// The bitmap resource with that id, exact black transparent; a null image when the program has no
// such bitmap.
QImage LoadBitmapResource(UINT bitmapId);
// The bitmap resource with that id as an icon, exact black transparent; a null icon when the
// program has no such bitmap.
QIcon LoadBitmapAsIcon(UINT bitmapId);

// Returns the control itself: the style paints every scroll bar, so no frame is put around it.
// Callers anchor or resize what it returns.
QWidget* SkinWindowScrollBars(QWidget* control);
