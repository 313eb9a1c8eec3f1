// The data source of every drag that a file pane starts, and the drag itself.
//
// COleDataSourceEx is the drag's QMimeData: formats are offered in the order they were cached, and
// data that a drop target sets on it (any format) is kept and handed out again. For a connection
// pane's drag to the file manager it also offers the placeholder folder by XdndDirectSave (X11):
// the drag names the placeholder in the XdndDirectSave0 property of its source window; when the
// drop arrives (after the drag's loop has ended: Qt returns from the drag once XdndDrop is sent)
// the target reads that name, writes the URI of the file it wants there and asks for
// "XdndDirectSave0"; the answer is "S" once the copy hook took the placeholder into that folder,
// else "E". A target may ask while the pointer still moves over it, before it wrote a URI: that is
// no answer ("E", and the name stays). The name stays until a target has written its URI and
// asked, or the drag's data goes (Qt keeps a dropped drag until the target's XdndFinished, and
// deletes a cancelled one), or another drag names its own.
//
// Only the program that took a drag's drop acts on that drag's name: its window is recorded at the
// drop (the drop-aware window under the pointer, as Qt found it), and a request is answered (by the
// client, not by Qt, which picks a drag by the request's time) about the drop that waits for the X
// client that asks, and only about that drop's own placeholder (a request made in this process on a
// drag's data is about that drag). Any other request is refused and logged: a program that gets to
// a drop given up on while the next drag runs finds that drag's name, writes its own address over
// it and asks; it is refused, and the name of the drag shown is written back, so that the program
// the next drag goes to reads its name.
//
// All drags of the process name their placeholder in one property of one window, and a target
// reads it only when it gets to the drop (a busy file manager seconds later). So a drag dropped on
// another program keeps the property until that program has written its address and asked, or has
// finished with the drop (the drag's data goes): a drag started meanwhile offers no placeholder,
// so a file manager refuses it (its cursor says so) and no target reads a name that is not its
// drop's. The dropped drag's placeholder stays until its hand-over (or the pane's close).
// That wait ends too when the target is gone (its window, or its process on this machine) or has
// not asked within kDirectSaveAnswerBoundMs: the drop was not delivered. The name goes, the
// placeholder is deleted (a late request is refused), the log and a message tell the user once,
// and the next drag offers its own placeholder again.
//
// GUI thread.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <QByteArray>
#include <QMimeData>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

class QDrag;
class QWidget;

class COleDataSourceEx : public QMimeData {
    Q_OBJECT
public:
    // Removes the placeholder's name from the source window when it is still this drag's.
    ~COleDataSourceEx() override;

    // Adds (or replaces) the data of a format; a new format goes after those cached before.
    void CacheData(const QString& format, const QByteArray& data);

    // Offers `placeholder` (a folder) by XdndDirectSave from now on.
    void OfferDirectSave(const plib::TString& placeholder);
    const plib::TString& GetDirectSavePlaceholder() const { return m_Placeholder; }
    // Puts the placeholder's name into the XdndDirectSave0 property of the drag's source window (the
    // XdndSelection owner, so only once the drag runs); it replaces any earlier drag's name.
    // Nothing without a placeholder or an X11 connection.
    void ShowDirectSaveName();
    // Called when the drag has been dropped on another program (the drag's run returned with an
    // effect and Qt keeps the drag for its target): the name and the placeholder wait for that
    // target's answer (IsDirectSaveDropAwaited).
    void AwaitTarget();
    // Ends the wait of AwaitTarget without an answer (`gone`: the target's window or process is
    // gone; otherwise it has not asked in time): see the top of this file.
    void GiveUpTarget(bool gone);
    // Whether the target that the drop went to is gone: its window no longer exists, or the process
    // that showed it (on this machine) has ended. False while neither is known.
    bool IsTargetGone() const;
    // Whether the drop went to the X client that made `window` (the window of a request).
    bool WasDroppedOnClientOf(std::uint32_t window) const;
    // The answer to the request of the target that took this drag's drop (see the top of this file).
    QByteArray AnswerTarget();
    // When the wait began (steady clock, milliseconds).
    std::int64_t AwaitedSince() const { return m_AwaitedSince; }

    QStringList formats() const override;
    bool hasFormat(const QString& format) const override;

protected:
    QVariant retrieveData(const QString& format, QMetaType type) const override;

private:
    plib::TString m_Placeholder;
    // The window that ShowDirectSaveName named the placeholder on: the target writes its URI there.
    std::uint32_t m_NameWindow = 0;
    // The drop's target: its window (and the window its XdndProxy names, if any), and the process
    // that shows it where that process runs on this machine (0: not known).
    std::uint32_t m_TargetWindow = 0;
    std::uint32_t m_TargetProxy = 0;
    int m_TargetPid = 0;
    std::int64_t m_AwaitedSince = 0;
    // The wait ended without an answer: a request that comes after all is refused.
    bool m_GaveUp = false;
};

