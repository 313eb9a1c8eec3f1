// Drags that start in a file pane: the entries go to other panes as the upload-info block, to the
// file manager as a uri-list (the local pane) or as a placeholder folder offered by XdndDirectSave
// (a connection pane, when the copy hook's library is present); and the hand-over after the
// placeholder was dropped, which downloads the entries into the drop folder.
#include "panes/file_pane_drag.h"

#include "uikit/gui_thread_call.h"
#include "uikit/grid_window.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "copyhook/copy_hook.h"
#include "panes/drag_data.h"
#include "panes/drop_to_explorer.h"
#include "panes/file_browser_dialog.h"
#include "panes/pane_clipboard.h"
#include "language/translation.h"
#include "uikit/task_dialog_builder.h"

#include <QAbstractNativeEventFilter>
#include <QDrag>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <xcb/xcb.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

const char* const kDirectSaveType = "XdndDirectSave0";

// ---- Data source ----------------------------------------------------------------------------------

void COleDataSourceEx::CacheData(const QString& format, const QByteArray& data)
{
    setData(format, data);
}

void COleDataSourceEx::OfferDirectSave(const plib::TString& placeholder)
{
    m_Placeholder = placeholder;
}

QStringList COleDataSourceEx::formats() const
{
    QStringList list = QMimeData::formats();
    if (!m_Placeholder.IsEmpty() && !list.contains(QLatin1String(kDirectSaveType)))
        list << QString::fromLatin1(kDirectSaveType);
    return list;
}

bool COleDataSourceEx::hasFormat(const QString& format) const
{
    return formats().contains(format);
}

// ---- X11 ------------------------------------------------------------------------------------------

namespace {

xcb_connection_t* X11Connection()
{
    auto* application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return application ? application->connection() : nullptr;
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
                              nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

DirectSaveWindowFinder& WindowFinder()
{
    static DirectSaveWindowFinder finder;
    return finder;
}

std::uint32_t FindDirectSaveWindow()
{
    if (WindowFinder())
        return WindowFinder()();
    xcb_connection_t* connection = X11Connection();
    if (!connection)
        return 0;
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, Atom(connection, "XdndSelection")), nullptr);
    const std::uint32_t owner = reply ? reply->owner : 0;
    std::free(reply);
    return owner;
}


CopyHookCall& HookCall()
{
    static CopyHookCall call;
    return call;
}

// CorvaneCopyCallback of the library in the program's folder, loaded once; null when it cannot be.
CorvaneCopyCallbackFunction LoadCopyHook()
{
    static std::once_flag once;
    static CorvaneCopyCallbackFunction function = nullptr;
    std::call_once(once, [] {
        void* library = ::dlopen(GetCopyHookLibraryPath().ToUtf8().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            GetApplicationLogger()->Write(4, L"The copy hook could not be loaded: " +
                                                 plib::TString::FromUtf8(::dlerror() ? ::dlerror() : ""));
            return;
        }
        function = reinterpret_cast<CorvaneCopyCallbackFunction>(::dlsym(library, "CorvaneCopyCallback"));
    });
    return function;
}

unsigned CallCopyHook(unsigned operation, const plib::TString& source, const plib::TString& destination,
                      plib::TString& errorText)
{
    char error[1024] = {};
    unsigned answer = COPYHOOK_IDYES;
    if (HookCall()) {
        answer = HookCall()(operation, source.ToUtf8().c_str(), destination.ToUtf8().c_str(), error, sizeof error);
    } else if (CorvaneCopyCallbackFunction function = LoadCopyHook()) {
        answer = function(operation, source.ToUtf8().c_str(), destination.ToUtf8().c_str(), error, sizeof error);
    } else {
        std::strncpy(error, "The copy hook is not available", sizeof error - 1);
    }
    errorText = plib::TString::FromUtf8(error);
    return answer;
}

DragRunner& Runner()
{
    static DragRunner runner;
    return runner;
}

// The drag whose placeholder's name the source window shows now, and that window. Every drag of
// the process names its placeholder on the same window (the XdndSelection owner).
struct CShownDirectSaveName {
    COleDataSourceEx* Drag = nullptr;
    std::uint32_t Window = 0;
};

