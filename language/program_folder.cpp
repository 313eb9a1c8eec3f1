// The folder of the running program (see program_folder.h).
#include "language/program_folder.h"

#include "base/file_utils.h"

plib::TString GetProgramFolder()
{
    return plib::GetParentPath(plib::GetModulePath());
}
