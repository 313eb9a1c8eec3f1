// The client's dialogs in English, Russian and Ukrainian: every control shows its whole text
// (measured with its font and the style's margins against its width). Each language runs in a
// process of its own, because a process translates in one language for its life.
#include "language/client_resources.h"
#include "language/translation.h"
#include "options/association_options_dialog.h"
#include "options/extension_list_pages.h"
#include "options/general_options_page.h"
#include "options/log_options_page.h"
#include "options/options_frm.h"
#include "options/transfer_options_page.h"
#include "panes/custom_ftp_command_dialog.h"
#include "servers/bookmark_properties_dialog.h"
#include "servers/open_url_dialog.h"
#include "servers/quick_connect_dialog.h"
#include "servers/server_properties_dialog.h"
#include "uikit/authentication_dialog.h"
#include "uikit/confirm_overwrite_dialog.h"
#include "uikit/progress_dialog.h"
#include "uikit/qt_string.h"
#include "base/test_answers.h"
#include "../uikit/dialog_text_fit.h"
#include "../uikit/kit_test_app.h"
#include "support/second_run_language.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

WIN32_FIND_DATAW Entry(const wchar_t* path, bool folder, ULONGLONG size)
{
    WIN32_FIND_DATAW entry{};
    entry.cFileName = path;
    entry.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    entry.nFileSizeLow = static_cast<DWORD>(size);
    return entry;
}

// The overwrite question as it shows for `source` over `target`, measured while it is up.
void ExpectOverwriteQuestionFits(const char* name, const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target)
{
    CConfirmOverwriteDialog dialog;
    dialog.m_FirstEntry = source;
    dialog.m_SecondEntry = target;
    bool shown = false;
    QTimer::singleShot(0, &dialog, [&] {
        shown = dialog.isVisible();
        kittest::ExpectTextsFit(name, dialog);
        dialog.UI.No->click();
    });
    dialog.DoModal();
    EXPECT_TRUE(shown) << name;
}

// Every page of the options window as the window shows it (each page in the room the window gives
// it, its lists filled), the window opened over a main window of 1024 x 720 as at start-up.
void ExpectOptionsPagesFit()
{
    const OptionsPageList pages = {std::make_shared<CGeneralOptionsDialog>(), std::make_shared<CTransferOptionsDialog>(),
                                   std::make_shared<CLogOptionsDialog>()};
    GetOptionsPages() = pages;
    QMainWindow owner;
    owner.resize(1024, 720);
    owner.show();
    QPointer<COptionsFrm> window = new COptionsFrm(&owner);
    kittest::Settle();
    OptionsPageList shown = pages;
    for (const OptionsPagePtr& page : pages)
        page->AppendChildPages(shown);
    for (const OptionsPagePtr& page : shown) {
        const plib::TString title = page->GetTitle();
        SCOPED_TRACE(title.ToUtf8());
        CTreeCtrl2::Item item = window->FindPageItem(page.get());
        ASSERT_NE(item, nullptr);
        window->GetTree()->setCurrentItem(item);
        kittest::Settle();
        ASSERT_EQ(window->GetHost()->GetCurrentPage(), page);
        kittest::ExpectTextsFit(("options window, " + title.ToUtf8()).c_str(), *window);
    }
    window->close();
    kittest::Settle();
    GetOptionsPages().clear();
}

// The client's dialogs built from the dialog kit's tables, each made as the program makes it. The
// source file of each is listed, so that a new table-built dialog without a case here is noticed.
struct SDialogCase {
    const char* source;
    const char* name;
    std::function<void()> measure;
};

template <class TDialog, class... Arguments>
std::function<void()> Created(const char* name, Arguments... arguments)
{
    return [=] {
        TDialog dialog(arguments...);
        dialog.Create();
        kittest::ExpectTextsFit(name, dialog);
    };
}

template <class TPage>
std::function<void()> Page(const char* name)
{
    return [=] {
        auto page = std::make_shared<TPage>();
        ASSERT_TRUE(page->CreatePage()) << name;
        // Outside the options window a page keeps its template's size: whether its texts lie
        // inside it is measured in the window (ExpectOptionsPagesFit).
        kittest::ExpectTextsFit(name, *page, false);
    };
}