CShownDirectSaveName& ShownName()
{
    static CShownDirectSaveName shown;
    return shown;
}

// The drags dropped on another program whose answer about their placeholder has not come yet.
std::vector<const COleDataSourceEx*>& AwaitedDrags()
{
    static std::vector<const COleDataSourceEx*> drags;
    return drags;
}

// The drags whose wait for their target was given up, while Qt keeps them for that target.
std::vector<const COleDataSourceEx*>& GivenUpDrags()
{
    static std::vector<const COleDataSourceEx*> drags;
    return drags;
}

// Ends the wait of `drag`; false when it was not waiting.
bool StopAwaiting(const COleDataSourceEx* drag)
{
    std::vector<const COleDataSourceEx*>& drags = AwaitedDrags();
    const auto it = std::find(drags.begin(), drags.end(), drag);
    if (it == drags.end())
        return false;
    drags.erase(it);
    return true;
}

// Takes the name of `drag` off its window; nothing when another drag's name is shown there now.
void RemoveDirectSaveName(const COleDataSourceEx* drag)
{
    if (ShownName().Drag != drag)
        return;
    SetDirectSaveProperty(ShownName().Window, nullptr);
    ShownName() = {};
}

} // namespace

// ---- The drop's target --------------------------------------------------------------------------

namespace {

// The window of the last drop target that answered a drag of ours that it takes the drop
// (XdndStatus with its accept bit): at the release, the target the drop went to.
std::uint32_t& LastAcceptingTarget()
{
    static std::uint32_t window = 0;
    return window;
}

// Answers a target's request for "XdndDirectSave0" (see the top of file_pane_drag.h).
void AnswerTargetRequest(const xcb_selection_request_event_t& request);

// Watches the answers that other programs' drop targets send to our drags (Qt handles them as
// ever: the filter only looks), and answers their requests for "XdndDirectSave0" itself.
class CDropTargetAnswers : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
            const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
            if (request->selection != m_Selection || request->target != m_DirectSave)
                return false;
            AnswerTargetRequest(*request);
            return true;
        }
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        auto* client = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (client->format == 32 && client->type == m_Status && m_Status != XCB_ATOM_NONE)
            LastAcceptingTarget() = (client->data.data32[1] & 1) ? client->data.data32[0] : 0;
        return false;
    }
    xcb_atom_t m_Status = XCB_ATOM_NONE;
    xcb_atom_t m_Selection = XCB_ATOM_NONE;
    xcb_atom_t m_DirectSave = XCB_ATOM_NONE;
};

void WatchDropTargetAnswers()
{
    static bool installed = false;
    xcb_connection_t* connection = X11Connection();
    if (installed || !connection || !qApp)
        return;
    installed = true;
    auto* filter = new CDropTargetAnswers;
    filter->m_Status = Atom(connection, "XdndStatus");
    filter->m_Selection = Atom(connection, "XdndSelection");
    filter->m_DirectSave = Atom(connection, kDirectSaveType);
    qApp->installNativeEventFilter(filter);
}

// The X client that made `window`: the windows of one connection share the bits above the
// server's resource mask. 0 for no window.
std::uint32_t ClientOfWindow(xcb_connection_t* connection, std::uint32_t window)
{
    return window ? window & ~xcb_get_setup(connection)->resource_id_mask : 0;
}

// Whether `window` carries the property `name`.
bool HasWindowProperty(xcb_connection_t* connection, std::uint32_t window, const char* name)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, Atom(connection, name), XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
        nullptr);
    const bool has = reply && reply->type != XCB_ATOM_NONE;
    std::free(reply);
    return has;
}

