// The GUI thread's calls from any thread: a call posted to run there later (PostToGui), a call
// run there while the asking thread waits (CallOnGuiThread), and a wait that keeps the GUI
// thread's event loop running until the awaited work says it is done (CGuiThreadWait).
#pragma once

#include <QPointer>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

class QEventLoop;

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

// A wait for work done elsewhere (another thread, or a later call on the GUI thread). The waiting
// side calls Run with its condition; the work calls Wake whenever that condition may have turned
// true. On the GUI thread Run runs a QEventLoop that Wake ends (a QTimer ends it at the time-out),
// so the thread sleeps in its event loop and keeps serving events; on any other thread it sleeps on
// a condition variable. Share it (std::shared_ptr) with the work for as long as the work may wake it.
class CGuiThreadWait
{
public:
    // Any thread, any time, any number of times: a Run under way checks its condition again; a
    // Run that starts later checks it first anyway.
    void Wake();

    // Returns true as soon as `done()` holds: it is asked at the start, after every Wake and, with
    // `recheckMs` > 0, at least that often (for a condition that nothing wakes). Returns false when
    // `milliseconds` (< 0: no limit) pass first. `done` runs on the calling thread.
    bool Run(const std::function<bool()>& done, int milliseconds, int recheckMs = 0);

private:
    std::mutex m_Lock;
    std::condition_variable m_Woken;
    std::uint64_t m_Wakes = 0;
    std::vector<QEventLoop*> m_Loops;  // the loops of the Runs under way on the GUI thread
};
