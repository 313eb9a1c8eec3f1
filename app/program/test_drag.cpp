#include "app/program/test_drag.h"

#include "app/client_app.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"
#include "app/main_frame.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/test_answers.h"
#include "uikit/gui_thread_call.h"
#include "panes/file_browser_dialog.h"
#include "panes/file_pane_drag.h"

#include <QCoreApplication>
#include <QDir>
#include <QAbstractItemView>
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QDrag>
#include <QTimer>
#include <QUrl>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// The file manager's side of XdndDirectSave on `window`, with the drop folder `folder`, when the
// drop arrives: it reads the placeholder's name from the property, writes the file: URI of that
// name in the folder (or, `folderUri`, the folder's own URI without a name) and asks for the
// answer; then it has finished with the drag.
void ArriveAsDirectSaveDrop(QDrag& drag, std::uint32_t window, const plib::TString& folder, bool folderUri)
{
    const QByteArray name = GetDirectSaveProperty(window);
    GetApplicationLogger()->Write(3, L"Test drag: property " + plib::TString::FromUtf8(name.toStdString()));
    const QString path = folderUri ? ToQString(folder) : QDir(ToQString(folder)).filePath(QString::fromUtf8(name));
    QUrl url = QUrl::fromLocalFile(path);
    if (folderUri && !url.path().endsWith(QLatin1Char('/')))
        url.setPath(url.path() + QLatin1Char('/'));
    const plib::TString uri = plib::TString::FromUtf8(url.toEncoded().toStdString());
    SetDirectSaveProperty(window, &uri);
    const QByteArray answer = drag.mimeData()->data(QString::fromLatin1(kDirectSaveType));
    GetApplicationLogger()->Write(3, L"Test drag: direct save answered " + plib::TString::FromUtf8(answer.toStdString()));
    drag.deleteLater();
}

// Logs each XdndStatus that another program's drop target sends to the drags of this one ("Test
// drag: status 1" when it takes the drop where the pointer is, "0" when not). Qt answers for the
// client's own windows without such a message.
class CDropStatusLog : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if (type != "xcb_generic_event_t" || (event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        auto* client = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (client->type == StatusAtom())
            GetApplicationLogger()->Write(3, L"Test drag: status " + plib::TString::FromInt64(client->data.data32[1] & 1));
        return false;
    }

private:
    static xcb_atom_t StatusAtom()
    {
        static const xcb_atom_t atom = [] {
            auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
            xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
            if (!connection)
                return xcb_atom_t(XCB_ATOM_NONE);
            xcb_intern_atom_reply_t* reply =
                xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 10, "XdndStatus"), nullptr);
            const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            std::free(reply);
            return found;
        }();
        return atom;
    }
};

// Selects every entry of `pane` and says where a press starts a real drag of them: the middle of
// its last row's first cell, in the screen's coordinates. The drags run as ever (QDrag::exec), and
// the log says when each starts, each answer of another program's drop target and the end.
void OfferRealDrag(CFileBrowserDialog& pane)
{
    qApp->installNativeEventFilter(new CDropStatusLog);
    SetDragRunner([](QDrag& drag, Qt::DropActions allowed) {
        GetApplicationLogger()->Write(3, L"Test drag: started");
        // Qt deletes the drag, also one that waits for its target's end.
        KeepDragForItsTarget(drag);
        const Qt::DropAction effect = drag.exec(allowed, Qt::CopyAction);
        GetApplicationLogger()->Write(3, L"Test drag: ended " + plib::TString::FromInt64(effect));
        return effect;
    });
    const int last = pane.UI.FileList->RowCountGet() - 1;
    pane.UI.FileList->SelectRowRange(0, last);
    QAbstractItemView* view = pane.UI.FileList->GetView();
    const QPoint press = view->viewport()->mapToGlobal(view->visualRect(view->model()->index(last, 0)).center());
    GetApplicationLogger()->Write(3, L"Test drag: press at " + plib::TString::FromInt64(press.x()) + L" " +
                                         plib::TString::FromInt64(press.y()));
}

// Drags the entries of `pane` through a runner that `mode` decides (see the header).
void Drag(CFileBrowserDialog& pane, const plib::TString& mode)
{
    if (mode == L"real") {
        OfferRealDrag(pane);
        return;
    }
    const std::uint32_t window = static_cast<std::uint32_t>(pane.window()->winId());
    const DirectSaveWindowFinder previousFinder = SetDirectSaveWindowFinder([window] { return window; });
    const plib::TString folderUriPrefix = L"folder-uri:";
    const bool folderUri = mode.Find(folderUriPrefix) == 0;
    const plib::TString folder = folderUri ? mode.Substr(static_cast<std::size_t>(folderUriPrefix.Length())) : mode;
    const DragRunner previousRunner = SetDragRunner([&](QDrag& drag, Qt::DropActions) {
        if (folder == L"-")
            return Qt::IgnoreAction;
        auto* data = qobject_cast<COleDataSourceEx*>(drag.mimeData());
        if (!data || data->GetDirectSavePlaceholder().IsEmpty()) {
            GetApplicationLogger()->Write(3, L"Test drag: no placeholder offered");
            return Qt::IgnoreAction;
        }
        // The drag's loop runs (what was posted when it started runs in it); the user lets go over
        // the file manager, which learns of the drop once the drag has returned.
        QCoreApplication::sendPostedEvents();
        KeepDragForItsTarget(drag);
        PostToGui(QPointer<QDrag>(&drag), [window, folder, folderUri](QDrag& dropped) {
            ArriveAsDirectSaveDrop(dropped, window, folder, folderUri);
        });
        return Qt::CopyAction;
    });
    pane.UI.FileList->SelectRowRange(0, pane.UI.FileList->RowCountGet() - 1);
    pane.OnBeginDrag();
    SetDragRunner(previousRunner);
    SetDirectSaveWindowFinder(previousFinder);
    for (const plib::TString& placeholder : pane.m_PlaceholderFolders)
        GetApplicationLogger()->Write(3, L"Test drag: placeholder " + placeholder);
}

} // namespace

void InstallTestDrag()
{
    if (!plib::AreTestHooksActive())
        return;
    const char* value = std::getenv("CORVANE_TEST_DRAG");
    if (!value || !*value)
        return;
    const plib::TString folder = plib::TString::FromUtf8(value);
    auto* timer = new QTimer(qApp);
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, [timer, folder] {
        CCorvaneClientApp* application = CCorvaneClientApp::Get();
        CMainFrame* frame = application ? application->GetMainWnd() : nullptr;
        if (!frame)
            return;
        for (const auto& pane : frame->GetConnectedBrowsers()) {
            if (!pane || pane->IsLocal() || !pane->m_ListingDone.IsSet() ||
                pane->m_LastListResult.code != Ftp::kComplete || pane->UI.FileList->RowCountGet() == 0)
                continue;
            timer->stop();
            timer->deleteLater();
            Drag(*pane, folder);
            return;
        }
    });
    timer->start();
}
