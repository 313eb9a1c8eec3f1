// A window's texts in another language: a text keeps the translation it was first given for the
// rest of the process, so a test shows one language per process. A test checks the English window
// itself and runs its program again for another language, with only the tests of a suite whose
// name ends in "ChildHalf" (not registered with CTest); that run makes the language the program's
// before any text is translated.
//
// For test programs that link the client's translation tables (corvane_language and
// corvane_client_resources).
#pragma once

#include "language/client_resources.h"
#include "language/translation.h"
#include "support/child_run.h"
#include "support/peers.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

// The environment variable that names the language of the second run.
constexpr const char* kSecondRunLanguage = "CORVANE_TEST_SECOND_RUN_LANGUAGE";

// In the second run: makes the language it was started for the program's, before any text is
// translated, and gives its id; empty in a run that was not started so (the caller skips).
inline std::string UseSecondRunLanguage()
{
    const char* language = std::getenv(kSecondRunLanguage);
    if (!language)
        return {};
    RegisterClientResources();
    GetCurrentLanguage() = plib::TString::FromUtf8(language);
    Localization::SetTranslationTables(Localization::GetClientTranslationTables());
    return language;
}

// The suite of a second run: the tests of `Fixture` in the run's language, made the program's before
// the fixture sets up. In a run that was not started for a language (CTest's, a whole run of the
// program) its tests skip: their English test runs them.
//
//     using PaneInLanguageChildHalf = testsupport::CSecondRunSuite<Pane>;
//     TEST_F(PaneInLanguageChildHalf, ColumnsShowTextsWhole) { ... }
template <class Fixture>
class CSecondRunSuite : public Fixture {
protected:
    void SetUp() override
    {
        if (UseSecondRunLanguage().empty())
            GTEST_SKIP() << "run by its English test in a process of its own";
        Fixture::SetUp();
    }
};

// Runs this program again in `language` with only the tests that `filter` names, and expects
// exactly one of them to run and pass.
inline void ExpectSecondRunPasses(const std::string& language, const std::string& filter)
{
    CScopedEnv env;
    env.Set(kSecondRunLanguage, language);
    ExpectChildRunPasses(filter);
}

}  // namespace testsupport
