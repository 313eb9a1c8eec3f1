// corvane-test: sanitize
// Translation of UI texts over small fixture tables registered by the test: the lookup rules, the
// unescaping, ellipsis and "&" steps, ill-formed texts, and the cache under concurrent callers.
#include "language/translation.h"

#include "support/log_capture.h"
#include "support/tstring_printer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT kFirstTable = 9119;
constexpr UINT kSecondTable = 9161;

// A table as the program's resources hold it: FF FE, then the text as UTF-16LE, no terminator.
std::vector<char> TableBytes(const plib::TString& text)
{
    std::vector<char> bytes = {'\xff', '\xfe'};
    plib::AppendStringBytes(text, bytes);
    bytes.resize(bytes.size() - 2);
    return bytes;
}

// The first table has an empty row that the second fills, a Ukrainian-only row that a Russian
// lookup must not take, and rows with escapes; the second ends with its "[UKR]" section.
const wchar_t kFirstTableText[] =
    L"[ENU]\n"
    L"ENU=English\r\n"
    L"Reload=\r\n"
    L"RUS=Русский\r\n"
    L"\n"
    L"[RUS]\n"
    L"'%s' was not found in\\r\\n%s='%s' не найден в\\r\\n%s\r\n"
    L"Backslash row=a\\\\nb\r\n"
    L"Filled later=\r\n"
    L"Quoted \\\"row\\\"=Строка в \\\"кавычках\\\"\r\n"
    L"Reload=Обновить\r\n"
    L"RUS=Русский\r\n"
    L"Tabbed=one\\ttwo\r\n"
    L"Trailing space =с пробелом \r\n"
    L"Yes=Да\r\n"
    L"\n"
    L"[UKR]\n"
    L"Only Ukrainian=Лише українською\r\n"
    L"Ukrainian row=Український рядок\r\n"
    L"Reload=Перезавантажити\r\n"
    L"\n";

const wchar_t kSecondTableText[] =
    L"[ENU]\n"
    L"Filled later=\r\n"
    L"\n"
    L"[RUS]\n"
    L"Filled later=Заполнено во второй таблице\r\n"
    L"Path with a backslash\\\\n=Путь\r\n"
    L"Percent %d%%=Процент %d%%\r\n"
    L"\n"
    L"[UKR]\n"
    L"Last row=Останній рядок\r\n"
    L"\n";

class TranslationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        plib::SetCustomResource(kFirstTable, L"TEXT", TableBytes(kFirstTableText));
        plib::SetCustomResource(kSecondTable, L"TEXT", TableBytes(kSecondTableText));
        GetCurrentLanguage() = L"RUS";
        Localization::SetTranslationTables({0, kFirstTable, 4242, kSecondTable});
    }

    // The cache is per text, not per language: a case in another language uses texts of its own.
    void TearDown() override { GetCurrentLanguage() = L"RUS"; }
};

struct TranslationCase {
    const char* name;
    const wchar_t* language;
    const wchar_t* text;
    const wchar_t* expected;
};

TEST_F(TranslationTest, LookupRulesAndTextSteps)
{
    const TranslationCase cases[] = {
        {"a text no table has comes back unchanged", L"RUS", L"No such row", L"No such row"},
        {"the empty text comes back empty", L"RUS", L"", L""},
        {"a plain row", L"RUS", L"Reload", L"Обновить"},
        {"an untranslated text ending in three full stops gets the ellipsis", L"RUS", L"Please wait...",
         L"Please wait\u2026"},
        {"an untranslated text with backslash and n gets a line break", L"RUS", L"one\\ntwo", L"one\ntwo"},
        {"one leading & is put back in front of the translation", L"RUS", L"&Reload", L"&Обновить"},
        {"all leading & are removed and one is put back", L"RUS", L"&&Yes", L"&Да"},
        {"& with a trailing ellipsis is not retried", L"RUS", L"&Reload...", L"&Reload\u2026"},
        {"an empty row in the first table gives way to the second", L"RUS", L"Filled later",
         L"Заполнено во второй таблице"},
        {"a row of another language's section is not taken", L"RUS", L"Only Ukrainian", L"Only Ukrainian"},
        {"the section that ends the last table finds its rows", L"UKR", L"Last row", L"Останній рядок"},
        {"UKR finds its own rows of the first table", L"UKR", L"Ukrainian row", L"Український рядок"},
        {"backslash backslash n in a value gives a backslash and a line break", L"RUS", L"Backslash row",
         L"a\\\nb"},
        {"a key with a backslash is found through its escaped row", L"RUS", L"Path with a backslash\\n",
         L"Путь"},
        {"double quotes in key and value", L"RUS", L"Quoted \"row\"", L"Строка в \"кавычках\""},
        {"tab escape in a value", L"RUS", L"Tabbed", L"one\ttwo"},
        {"spaces at the ends of key and value remain", L"RUS", L"Trailing space ", L"с пробелом "},
        {"a language without a section leaves texts untranslated", L"DEU", L"Reload...", L"Reload\u2026"},
    };
    for (const TranslationCase& c : cases) {
        SCOPED_TRACE(c.name);
        GetCurrentLanguage() = c.language;
        EXPECT_EQ(plib::TString(TranslateText(c.text).str()), plib::TString(c.expected));
        // A second call answers from the cache with the same text.
        EXPECT_EQ(TranslateTextToCString(c.text), plib::TString(c.expected));
    }
}