// The window that a drop where the pointer is now goes to, as Qt finds it while the pointer moves:
// from the top-level window under the pointer down through the windows under it, the first that
// takes drops (XdndAware). 0 when there is none.
std::uint32_t DropAwareWindowUnderPointer(xcb_connection_t* connection)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    if (!pointer)
        return 0;
    xcb_window_t from = pointer->root;
    xcb_window_t window = pointer->child;
    std::int16_t x = pointer->root_x;
    std::int16_t y = pointer->root_y;
    std::free(pointer);
    for (int depth = 0; window && depth < 16; ++depth) {
        xcb_translate_coordinates_reply_t* inside = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, from, window, x, y), nullptr);
        if (!inside)
            return 0;
        const xcb_window_t child = inside->child;
        x = inside->dst_x;
        y = inside->dst_y;
        std::free(inside);
        if (HasWindowProperty(connection, window, "XdndAware"))
            return window;
        from = window;
        window = child;
    }
    return 0;
}

// The window that `window` hands its drops to (its XdndProxy); 0 when none.
std::uint32_t DropProxyOf(xcb_connection_t* connection, std::uint32_t window)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, Atom(connection, "XdndProxy"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    std::uint32_t proxy = 0;
    if (reply && reply->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(reply) == 4)
        std::memcpy(&proxy, xcb_get_property_value(reply), sizeof proxy);
    std::free(reply);
    return proxy;
}

// The property `name` of `window` as bytes (any type); empty when there is none.
QByteArray WindowProperty(xcb_connection_t* connection, std::uint32_t window, const char* name)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, Atom(connection, name), XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
        nullptr);
    QByteArray bytes;
    if (reply)
        bytes = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply) * (reply->format / 8));
    std::free(reply);
    return bytes;
}

// The process that shows `window`, where it runs on this machine (its _NET_WM_PID and
// WM_CLIENT_MACHINE); 0 when either is not known.
int ProcessOfWindow(std::uint32_t window)
{
    xcb_connection_t* connection = X11Connection();
    if (!connection || !window)
        return 0;
    const QByteArray pid = WindowProperty(connection, window, "_NET_WM_PID");
    QByteArray machine = WindowProperty(connection, window, "WM_CLIENT_MACHINE");
    if (const qsizetype end = machine.indexOf('\0'); end >= 0)
        machine.truncate(end);
    char host[HOST_NAME_MAX + 1] = {};
    if (pid.size() != 4 || machine.isEmpty() || ::gethostname(host, sizeof host - 1) != 0 || machine != QByteArray(host))
        return 0;
    std::uint32_t value = 0;
    std::memcpy(&value, pid.constData(), sizeof value);
    return value <= INT_MAX ? static_cast<int>(value) : 0;
}

// Whether process `pid` has ended (also one that has ended and waits for its parent).
bool HasProcessEnded(int pid)
{
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

std::int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Tells the user once that a drop was not delivered, after any drag that runs (its loop takes
// every click and key).
void TellDropNotDelivered(bool gone)
{
    RunAfterPaneDrag([gone] {
        PostToGui([gone] {
            CTaskDialogBuilder builder;
            builder.AppendText(builder->m_Config.pszMainInstruction, Tr(L"The drop was not delivered"));
            builder.AppendText(builder->m_Config.pszContent,
                               gone ? Tr(L"The file manager that took the drop closed before it asked for the "
                                         L"entries: nothing was downloaded. Drag them again.")
                                    : Tr(L"The file manager that took the drop did not ask for the entries within "
                                         L"two minutes: nothing was downloaded. Drag them again."));
            builder.SetMessageBoxButtons(MB_OK);
            builder->m_Config.pszMainIcon = TD_WARNING_ICON;
            builder.Show();
        });
    });
}

// Looks at every drop that waits for its target, once a second while any waits.
void WatchAwaitedTargets();

} // namespace

COleDataSourceEx::~COleDataSourceEx()
{
    // The target finished with the drop without asking (or Qt gave up on it): the placeholder
    // goes at the pane's next drag again.
    if (StopAwaiting(this))
        HoldDropToExplorerFolder(m_Placeholder, false);
    else if (m_GaveUp)
        GetApplicationLogger()->Write(3, L"The target of the drop of " + plib::QuoteForLog(m_Placeholder) +
                                             L", given up on, has finished with it");
    std::vector<const COleDataSourceEx*>& givenUp = GivenUpDrags();
    givenUp.erase(std::remove(givenUp.begin(), givenUp.end(), this), givenUp.end());
    RemoveDirectSaveName(this);
}

void COleDataSourceEx::AwaitTarget()
{
    if (m_Placeholder.IsEmpty() || std::count(AwaitedDrags().begin(), AwaitedDrags().end(), this))
        return;
    AwaitedDrags().push_back(this);
    HoldDropToExplorerFolder(m_Placeholder, true);
    // The window the drop went to is the one under the pointer where the user let go (this runs as
    // soon as the drag has returned). The last accepting answer names it too, unless a program that
    // got back to work late answered an earlier drag's position meanwhile.
    xcb_connection_t* connection = X11Connection();
    m_TargetWindow = connection ? DropAwareWindowUnderPointer(connection) : 0;
    if (!m_TargetWindow)
        m_TargetWindow = LastAcceptingTarget();
    m_TargetProxy = connection && m_TargetWindow ? DropProxyOf(connection, m_TargetWindow) : 0;
    m_TargetPid = ProcessOfWindow(m_TargetWindow);
    m_AwaitedSince = SteadyMilliseconds();
    WatchAwaitedTargets();
}

bool COleDataSourceEx::IsTargetGone() const
{
    if (m_TargetPid > 0 && HasProcessEnded(m_TargetPid))
        return true;
    xcb_connection_t* connection = X11Connection();
    if (!connection || !m_TargetWindow)
        return false;
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, m_TargetWindow), &error);
    const bool gone = error && error->error_code == XCB_WINDOW;
    std::free(reply);
    std::free(error);
    return gone;
}

