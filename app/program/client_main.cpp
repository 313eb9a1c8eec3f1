// The client program, CorvaneClient: the application object, the QApplication and the start-up
// (app/client_app.h).
#include "app/client_app.h"
#include "app/program/test_download.h"
#include "app/program/test_drag.h"
#include "base/data_folder.h"
#include "base/log_file_writer.h"
#include "base/logger.h"
#include "connlogs/made_log_files.h"
#include "platform/broken_pipe.h"
#include "platform/heap_arenas.h"
#include "platform/qt/gui_dispatcher.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    // Before any thread starts: connections' workers share a few heap arenas (platform/heap_arenas.h).
    LimitHeapArenas();
    // The data folder follows the program's name, whatever the file is called.
    plib::GetDataFolderProgramName() = L"CorvaneClient";
    // First thing: the marker-file watcher runs from here on (inside the application object).
    CCorvaneClientApp application;
    auto logWriter = std::make_shared<plib::CLogFileWriter>(plib::GetDataFolder() + L"Logs/CorvaneClient.log");
    RecordMadeLogFile(*logWriter);
    GetApplicationLogger()->SetWriter(logWriter);

    QApplication qtApplication(argc, argv);
    InstallQtInvokerWindows();

    if (!application.InitInstance())
        return 1;
    InstallTestDrag();
    InstallTestDownload();
    const int result = QApplication::exec();
    application.ReleaseMainWindow();
    return result;
}
