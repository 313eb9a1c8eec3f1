// The answer form that the server manager's modal dialogs take from the test answer provider
// (base/test_answers.h): "cancel" (or an empty answer) for Cancel, else "ok" optionally followed by
// ",Key=Value" assignments that are typed into the dialog's fields before OK is pressed. A value
// runs to the next "," (it cannot hold one) and may be empty.
//
// Threads: any; pure.
#pragma once

#include "base/test_answers.h"
#include "base/tstring.h"

#include <optional>
#include <utility>
#include <vector>

using DialogTestFields = std::vector<std::pair<plib::TString, plib::TString>>;

// The assignments of an "ok" answer in order; std::nullopt for Cancel, and for an answer that is
// neither (it is logged as such by the caller's question).
std::optional<DialogTestFields> ParseDialogTestAnswer(const plib::TString& answer);

// The provider's answer to a dialog's question: Active false when the provider is not active (the
// dialog is shown as usual); else Fields holds the assignments of an "ok" answer, or std::nullopt
// for Cancel (also for an unanswered question and a malformed answer).
struct CDialogTestAnswer {
    bool Active = false;
    std::optional<DialogTestFields> Fields;
};
CDialogTestAnswer AskDialogTestAnswer(const plib::CTestQuestion& question);
