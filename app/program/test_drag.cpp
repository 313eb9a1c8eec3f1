#include "app/program/test_drag.h"

#include "app/client_app.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"
#include "app/main_frame.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/test_answers.h"
#include "panes/file_browser_dialog.h"
#include "panes/file_pane_drag.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDrag>
#include <QTimer>
#include <QUrl>

#include <cstdlib>

namespace {

// Plays the drop target of XdndDirectSave on `window` with the drop folder `folder`.
Qt::DropAction PlayDirectSaveTarget(QDrag& drag, std::uint32_t window, const plib::TString& folder)
{
    auto* data = qobject_cast<COleDataSourceEx*>(drag.mimeData());
    if (!data || data->GetDirectSavePlaceholder().IsEmpty()) {
        GetApplicationLogger()->Write(3, L"Test drag: no placeholder offered");
        return Qt::IgnoreAction;
    }
    // The start names the placeholder from the event loop.
    const QByteArray expected = QByteArray::fromStdString(GetFileNameFromPath(data->GetDirectSavePlaceholder()).ToUtf8());
    QByteArray name;
    for (QDeadlineTimer deadline(5000); !deadline.hasExpired() && name != expected;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        name = GetDirectSaveProperty(window);
    }
    GetApplicationLogger()->Write(3, L"Test drag: property " + plib::TString::FromUtf8(name.toStdString()));
    const QString path = QDir(ToQString(folder)).filePath(QString::fromUtf8(name));
    const plib::TString uri = plib::TString::FromUtf8(QUrl::fromLocalFile(path).toEncoded().toStdString());
    SetDirectSaveProperty(window, &uri);
    const QByteArray answer = drag.mimeData()->data(QString::fromLatin1(kDirectSaveType));
    GetApplicationLogger()->Write(3, L"Test drag: direct save answered " + plib::TString::FromUtf8(answer.toStdString()));
    return answer == "S" ? Qt::CopyAction : Qt::IgnoreAction;
}

// Drags the entries of `pane` through a runner that `folder` decides (see the header).
void Drag(CFileBrowserDialog& pane, const plib::TString& folder)
{
    const std::uint32_t window = static_cast<std::uint32_t>(pane.window()->winId());
    const DirectSaveWindowFinder previousFinder = SetDirectSaveWindowFinder([window] { return window; });
    const DragRunner previousRunner = SetDragRunner([&](QDrag& drag, Qt::DropActions) {
        if (folder == L"-")
            return Qt::IgnoreAction;
        return PlayDirectSaveTarget(drag, window, folder);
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