// How long a drop waits for its target's request before the client gives up on it (milliseconds).
inline constexpr int kDirectSaveAnswerBoundMs = 120000;

// The MIME type and X property of XdndDirectSave.
extern const char* const kDirectSaveType;   // "XdndDirectSave0"

// Runs a drag and returns its effect: QDrag::exec unless replaced (tests look at the drag's data
// in place of running it). Returns the previous runner; an empty one restores QDrag::exec. The drag
// is deleted once the runner has returned, unless the runner kept it (KeepDragForItsTarget).
using DragRunner = std::function<Qt::DropAction(QDrag& drag, Qt::DropActions allowed)>;
DragRunner SetDragRunner(DragRunner runner);
// For a runner that plays a target which asks for the drag's data once the drop has arrived, after
// the drag call has returned (a file manager answering XdndDirectSave): the drag then stays, as Qt
// keeps a dropped drag until the target's XdndFinished, and the runner's target deletes it
// (deleteLater) when it has finished.
void KeepDragForItsTarget(QDrag& drag);

// Caches the block under `format` (with its count) in `data` and runs the drag from `source` with
// Copy, Move and Link allowed; the drag takes `data` over, and Qt deletes the drag (and `data`) when
// it has ended. Returns the effect chosen.
Qt::DropAction StartDataSourceDrag(QWidget* source, const std::vector<char>& block, COleDataSourceEx* data, UINT format);

// Whether a drag dropped on another program waits for that program's answer about its placeholder
// (see the top of this file): a drag started meanwhile offers none.
bool IsDirectSaveDropAwaited();

// Whether a drag started by StartDataSourceDrag is running: its loop takes every click and key.
bool IsPaneDragRunning();
// Runs `call` now when no such drag runs; otherwise posts it to the GUI thread's event loop once
// the last running drag has ended (in the order given).
void RunAfterPaneDrag(std::function<void()> call);

// ---- XdndDirectSave (X11) -------------------------------------------------------------------------

// The copy hook's decision for one folder operation, as libCorvaneCopyHook.so's
// CorvaneCopyCallback answers it (6 go on, 7 skip; `errorText` filled when the user must be told).
using CopyHookCall = std::function<unsigned(unsigned operation, const char* source, const char* destination,
                                            char* errorText, std::size_t errorTextSize)>;
// Replaces the library call (tests); empty: the library in the program's folder, loaded once.
CopyHookCall SetCopyHookCall(CopyHookCall call);

// The window whose XdndDirectSave0 property the drag uses: the owner of the XdndSelection unless
// replaced (tests). 0: none.
using DirectSaveWindowFinder = std::function<std::uint32_t()>;
DirectSaveWindowFinder SetDirectSaveWindowFinder(DirectSaveWindowFinder finder);

// The answer to a request for "XdndDirectSave0" from the target that took the drop of the drag whose
// placeholder is `placeholder`: reads the address the target wrote into the property of `window`
// (up to a NUL), a file: URI whose host is empty, "localhost" or this machine's name. Its path names
// the file to make in the folder dropped on: the placeholder's name, or another name (the target
// chose it); a path that is an existing folder of another name is the folder dropped on itself (a
// target that found no name writes the folder's own URI). That folder must exist; the copy hook is
// then asked about a copy of the placeholder to the folder + "/" + the placeholder's name, as the
// shell would copy it: "S" when it answered 7 without error text (the client takes the drop), else
// "E" (also for an address that names the placeholder when it is gone or another drag's placeholder,
// and when the client refused the drop). Empty, and nothing asked, while the property holds no
// address (nothing, or a placeholder's name as the source wrote it): such a request is no answer to
// the drop.
QByteArray AnswerDirectSave(std::uint32_t window, const plib::TString& placeholder);

// Sets (the placeholder's name with its terminating NUL, as text/plain) or removes the
// XdndDirectSave0 property of `window`. False without an X11 connection.
bool SetDirectSaveProperty(std::uint32_t window, const plib::TString* placeholderName);
// The text of that property up to its first NUL (the placeholder's name while the drag runs, the
// URI once a target wrote it); empty when there is none or without an X11 connection.
QByteArray GetDirectSaveProperty(std::uint32_t window);