bool COleDataSourceEx::WasDroppedOnClientOf(std::uint32_t window) const
{
    xcb_connection_t* connection = X11Connection();
    if (!connection || !window)
        return false;
    const std::uint32_t client = ClientOfWindow(connection, window);
    return (m_TargetWindow && ClientOfWindow(connection, m_TargetWindow) == client) ||
           (m_TargetProxy && ClientOfWindow(connection, m_TargetProxy) == client);
}

void COleDataSourceEx::GiveUpTarget(bool gone)
{
    if (!StopAwaiting(this))
        return;
    m_GaveUp = true;
    GivenUpDrags().push_back(this);
    RemoveDirectSaveName(this);
    GetApplicationLogger()->Write(
        4, (gone ? plib::TString(L"The drop target closed before it asked for the entries")
                 : L"The drop target did not ask for the entries within " +
                       plib::TString::FromInt64(kDirectSaveAnswerBoundMs / 1000) + L" s") +
               L": the drop of " + plib::QuoteForLog(m_Placeholder) + L" was not delivered");
    // A request that still comes finds no placeholder: what the user was told stays true.
    HoldDropToExplorerFolder(m_Placeholder, false);
    DeleteDropToExplorerFolders(m_Placeholder);
    TellDropNotDelivered(gone);
}

