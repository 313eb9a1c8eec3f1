// A stand-in for the client's start-up as far as the language goes: it registers the client's
// resources, applies the language (Qt's catalogue included) and prints what the program would show, one "name=value" line
// each (UTF-8), for the language module tests, which copy it beside the modules they need.
#include "uikit/qt_translations.h"
#include "language/client_resources.h"
#include "language/language_module.h"
#include "language/translation.h"

#include "base/data_folder.h"
#include "base/path_utils.h"
#include "platform/broken_pipe.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>

#include <cstdio>

namespace {

void Print(const char* name, const plib::TString& value)
{
    std::printf("%s=%s\n", name, value.ToUtf8().c_str());
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    QApplication application(argc, argv);
    plib::GetDataFolderProgramName() = L"CorvaneClient";
    RegisterClientResources();
    Localization::ApplyLanguage(Localization::GetClientTranslationTables());
    InstallQtTranslations();

    Print("language", GetCurrentLanguage());
    const LanguageModulePtr module = Localization::GetLoadedLanguageModule();
    Print("module", module ? plib::GetFileNameFromPath(module->GetPath()) : plib::TString());
    Print("file", plib::TString::Load(ClientStrings::MenuFile));
    Print("title", plib::TString::Load(ClientStrings::ProgramTitle));
    Print("yes", TranslateTextToCString(L"&Yes"));
    Print("file-translated", TranslateTextToCString(L"&File"));
    plib::TString available;
    for (const auto& [id, name] : GetAvailableLanguages())
        available += id + L":" + name + L";";
    Print("available", available);
    QDialogButtonBox box(QDialogButtonBox::Yes);
    Print("qt-yes", plib::TString(box.button(QDialogButtonBox::Yes)->text().toStdWString()));
    return 0;
}
