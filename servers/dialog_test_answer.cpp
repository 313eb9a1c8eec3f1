/*
 * Asks the test answer provider for a dialog's answer and parses it only when the question was
 * answered: commas split the text, the first part must trim to "ok", and each later part splits at
 * its first "=".
 */
#include "servers/dialog_test_answer.h"

std::optional<DialogTestFields> ParseDialogTestAnswer(const plib::TString& answer)
{
    std::vector<plib::TString> parts = answer.Split(L",");
    if (parts.empty() || !(parts.front().Trim() == plib::TString(L"ok")))
        return std::nullopt;
    DialogTestFields fields;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const int equals = parts[i].Find(L"=");
        if (equals < 0)
            return std::nullopt;
        // Only the key is trimmed, so "ok, Host = a" gives the key "Host" and the value " a".
        fields.emplace_back(parts[i].Substr(0, static_cast<std::size_t>(equals)).Trim(),
                            parts[i].Substr(static_cast<std::size_t>(equals) + 1));
    }
    return fields;
}

CDialogTestAnswer AskDialogTestAnswer(const plib::CTestQuestion& question)
{
    const plib::CTestAnswer answer = plib::AskTestAnswerProvider(question);
    CDialogTestAnswer result;
    result.Active = answer.State != plib::TestAnswerState::NotActive;
    if (answer.State == plib::TestAnswerState::Answered)
        result.Fields = ParseDialogTestAnswer(answer.Text);
    return result;
}