namespace {

void WatchAwaitedTargets()
{
    static QPointer<QTimer> timer;
    if (timer || !qApp)
        return;
    timer = new QTimer(qApp);
    timer->setInterval(1000);
    QObject::connect(timer, &QTimer::timeout, [] {
        for (const COleDataSourceEx* drag : std::vector<const COleDataSourceEx*>(AwaitedDrags())) {
            if (std::find(AwaitedDrags().begin(), AwaitedDrags().end(), drag) == AwaitedDrags().end())
                continue;
            auto* waiting = const_cast<COleDataSourceEx*>(drag);
            if (waiting->IsTargetGone())
                waiting->GiveUpTarget(true);
            else if (SteadyMilliseconds() - waiting->AwaitedSince() >= kDirectSaveAnswerBoundMs)
                waiting->GiveUpTarget(false);
        }
        if (AwaitedDrags().empty() && timer) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

} // namespace

bool IsDirectSaveDropAwaited()
{
    return !AwaitedDrags().empty();
}

void COleDataSourceEx::ShowDirectSaveName()
{
    if (m_Placeholder.IsEmpty())
        return;
    const std::uint32_t window = FindDirectSaveWindow();
    const plib::TString name = GetFileNameFromPath(m_Placeholder);
    if (SetDirectSaveProperty(window, &name)) {
        m_NameWindow = window;
        ShownName() = {this, window};
    }
}

QVariant COleDataSourceEx::retrieveData(const QString& format, QMetaType type) const
{
    // A request that reaches the drag's data itself comes from this process (a target of ours that
    // holds the drag): it is about this drag. The requests of other programs come through the X
    // server and are answered by AnswerTargetRequest.
    if (format == QLatin1String(kDirectSaveType) && !m_Placeholder.IsEmpty())
        return const_cast<COleDataSourceEx*>(this)->AnswerTarget();
    return QMimeData::retrieveData(format, type);
}

QByteArray COleDataSourceEx::AnswerTarget()
{
    if (m_GaveUp) {
        GetApplicationLogger()->Write(3, L"Direct save refused: the drop of " + plib::QuoteForLog(m_Placeholder) +
                                             L" was given up before its target asked");
        return QByteArrayLiteral("E");
    }
    const std::uint32_t window = m_NameWindow ? m_NameWindow : FindDirectSaveWindow();
    const QByteArray answer = AnswerDirectSave(window, m_Placeholder);
    if (answer.isEmpty()) {
        // Asked before the target wrote its address (a target that looks at the data while
        // the pointer moves over it): no answer yet, and the name stays for the drop.
        GetApplicationLogger()->Write(3, L"Direct save asked before the target wrote its address: the name stays");
        return QByteArrayLiteral("E");
    }
    // The answer ends the wait of this drag. A placeholder whose drop the client took stays for its
    // hand-over; one refused goes at the next drag.
    StopAwaiting(this);
    HoldDropToExplorerFolder(m_Placeholder, answer == "S");
    // The target has written its address and has its answer: the exchange about this name is over.
    // The address took the place of the name shown; another drag's name is shown again.
    if (ShownName().Drag == this)
        RemoveDirectSaveName(this);
    else if (ShownName().Drag)
        ShownName().Drag->ShowDirectSaveName();
    return answer;
}

namespace {

// A request from a program that took no drop that waits for it: an earlier drop's target (given up
// on, or answered already), or a target that asks while the pointer still moves over it. Refused;
// an address it wrote over the name of the drag shown is replaced by that name again.
QByteArray RefuseTargetRequest(std::uint32_t requestor)
{
    COleDataSourceEx* shown = ShownName().Drag;
    const std::uint32_t window = shown ? ShownName().Window : FindDirectSaveWindow();
    const QByteArray written = GetDirectSaveProperty(window).trimmed();
    const plib::TString text = plib::TString::FromUtf8(written.toStdString());
    if (written.isEmpty() || !FindLiveDropToExplorerFolder(text).IsEmpty()) {
        GetApplicationLogger()->Write(3, L"Direct save asked before the target wrote its address: the name stays");
        return QByteArrayLiteral("E");
    }
    plib::TString about = L"no drop of the client waits for it";
    for (const COleDataSourceEx* drag : GivenUpDrags())
        if (drag->WasDroppedOnClientOf(requestor))
            about = L"the drop of " + plib::QuoteForLog(drag->GetDirectSavePlaceholder()) +
                    L" was given up before its target asked";
    GetApplicationLogger()->Write(3, L"Direct save refused: the window " + plib::TString::FromInt64(requestor) +
                                         L" wrote " + plib::QuoteForLog(text) + L" and asked, but " + about +
                                         (shown ? plib::TString(L"; the name of the drag shown is written back")
                                                : plib::TString()));
    if (shown)
        shown->ShowDirectSaveName();
    else
        SetDirectSaveProperty(window, nullptr);
    return QByteArrayLiteral("E");
}

void AnswerTargetRequest(const xcb_selection_request_event_t& request)
{
    COleDataSourceEx* taken = nullptr;
    for (const COleDataSourceEx* drag : AwaitedDrags())
        if (drag->WasDroppedOnClientOf(request.requestor))
            taken = const_cast<COleDataSourceEx*>(drag);
    const QByteArray answer = taken ? taken->AnswerTarget() : RefuseTargetRequest(request.requestor);
    // As a selection owner answers: the data in the requestor's property, then the notification.
    xcb_connection_t* connection = X11Connection();
    if (!connection)
        return;
    const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                        static_cast<std::uint32_t>(answer.size()), answer.constData());
    // An event is sent as 32 bytes.
    union {
        xcb_selection_notify_event_t notify;
        char bytes[32];
    } event{};
    event.notify.response_type = XCB_SELECTION_NOTIFY;
    event.notify.time = request.time;
    event.notify.requestor = request.requestor;
    event.notify.selection = request.selection;
    event.notify.target = request.target;
    event.notify.property = property;
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event.bytes);
    xcb_flush(connection);
}

} // namespace

CopyHookCall SetCopyHookCall(CopyHookCall call)
{
    return std::exchange(HookCall(), std::move(call));
}

DirectSaveWindowFinder SetDirectSaveWindowFinder(DirectSaveWindowFinder finder)
{
    return std::exchange(WindowFinder(), std::move(finder));
}

QByteArray AnswerDirectSave(std::uint32_t window, const plib::TString& placeholder)
{
    const QByteArray uri = GetDirectSaveProperty(window).trimmed();
    const plib::TString written = plib::TString::FromUtf8(uri.toStdString());
    // No address yet: nothing, or the name of a drag as the source wrote it.
    if (uri.isEmpty() || written == GetFileNameFromPath(placeholder) || !FindLiveDropToExplorerFolder(written).IsEmpty())
        return QByteArray();
    const plib::TString name = GetFileNameFromPath(placeholder);
    plib::TString path;
    plib::TString folder;
    if (LocalPathOfFileUrl(uri, path, true)) {
        const plib::TString last = GetFileNameFromPath(path);
        if (last.Find(GetDropToExplorerMarker()) >= 0 && (last != name || FindLiveDropToExplorerFolder(name).IsEmpty())) {
            // The name of another drag's placeholder is no address for this drop, nor that of a
            // placeholder that is gone (its pane dragged again or closed).
            GetApplicationLogger()->Write(3, L"Direct save refused: the placeholder named in " +
                                                 plib::QuoteForLog(written) +
                                                 (last != name && !FindLiveDropToExplorerFolder(last).IsEmpty()
                                                      ? plib::TString(L" is another drag's")
                                                      : plib::TString(L" is gone")));
            return QByteArrayLiteral("E");
        }
        // The file to make in the folder dropped on, or (a target that found no name) that folder.
        folder = !last.IsEmpty() && (last == name || !plib::DirectoryExists(path)) ? GetParentPath(path) : path;
    }
    if (folder.IsEmpty() || !plib::DirectoryExists(folder)) {
        GetApplicationLogger()->Write(3, L"Direct save refused: " + plib::QuoteForLog(written));
        return QByteArrayLiteral("E");
    }
    const plib::TString destination = CombinePath(folder, name);
    plib::TString error;
    const unsigned answer = CallCopyHook(COPYHOOK_FO_COPY, placeholder, destination, error);
    if (!error.IsEmpty())
        GetApplicationLogger()->Write(4, L"Copy hook: " + error);
    return answer == COPYHOOK_IDNO && error.IsEmpty() ? QByteArrayLiteral("S") : QByteArrayLiteral("E");
}

QByteArray GetDirectSaveProperty(std::uint32_t window)
{
    xcb_connection_t* connection = X11Connection();
    if (!connection || !window)
        return QByteArray();
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, window, Atom(connection, kDirectSaveType), XCB_GET_PROPERTY_TYPE_ANY, 0, 16384),
        nullptr);
    QByteArray text;
    if (reply && reply->format == 8)
        text = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    std::free(reply);
    // A target may write its address with a NUL after it (PCManFM does).
    if (const qsizetype end = text.indexOf('\0'); end >= 0)
        text.truncate(end);
    return text;
}