const std::vector<SDialogCase>& ClientDialogs()
{
    static const std::vector<SDialogCase> cases = {
        {"uikit/confirm_overwrite_dialog.cpp", "overwrite question, file",
         [] { ExpectOverwriteQuestionFits("overwrite question, file", Entry(L"/src/a.txt", false, 6), Entry(L"/dst/a.txt", false, 3)); }},
        {"uikit/confirm_overwrite_dialog.cpp", "overwrite question, folder",
         [] { ExpectOverwriteQuestionFits("overwrite question, folder", Entry(L"/src/a", true, 0), Entry(L"/dst/a", true, 0)); }},
        {"uikit/authentication_dialog.cpp", "authentication",
         Created<CAuthenticationDialog>("authentication", nullptr, plib::TString(L"user"), plib::TString(), false,
                                                 plib::TString())},
        {"uikit/progress_dialog.cpp", "progress", Created<CProgressDialog>("progress", nullptr, false)},
        {"servers/open_url_dialog.cpp", "open URL", Created<COpenUrlDialog>("open URL", nullptr)},
        {"servers/quick_connect_dialog.cpp", "quick connect", Created<CQuickConnectDialog>("quick connect", nullptr)},
        {"servers/bookmark_properties_dialog.cpp", "bookmark properties",
         Created<CBookmarkPropertiesDialog>("bookmark properties", nullptr, CServerBookmark())},
        {"servers/server_properties_dialog.cpp", "server properties",
         Created<CServerPropertiesDialog>("server properties", nullptr, CRegisteredFtpServer(), plib::TString())},
        {"panes/custom_ftp_command_dialog.cpp", "custom command",
         Created<CCustomFtpCommandDialog>("custom command", std::shared_ptr<Ftp::IClient>(),
                                          std::weak_ptr<Ftp::IClientHandler>(), nullptr)},
        {"options/options_frm.cpp", "options window's page frame", Created<COptionsPageDialog>("options page frame", nullptr)},
        {"options/association_options_dialog.cpp", "protocol handling",
         Created<CAssociationOptionsDialog>("protocol handling", nullptr)},
        {"options/general_options_page.cpp", "General page", Page<CGeneralOptionsDialog>("General page")},
        {"options/transfer_options_page.cpp", "Transfers page", Page<CTransferOptionsDialog>("Transfers page")},
        {"options/log_options_page.cpp", "Logging page", Page<CLogOptionsDialog>("Logging page")},
        {"options/extension_list_pages.cpp", "Text files page", Page<CTextFilesOptionsDialog>("Text files page")},
        {"options/extension_list_pages.cpp", "MODE Z page", Page<CDoNotCompressFilesOptionsDialog>("MODE Z page")},
        {"options/options_frm.cpp", "options window", ExpectOptionsPagesFit},
    };
    return cases;
}

// Not a test of its own: DialogTextsFit runs it once per language as a process of its own.
TEST(DialogTextsFitChildHalf, EveryControlShowsItsWholeText)
{
    if (testsupport::UseSecondRunLanguage().empty())
        GTEST_SKIP() << "run by DialogTextsFit";
    kittest::EnsureApplication();
    // The dialogs read their settings from the data folder, which is a test program's current one.
    testsupport::CIsolatedHome home;
    testsupport::CTempDir folder("corvane-dialog-fit");
    const fs::path previous = fs::current_path();
    fs::current_path(folder.Path());
    plib::SetTestAnswerFunction(nullptr);
    for (const SDialogCase& c : ClientDialogs()) {
        SCOPED_TRACE(c.name);
        c.measure();
        kittest::Settle();
    }
    fs::current_path(previous);
}

TEST(DialogTextsFit, InEnglishRussianAndUkrainian)
{
    for (const char* language : {"ENU", "RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "DialogTextsFitChildHalf.*");
}

// Every source file of the client that builds a dialog from the kit's tables has its dialogs
// measured above (the updater's own dialogs are measured by the updater's tests).
TEST(DialogTextsFit, EveryTableBuiltDialogIsMeasured)
{
    const char* sourceFolder = std::getenv("CORVANE_SOURCE_DIR");
    ASSERT_NE(sourceFolder, nullptr) << "CORVANE_SOURCE_DIR names the source tree";
    std::set<std::string> measured = {"updater/program/agreement_dialog.cpp", "updater/program/skylift_dialog.cpp"};
    for (const SDialogCase& c : ClientDialogs())
        measured.insert(c.source);
    std::set<std::string> building;
    const fs::path root(sourceFolder);
    for (const char* folder : {"uikit", "panes", "transfers", "servers", "options", "app", "updater"}) {
        for (const auto& file : fs::recursive_directory_iterator(root / folder)) {
            if (file.path().extension() != ".cpp")
                continue;
            std::ifstream in(file.path());
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find("BuildDialogControls(*this") != std::string::npos)
                building.insert(fs::relative(file.path(), root).string());
        }
    }
    ASSERT_FALSE(building.empty());
    for (const std::string& source : building)
        EXPECT_TRUE(measured.count(source)) << source << " builds a dialog that no case measures";
}

} // namespace
