// corvane-test: sanitize
// The client in Russian: the first-start question and the About box (their texts as the test
// answer provider receives them), the pane's folder type, a finished transfer's status, its line in
// the status history, the sizes and the pane's dates. The whole program runs in Russian, as after a start with "/language=RUS".
#include "app/client_app.h"
#include "app/default_handler_check.h"
#include "language/client_resources.h"
#include "language/translation.h"
#include "base/test_answers.h"
#include "../uikit/kit_test_app.h"
#include "uikit/file_entries.h"
#include "queue/file_transfer.h"
#include "../queue/job_test_support.h"
#include "support/tstring_printer.h"
#include "../url_handlers/url_handler_env.h"

#include <gtest/gtest.h>

#include <vector>

using plib::TString;

namespace {

class RussianTexts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kittest::EnsureApplication();
        RegisterClientResources();
        GetCurrentLanguage() = L"RUS";
        Localization::SetTranslationTables(Localization::GetClientTranslationTables());
    }

    void SetUp() override
    {
        plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<TString> {
            m_Questions.push_back(question);
            return TString(L"7");   // No, or the OK of a message
        });
    }
    void TearDown() override { plib::SetTestAnswerFunction({}); }

    static bool AnyTextStartsWith(const plib::CTestQuestion& question, const wchar_t* start)
    {
        for (const TString& text : question.Texts)
            if (text.Find(start) == 0)
                return true;
        return false;
    }

    std::vector<plib::CTestQuestion> m_Questions;
};

TEST_F(RussianTexts, TheFirstStartQuestionAndTheAboutBox)
{
    urltest::CDesktopSession session;
    CheckDefaultHandler();
    ASSERT_EQ(m_Questions.size(), 1u);
    const plib::CTestQuestion& question = m_Questions[0];
    EXPECT_EQ(question.MainInstruction, TString(L"Программа передачи файлов по умолчанию"));
    EXPECT_TRUE(AnyTextStartsWith(question, L"Corvane сейчас не является программой передачи файлов по умолчанию. "
                                            L"Сделать его программой по умолчанию?\n\nЕсли выбрать «Да», Corvane "
                                            L"Client будет открывать следующие URL: ftp://, sftp://, ftpsx://, ftpsi://."));

    m_Questions.clear();
    ShowAboutBox();
    ASSERT_EQ(m_Questions.size(), 1u);
    EXPECT_EQ(m_Questions[0].Title, TString(L"О программе"));
    EXPECT_EQ(m_Questions[0].MainInstruction, TString(L"Corvane Client"));
    EXPECT_TRUE(AnyTextStartsWith(m_Questions[0], L"Версия "));
    bool notice = false;
    for (const TString& text : m_Questions[0].Texts)
        notice = notice || text.Find(L"Все права защищены.") > 0;
    EXPECT_TRUE(notice);
}

TEST_F(RussianTexts, PaneTypesTransferStatesAndDates)
{
    EXPECT_EQ(GetShellFileInfo(TString(L"/tmp/")).TypeName, TString(L"Папка"));
    EXPECT_EQ(GetShellFileInfo(TString(L"/tmp/data.zzqq")).TypeName, TString(L"Файл ZZQQ"));
    // The desktop's types by their Russian descriptions, whatever the process's locale.
    const std::pair<const wchar_t*, const wchar_t*> types[] = {
        {L"/tmp/report.pdf", L"Документ PDF"},
        {L"/tmp/notes.txt", L"Текстовый документ"},
        {L"/tmp/photo.png", L"Изображение PNG"},
    };
    for (const auto& [name, type] : types)
        EXPECT_EQ(GetShellFileInfo(TString(name)).TypeName, TString(type)) << TString(name).ToUtf8();

    const struct {
        int code;
        const wchar_t* text;
        const wchar_t* shown;
    } states[] = {
        {Ftp::kTransferComplete, L"", L"Завершено"},
        {Ftp::kTransferComplete, L"Complete", L"Завершено"},
        {Ftp::kComplete, L"", L"Завершено"},
        {Ftp::kCancelled, L"", L"Отменено"},
        {Ftp::kConnectionLost, L"", L"Соединение потеряно"},
        // A server's own words are shown as they came.
        {Ftp::kError, L"550 Permission denied", L"550 Permission denied"},
    };
    for (const auto& state : states) {
        CFileTransfer::CTransferStatus status;
        status.state = CFileTransfer::CTransferStatus::kActive;
        status.result = Ftp::ErrorCode(state.text, state.code);
        EXPECT_EQ(status.GetText(true), TString(state.shown)) << state.code << " " << TString(state.text).ToUtf8();
    }

    // A transfer's final report in the status history: the result's own words translated, in
    // lower case; a server's words as they came.
    const struct {
        int code;
        const wchar_t* text;
        const char* line;
    } reports[] = {
        {Ftp::kTransferComplete, L"", "Передача /remote/a.bin : завершено"},
        {Ftp::kAccessDenied, L"", "Передача /remote/a.bin : доступ запрещён"},
        {Ftp::kError, L"550 Permission denied", "Передача /remote/a.bin : 550 permission denied"},
    };
    for (const auto& report : reports) {
        auto window = std::make_shared<jobtest::CWindowRecorder>();
        auto job = CFileTransfer::CreateFileTransfer();
        job->SetWindow(window);
        WIN32_FIND_DATAW entry{};
        entry.cFileName = L"/remote/a.bin";
        SetFindDataSize(entry, 6);
        job->SetSourceEntry(entry);
        job->OnTransfer(Ftp::ErrorCode(report.text, report.code), false, L"/tmp/a.bin", L"/remote/a.bin", 6, 6);
        EXPECT_EQ(window->Messages(), std::vector<std::string>{report.line});
    }

    // Sizes carry Russian units; the number keeps its '.'.
    const std::pair<ULONGLONG, const wchar_t*> sizes[] = {
        {6, L"6 байт"}, {1536, L"1.50 КБ"}, {10ull << 20, L"10.0 МБ"}, {5ull << 30, L"5.00 ГБ"}, {~0ull, L"15.9 ЭБ"},
    };
    for (const auto& [size, text] : sizes)
        EXPECT_EQ(TrByteSize(size), TString(text)) << size;

    // 15 December 2026, 07:12:30: the date in the Russian way, no English month name.
    SYSTEMTIME parts{};
    parts.wYear = 2026;
    parts.wMonth = 12;
    parts.wDay = 15;
    parts.wHour = 7;
    parts.wMinute = 12;
    parts.wSecond = 30;
    FILETIME time{};
    ASSERT_TRUE(SystemTimeToFileTime(&parts, &time));
    const TString date = FormatFileDate(time);
    EXPECT_GE(date.Find(L"15.12.2026"), 0) << date.ToUtf8();
    EXPECT_LT(date.Find(L"Dec"), 0) << date.ToUtf8();
}

} // namespace
