// Questions to the user from any thread: a call that must run on the GUI thread (it shows a
// dialog) is run there, and the asking thread waits for it to finish.
#pragma once

#include <functional>

// Runs `call` on the GUI thread (the thread of the QApplication) and returns when it has run:
//   - on the GUI thread itself, `call` runs at once (a modal dialog then runs its own event loop);
//   - on any other thread, `call` is posted to the GUI thread's event loop and the caller blocks
//     until it has run there, however long that takes (the user answers).
// Returns false, without running `call`, when the process has no QApplication (a program without
// widgets), or when the application goes away before the posted call ran. The GUI thread must
// never wait for a thread that may be inside this call.
bool CallOnGuiThread(const std::function<void()>& call);
