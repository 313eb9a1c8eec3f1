// The GUI thread's calls from any thread: a call posted to run there later (PostToGui), and a call
// run there while the asking thread waits (CallOnGuiThread).
#pragma once

#include <QPointer>

#include <functional>
#include <utility>

// True on the thread of the application object (the GUI thread); false without an application.
bool IsGuiThread();

// Runs `call` on the GUI thread later, from the event loop: always queued, also when called on the
// GUI thread itself. Any thread. Nothing runs when there is no application (or it goes before the
// call's turn).
void PostToGui(std::function<void()> call);

// The same for a call on one object: `call(*target)` runs later on the GUI thread when `target`
// still lives then, and is skipped when it has gone. `call` is copied; any thread.
template <class T, class Call>
void PostToGui(QPointer<T> target, Call call)
{
    PostToGui(std::function<void()>([target = std::move(target), call = std::move(call)]() mutable {
        if (T* object = target.data())
            call(*object);
    }));
}

// Runs `call` on the GUI thread (the thread of the QApplication) and returns when it has run:
//   - on the GUI thread itself, `call` runs at once (a modal dialog then runs its own event loop);
//   - on any other thread, `call` is posted to the GUI thread's event loop and the caller blocks
//     until it has run there, however long that takes (the user answers).
// Returns false, without running `call`, when the process has no QApplication (a program without
// widgets), or when the application goes away before the posted call ran. The GUI thread must
// never wait for a thread that may be inside this call.
bool CallOnGuiThread(const std::function<void()>& call);
