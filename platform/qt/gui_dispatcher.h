// The GUI hand-off of the invokers over Qt: invoker windows that are QObjects living on the GUI
// thread and receive a posted event, the counterpart of the hidden window and its private
// message in the Windows design.
//
// Call InstallQtInvokerWindows() once, on the GUI thread, after the QApplication exists and
// before the first GUI invoker is made; from then on every invoker window is a QObject owned by
// the thread that creates it, and its call message is a posted QEvent delivered by that thread's
// event loop. Deleting the window discards the events still posted to it (Qt removes them).
#pragma once

#include "platform/invoker_window.h"

// Installs the Qt factory. Idempotent.
void InstallQtInvokerWindows();

// Removes it again (windows made afterwards use thread message queues).
void UninstallQtInvokerWindows();

// The QEvent type of the call message.
int GetInvokerCallEventType();
