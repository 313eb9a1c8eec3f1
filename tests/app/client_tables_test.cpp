// corvane-test: sanitize
// The client's shipped translation tables: their format, the English section's rows and the
// Russian and Ukrainian texts of the menus, the language names and the task dialog buttons.
#include "app/language/client_resources.h"
#include "app/language/translation.h"

#include "support/tstring_printer.h"

#include <gtest/gtest.h>

namespace {

// The rows ("key=value" without the line end) of one section of a table.
std::vector<plib::TString> SectionRows(const plib::TString& table, const plib::TString& language)
{
    const plib::TString header = L"[" + language + L"]\n";
    const int at = table.Find(header);
    if (at < 0)
        return {};
    const int end = table.Find(L"\n\n", static_cast<std::size_t>(at));
    const plib::TString body = table.Substr(at + header.Length(), end < 0 ? plib::TString::npos : end - at - header.Length() + 1);
    return body.Split(L"\r\n");
}

class ClientTablesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RegisterClientResources();
        GetCurrentLanguage() = L"RUS";
        Localization::SetTranslationTables(Localization::GetClientTranslationTables());
    }
};

TEST_F(ClientTablesTest, TablesHaveTheSectionFormat)
{
    for (const UINT id : Localization::GetClientTranslationTables()) {
        SCOPED_TRACE(id);
        const plib::TString table = LoadTextResource(id);
        ASSERT_FALSE(table.IsEmpty());
        EXPECT_EQ(table.Find(L"[ENU]\n"), 0);
        EXPECT_GT(table.Find(L"\n\n[RUS]\n"), 0);
        EXPECT_GT(table.Find(L"\n\n[UKR]\n"), 0);
        EXPECT_EQ(table.Substr(table.Length() - 3), plib::TString(L"\r\n\n"));
        for (const wchar_t* language : {L"ENU", L"RUS", L"UKR"}) {
            const std::vector<plib::TString> rows = SectionRows(table, language);
            EXPECT_FALSE(rows.empty()) << language;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                EXPECT_GT(rows[i].Find(L"="), 0) << rows[i].ToUtf8();
                EXPECT_NE(rows[i][0], L'[') << rows[i].ToUtf8();
                EXPECT_EQ(rows[i].Find(L"\n"), -1) << rows[i].ToUtf8();
                if (i > 0) {
                    EXPECT_LT(rows[i - 1], rows[i]) << "rows keep code-point order";
                }
            }
        }
    }
}

TEST_F(ClientTablesTest, EnglishRowsAreEmptyExceptTheLanguageNames)
{
    int rows = 0;
    for (const UINT id : Localization::GetClientTranslationTables()) {
        for (const plib::TString& row : SectionRows(LoadTextResource(id), L"ENU")) {
            ++rows;
            const bool name = row == L"ENU=English" || row == L"RUS=Русский" || row == L"UKR=Українська";
            EXPECT_TRUE(name || row.Substr(row.Length() - 1) == L"=") << row.ToUtf8();
        }
    }
    EXPECT_EQ(rows, 138 + 198);
}

// The "%s", "%d" and "%%" of a text, in order.
std::vector<plib::TString> Directives(const plib::TString& text)
{
    std::vector<plib::TString> directives;
    for (int i = 0; i + 1 < text.Length(); ++i) {
        if (text[i] == L'%') {
            directives.push_back(text.Substr(static_cast<std::size_t>(i), 2));
            ++i;
        }
    }
    return directives;
}

TEST_F(ClientTablesTest, TranslationsKeepTheDirectivesOfTheirKeysInOrder)
{
    for (const UINT id : Localization::GetClientTranslationTables()) {
        for (const wchar_t* language : {L"RUS", L"UKR"}) {
            for (const plib::TString& row : SectionRows(LoadTextResource(id), language)) {
                const int equals = row.Find(L"=");
                EXPECT_EQ(Directives(row.Substr(0, static_cast<std::size_t>(equals))),
                          Directives(row.Substr(static_cast<std::size_t>(equals) + 1)))
                    << row.ToUtf8();
            }
        }
    }
}

TEST_F(ClientTablesTest, RussianMenusButtonsAndLanguageNames)
{
    const struct {
        const wchar_t* english;
        const wchar_t* russian;
    } cases[] = {
        {L"&File", L"&Файл"},       {L"&View", L"&Вид"},         {L"&Help", L"&Справка"},
        {L"E&xit", L"В&ыход"},      {L"Options...", L"Параметры\u2026"},
        {L"OK", L"ОК"},             {L"&Yes", L"&Да"},           {L"&No", L"&Нет"},
        {L"&Retry", L"&Повторить"}, {L"Cancel", L"Отмена"},      {L"&Close", L"&Закрыть"},
        {L"ENU", L"English"},       {L"RUS", L"Русский"},        {L"UKR", L"Українська"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranslateTextToCString(c.english), plib::TString(c.russian));
}

} // namespace
