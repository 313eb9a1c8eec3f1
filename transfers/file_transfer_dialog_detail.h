// What the transfers window's sources share (file_transfer_dialog.cpp and the link and workers
// of file_transfer_dialog_link.h and file_transfer_dialog_workers.h).
#pragma once

#include "queue/file_transfer.h"

#include <QCoreApplication>
#include <QThread>

#include <functional>
#include <memory>

namespace TransfersWindowDetail {

using Job = std::shared_ptr<CFileTransfer>;

inline bool OnGuiThread() { return qApp && QThread::currentThread() == qApp->thread(); }

// Runs `call` on the GUI thread later; nothing when the application is gone.
inline void PostToGui(std::function<void()> call)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

} // namespace TransfersWindowDetail
