// What the options window tests share: the application, a temporary data folder that is the
// current folder (a test program's data folder is "."), the test answers of the message boxes, and
// the balloon tips on the screen.
#pragma once

#include "uikit/options_page.h"
#include "uikit/qt_string.h"
#include "tests/uikit/kit_test_app.h"
#include "language/translation.h"
#include "base/test_answers.h"
#include "options/options_file_check.h"
#include "support/temp_dir.h"
#include "support/tstring_printer.h"
#include "transfer/options.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace optionstest {

class COptionsFixture : public testing::Test {
protected:
    void SetUp() override
    {
        kittest::EnsureApplication();
        m_OldFolder = std::filesystem::current_path();
        std::filesystem::current_path(m_Folder.Path());
        GetCurrentLanguage() = L"ENU";
        WriteGeneralSettings(GeneralOptions{});
        WriteTransferOptions(TransferOptions{});
        GetOptionsPages().clear();
        plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            m_Questions.push_back(question);
            std::vector<plib::TString> texts = question.Texts;
            texts.push_back(question.Title);
            for (const auto& [fragment, answer] : m_Answers)
                for (const plib::TString& text : texts)
                    if (text.Find(fragment) >= 0)
                        return answer;
            if (question.Kind == L"task")
                return plib::TString(L"1");
            return std::nullopt;
        });
    }

    void TearDown() override
    {
        plib::SetTestAnswerFunction({});
        SetOptionsWriteFilter({});
        GetOptionsPages().clear();
        kittest::Settle();
        std::filesystem::current_path(m_OldFolder);
    }

    std::string ReadFile(const char* name) const { return m_Folder.ReadFile(name); }
    bool FileExists(const char* name) const { return std::filesystem::exists(m_Folder.Path() / name); }
    std::filesystem::path PathOf(const char* name) const { return m_Folder.Path() / name; }

    // The content texts of the message boxes asked so far.
    std::vector<plib::TString> AskedTexts() const
    {
        std::vector<plib::TString> texts;
        for (const plib::CTestQuestion& question : m_Questions)
            if (question.Kind == L"task" && !question.Texts.empty())
                texts.push_back(question.Texts[0]);
        return texts;
    }

    // Whether a balloon tip on the screen now shows `fragment`.
    static bool BalloonShows(const std::string& fragment)
    {
        for (const QString& text : kittest::BalloonTexts())
            if (text.contains(QString::fromStdString(fragment)))
                return true;
        return false;
    }

    testsupport::CTempDir m_Folder{"corvane-options"};
    std::filesystem::path m_OldFolder;
    // Answers by a fragment of the question's text or title (the first match wins); other message
    // boxes answer 1 (OK), other dialogs are cancelled.
    std::vector<std::pair<plib::TString, plib::TString>> m_Answers;
    std::vector<plib::CTestQuestion> m_Questions;
};

} // namespace optionstest