TEST_F(TranslationTest, DirectivesAreFilledInOrderAndMissingOnesComeOutEmpty)
{
    // The key holds CR LF and is found through its escaped row.
    EXPECT_EQ(plib::TString((TranslateText(L"'%s' was not found in\r\n%s") % L"a.txt" % L"/home").str()),
              plib::TString(L"'a.txt' не найден в\r\n/home"));
    EXPECT_EQ(plib::TString((TranslateText(L"Percent %d%%") % 42).str()), plib::TString(L"Процент 42%"));
    // Too few or too many arguments are no error.
    EXPECT_EQ(plib::TString(TranslateText(L"Percent %d%%").str()), plib::TString(L"Процент %"));
    EXPECT_EQ(plib::TString((TranslateText(L"Reload") % 1 % L"x").str()), plib::TString(L"Обновить"));
}

// The short forms fill the translated text as the formatter does, whatever form a text argument
// takes: our strings, wide C strings and standard wide strings, beside numbers.
TEST_F(TranslationTest, ShortFormsTranslateAndFillTextsOfEveryForm)
{
    EXPECT_EQ(Tr(L"Reload"), plib::TString(L"Обновить"));
    EXPECT_EQ(Tr(L"&Reload..."), plib::TString(L"&Reload\u2026"));
    const struct {
        const char* name;
        plib::TString filled;
        const wchar_t* expected;
    } cases[] = {
        {"our strings", TrFormat(L"'%s' was not found in\r\n%s", plib::TString(L"a.txt"), plib::TString(L"/home")),
         L"'a.txt' не найден в\r\n/home"},
        {"a wide C string and a standard wide string",
         TrFormat(L"'%s' was not found in\r\n%s", L"b.txt", std::wstring(L"/tmp")), L"'b.txt' не найден в\r\n/tmp"},
        {"a name with a percent sign is taken as it is",
         TrFormat(L"'%s' was not found in\r\n%s", plib::TString(L"100%d"), L"/"), L"'100%d' не найден в\r\n/"},
        {"a number", TrFormat(L"Percent %d%%", 42), L"Процент 42%"},
        {"a size", TrFormat(L"%d of %s", std::size_t{7}, plib::TString(L"all")), L"7 of all"},
        {"a missing argument comes out empty", TrFormat(L"Percent %d%%"), L"Процент %"},
        {"a surplus argument is dropped", TrFormat(L"Reload", 1, plib::TString(L"x")), L"Обновить"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.filled, plib::TString(c.expected));
    }
}

TEST_F(TranslationTest, IllFormedTextsShowLiterallyWithoutThrowing)
{
    const struct {
        const wchar_t* text;
        const wchar_t* expected;
    } cases[] = {
        {L"Done 100%", L"Done 100%"},
        {L"Unknown directive %y and %s", L"Unknown directive %y and %s"},
    };
    for (const auto& c : cases) {
        testsupport::CLogCapture log;
        plib::TString shown;
        EXPECT_NO_THROW(shown = plib::TString((TranslateText(c.text) % L"argument").str()));
        EXPECT_EQ(shown, plib::TString(c.expected));
        EXPECT_NO_THROW(shown = TranslateTextToCString(c.text));
        EXPECT_EQ(shown, plib::TString(c.expected));
        // One assertion line, at the first translation of the text.
        EXPECT_EQ(log.Count("TranslateText"), 1) << log.Dump();
        EXPECT_TRUE(log.Contains("TranslateText", plib::LogAssertionFailure)) << log.Dump();
    }
}

TEST_F(TranslationTest, EightThreadsGetOneTextFromOneSearch)
{
    const plib::TString text = L"Reload every";
    constexpr int kThreads = 8;
    std::vector<plib::TString> results(kThreads);
    std::atomic<int> ready{0};
    const std::uint64_t searchesBefore = Localization::GetTableSearchCount();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            results[i] = TranslateTextToCString(text);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const plib::TString& result : results)
        EXPECT_EQ(result, text);
    EXPECT_EQ(Localization::GetTableSearchCount() - searchesBefore, 1u);
    EXPECT_EQ(TranslateTextToCString(text), text);
    EXPECT_EQ(Localization::GetTableSearchCount() - searchesBefore, 1u);
}

TEST(TextResourceTest, LoadsWithoutMarkAndGivesEmptyForMissingIds)
{
    plib::SetCustomResource(9001, L"TEXT", TableBytes(L"[ENU]\nA=\r\n\n"));
    EXPECT_EQ(LoadTextResource(9001), plib::TString(L"[ENU]\nA=\r\n\n"));
    EXPECT_EQ(LoadTextResource(9002), plib::TString());
    EXPECT_EQ(LoadTextResource(0), plib::TString());
}

} // namespace
