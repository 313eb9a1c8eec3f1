// The updater program, Skylift: the QApplication and the start-up (updater/program/skylift_app.h).
#include "base/data_folder.h"
#include "base/log_file_writer.h"
#include "base/logger.h"
#include "base/test_answers.h"
#include "platform/broken_pipe.h"
#include "updater/program/skylift_app.h"

#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    // The data folder follows the program's name, whatever the file is called.
    plib::GetDataFolderProgramName() = L"Skylift";
    // The updater keeps no log of its own; a test copy may be given a file to log to.
    if (plib::AreTestHooksActive()) {
        if (const char* log = std::getenv("CORVANE_TEST_LOG"); log && *log)
            GetApplicationLogger()->SetWriter(std::make_shared<plib::CLogFileWriter>(plib::TString::FromUtf8(log)));
    }
    // The QApplication is made only once a window is needed (CSkyliftApp).
    CSkyliftApp application(argc, argv);
    return application.InitInstance();
}