bool SetDirectSaveProperty(std::uint32_t window, const plib::TString* placeholderName)
{
    xcb_connection_t* connection = X11Connection();
    if (!connection || !window)
        return false;
    const xcb_atom_t property = Atom(connection, kDirectSaveType);
    if (placeholderName) {
        // With its NUL: a target may take the property's bytes for a NUL-ended text (PCManFM does).
        const std::string name = placeholderName->ToUtf8();
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, Atom(connection, "text/plain"), 8,
                            static_cast<uint32_t>(name.size() + 1), name.c_str());
    } else {
        xcb_delete_property(connection, window, property);
    }
    xcb_flush(connection);
    return true;
}

// ---- The drag ---------------------------------------------------------------------------------------

DragRunner SetDragRunner(DragRunner runner)
{
    return std::exchange(Runner(), std::move(runner));
}

namespace {

const char* const kKeptForTarget = "corvaneKeptForTarget";

} // namespace

void KeepDragForItsTarget(QDrag& drag)
{
    drag.setProperty(kKeptForTarget, true);
}

namespace {

int& DragsRunning()
{
    static int running = 0;
    return running;
}

std::vector<std::function<void()>>& CallsAfterDrag()
{
    static std::vector<std::function<void()>> calls;
    return calls;
}

} // namespace

