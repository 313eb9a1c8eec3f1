// What the server window tests share: answers to the program's questions from rules, and the home
// with the client's data folder that such a test program works in.
#pragma once

#include "../uikit/kit_test_app.h"
#include "uikit/task_dialog_config.h"
#include "language/client_resources.h"
#include "base/data_folder.h"
#include "base/test_answers.h"
#include "platform/qt/gui_dispatcher.h"
#include "support/stand_in.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace servertest {

// The client's data folder inside a home of the test program's own (one per program).
struct CClientHome {
    CClientHome() { plib::GetDataFolderProgramName() = L"CorvaneClient"; }
    testsupport::CIsolatedHome Home;
};

inline void EnsureGui()
{
    static bool installed = false;
    kittest::EnsureApplication()->setQuitOnLastWindowClosed(false);
    if (!installed) {
        InstallQtInvokerWindows();
        RegisterClientResources();
        installed = true;
    }
}

// Answers the program's questions from rules (kind, a fragment of any of its texts, the answer), the
// first matching rule first; a rule made with `once` answers one question only. Every question is
// recorded as "kind: title | instruction | texts...".
class CAnswers {
public:
    CAnswers()
    {
        plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            std::lock_guard<std::mutex> lock(m_Lock);
            std::wstring record = question.Kind.ToStdWString() + L": " + question.Title.ToStdWString() + L" | " +
                                  question.MainInstruction.ToStdWString();
            for (const plib::TString& text : question.Texts)
                record += L" | " + text.ToStdWString();
            m_Asked.push_back(record);
            for (auto rule = m_Rules.begin(); rule != m_Rules.end(); ++rule) {
                if (rule->Kind != question.Kind.ToStdWString() || record.find(rule->Fragment) == std::wstring::npos)
                    continue;
                const std::wstring answer = rule->Answer;
                if (rule->Once)
                    m_Rules.erase(rule);
                return plib::TString(answer);
            }
            return std::nullopt;
        });
    }
    ~CAnswers() { plib::SetTestAnswerFunction({}); }

    CAnswers& Add(const std::wstring& kind, const std::wstring& fragment, const std::wstring& answer, bool once = false)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Rules.push_back({kind, fragment, answer, once});
        return *this;
    }
    std::vector<std::wstring> Asked(const std::wstring& kind)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<std::wstring> asked;
        for (const std::wstring& record : m_Asked)
            if (record.rfind(kind + L":", 0) == 0)
                asked.push_back(record);
        return asked;
    }

private:
    struct CRule {
        std::wstring Kind;
        std::wstring Fragment;
        std::wstring Answer;
        bool Once;
    };
    std::mutex m_Lock;
    std::vector<CRule> m_Rules;
    std::vector<std::wstring> m_Asked;
};

} // namespace servertest
