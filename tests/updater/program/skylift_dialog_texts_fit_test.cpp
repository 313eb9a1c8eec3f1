// The updater's dialogs in English, Russian and Ukrainian: every control shows its whole text
// (measured with its font and the style's margins against its width). Each language runs in a
// process of its own, because a process translates in one language for its life.
#include "updater/program/agreement_dialog.h"
#include "updater/program/skylift_dialog.h"
#include "updater/program/skylift_resources.h"

#include "language/translation.h"
#include "tests/uikit/dialog_text_fit.h"
#include "tests/uikit/kit_test_app.h"
#include "support/second_run_language.h"
#include "support/stand_in.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Not a test of its own: SkyliftDialogTextsFit runs it once per language as a process of its own.
TEST(SkyliftDialogTextsFitChildHalf, EveryControlShowsItsWholeText)
{
    // The updater's own tables, not the client's.
    const char* language = std::getenv(testsupport::kSecondRunLanguage);
    if (!language)
        GTEST_SKIP() << "run by SkyliftDialogTextsFit";
    RegisterSkyliftResources();
    GetCurrentLanguage() = plib::TString::FromUtf8(language);
    Localization::SetTranslationTables(GetSkyliftTranslationTables());
    kittest::EnsureApplication();
    testsupport::CIsolatedHome home;

    CAgreementDialog agreement;
    agreement.Create();
    kittest::ExpectTextsFit("licence agreement", agreement);

    CSkyliftDialog::CSettings settings;
    settings.GetEntries = [] { return std::vector<CSkyliftConfigEntry>(); };
    CSkyliftDialog updater(settings);
    updater.Create();
    kittest::ExpectTextsFit("updater window", updater);
    kittest::Settle();
}

TEST(SkyliftDialogTextsFit, InEnglishRussianAndUkrainian)
{
    for (const char* language : {"ENU", "RUS", "UKR"})
        testsupport::ExpectSecondRunPasses(language, "SkyliftDialogTextsFitChildHalf.*");
}

} // namespace