bool IsPaneDragRunning()
{
    return DragsRunning() > 0;
}

void RunAfterPaneDrag(std::function<void()> call)
{
    if (!IsPaneDragRunning()) {
        call();
        return;
    }
    CallsAfterDrag().push_back(std::move(call));
}

Qt::DropAction StartDataSourceDrag(QWidget* source, const std::vector<char>& block, COleDataSourceEx* data, UINT format)
{
    data->CacheData(MimeTypeOfFormat(format), PutDataOnSource(format, block.data(), block.size()));
    // Qt deletes the drag once it has ended, from whatever event loop runs then (a drag cancelled
    // while a window of ours runs its own loop goes in that loop): it lives on the heap, and only
    // the guard says whether it is still there.
    const QPointer<QDrag> drag = new QDrag(source);
    drag->setMimeData(data);
    const Qt::DropActions allowed = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    ++DragsRunning();
    WatchDropTargetAnswers();
    LastAcceptingTarget() = 0;
    Qt::DropAction effect = Qt::IgnoreAction;
    // Dropped on another program: Qt keeps the drag until that program has finished with it.
    bool droppedElsewhere = false;
    if (Runner()) {
        effect = Runner()(*drag, allowed);
        droppedElsewhere = drag && drag->property(kKeptForTarget).toBool();
        if (drag && !droppedElsewhere)
            drag->deleteLater();
    } else {
        effect = drag->exec(allowed, Qt::CopyAction);
        droppedElsewhere = drag && effect != Qt::IgnoreAction && !drag->target();
    }
    if (droppedElsewhere)
        data->AwaitTarget();
    if (--DragsRunning() == 0) {
        // From the event loop, after the code that started the drag has finished with it.
        for (std::function<void()>& call : std::exchange(CallsAfterDrag(), {}))
            PostToGui(std::move(call));
    }
    return effect;
}

