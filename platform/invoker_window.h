// The hidden "window" of a GUI invoker: a receiver that belongs to the thread that created it
// and runs a callback on that thread each time a call message posted to it is delivered.
//
// This header links no UI kit. The GUI layer installs a factory (platform/qt/gui_dispatcher.h
// installs one that delivers through the Qt event loop); without one, windows are served by the
// creating thread's own message queue, which that thread empties with PumpThreadMessages - the
// way a thread without a UI kit (a test, a tool) still gets its messages.
//
// Contract of every window:
//   - PostCallMessage may be called from any thread; it never runs the callback itself, not even
//     on the owning thread: the callback runs when the owning thread next dispatches messages.
//   - The window is destroyed on its owning thread; messages still pending for it are discarded
//     and its callback never runs after destruction has begun.
#pragma once

#include "platform/win_types.h"

#include <functional>
#include <memory>

class IInvokerWindow {
public:
    virtual ~IInvokerWindow() = default;
    virtual void PostCallMessage() = 0;
};

using InvokerWindowFactory = std::unique_ptr<IInvokerWindow> (*)(std::function<void()> onCallMessage);

// Installs the factory of the GUI layer (nullptr: back to thread message queues); returns the
// previous one.
InvokerWindowFactory SetInvokerWindowFactory(InvokerWindowFactory factory);

// A window owned by the calling thread.
std::unique_ptr<IInvokerWindow> CreateInvokerWindow(std::function<void()> onCallMessage);

// Delivers the call messages queued for the calling thread's own windows (those made without a
// factory). Waits up to `milliseconds` for the first one; then handles every message pending.
// Returns the number of messages handled.
int PumpThreadMessages(DWORD milliseconds = 0);