void CFileBrowserDialog::OnBeginDrag()
{
    if (!DownloadCallback)
        return;
    DeletePlaceholderFolders(true);
    const bool hook = IsCopyHookInstalled();

    const std::vector<WIN32_FIND_DATAW> entries = GetSelectedEntryPaths();
    if (entries.empty())
        return;
    std::vector<char> block;
    MakeUploadInfoBlock(m_PaneId, entries, block);
    UI.FileList->GetView()->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);

    auto* data = new COleDataSourceEx;
    PutOwnerToken(*data, m_PaneId);
    plib::TString placeholder;
    if (IsLocal()) {
        std::vector<plib::TString> paths;
        for (const WIN32_FIND_DATAW& entry : entries)
            paths.emplace_back(entry.cFileName);
        data->CacheData(MimeTypeOfFormat(CF_HDROP), MakeUriList(paths));
    } else if (hook && IsDirectSaveDropAwaited()) {
        // The name of the drop that waits stays for its target: a file manager refuses this drag.
        GetApplicationLogger()->Write(3, L"A file manager has not answered about the last drop yet: this drag "
                                         L"offers file managers nothing");
    } else if (hook) {
        // A file manager would copy the empty folder of a uri-list: the placeholder goes by
        // XdndDirectSave only.
        placeholder = MakeDropToExplorerFolder(block);
        if (!placeholder.IsEmpty()) {
            data->OfferDirectSave(placeholder);
            m_PlaceholderFolders.push_back(placeholder);
        }
    }

    // Once the drag runs, its source window names the placeholder for XdndDirectSave. The name
    // outlives this call: the target reads it when the drop arrives, after the drag's loop has
    // ended, and it goes with the drag's data (or when the target has asked).
    if (!placeholder.IsEmpty())
        PostToGui(QPointer<COleDataSourceEx>(data), [](COleDataSourceEx& source) { source.ShowDirectSaveName(); });
    StartDataSourceDrag(UI.FileList, block, data, kUploadInfoFormat);
}

void CFileBrowserDialog::DeletePlaceholderFolders(bool keepHeld)
{
    std::vector<plib::TString> held;
    for (const plib::TString& folder : std::exchange(m_PlaceholderFolders, {})) {
        if (keepHeld && IsDropToExplorerFolderHeld(folder))
            held.push_back(folder);
        else
            DeleteDropToExplorerFolders(folder);
    }
    m_PlaceholderFolders = std::move(held);
}

// ---- The hand-over ------------------------------------------------------------------------------

void CFileBrowserDialog::ProcessDropToExplorer(const plib::TString& source, const plib::TString& destination)
{
    // A hand-over while a drag of ours still runs (a file manager may take the placeholder before
    // the drag has ended) waits for its end: the drag's loop takes every click and key, so the
    // questions of the download could not be answered inside it.
    if (IsPaneDragRunning()) {
        const QPointer<CFileBrowserDialog> self(this);
        RunAfterPaneDrag([self, source, destination] {
            if (self)
                self->ProcessDropToExplorer(source, destination);
        });
        return;
    }
    if (m_Observer)
        m_Observer->OnDropReceived(source, destination);
    if (source.IsEmpty() || destination.IsEmpty()) {
        plib::LogSoftAssertion("CFileBrowserDialog::ProcessDropToExplorer", "SourceAndTarget.size() == 2");
        return;
    }
    // Any program of the user can send DROP: only a placeholder that an open pane made is read.
    const plib::TString real = CanonicalFolderPath(source);
    FileBrowserPtr maker;
    if (!real.IsEmpty() && GetConnectedBrowsersCallback) {
        for (const FileBrowserPtr& pane : GetConnectedBrowsersCallback())
            for (const plib::TString& folder : pane ? pane->m_PlaceholderFolders : std::vector<plib::TString>())
                if (CanonicalFolderPath(folder) == real)
                    maker = pane;
    }
    if (!maker) {
        GetApplicationLogger()->Write(4, L"Refused a drop from a folder that is no placeholder of an open pane: " +
                                             plib::QuoteForLog(source));
        return;
    }
    window()->raise();
    window()->activateWindow();
    // What the drop's answer was decided on (the record may have changed since).
    std::vector<char> bytes;
    if (const plib::TString refusal = ReadDropToExplorerRecord(real, bytes); !refusal.IsEmpty()) {
        plib::LogSoftAssertion("CFileBrowserDialog::ProcessDropToExplorer", "DragData.size()");
        GetApplicationLogger()->Write(4, L"Refused a drop: " + refusal);
        return;
    }
    const plib::TString target = GetParentPath(destination);
    OnDragDropOnCell(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), kUploadInfoFormat, nullptr,
                     false, target);
    DeleteDropToExplorerFolders(real);
    auto& folders = maker->m_PlaceholderFolders;
    folders.erase(std::remove_if(folders.begin(), folders.end(),
                                 [&](const plib::TString& folder) { return CanonicalFolderPath(folder).IsEmpty(); }),
                  folders.end());
}
