// corvane-test: sanitize
// The client's shipped translation tables: their format, the English section's rows, the Russian
// and Ukrainian texts of the menus, the language names and the task dialog buttons, and that every
// text the sources hand to the translation functions has a row.
#include "language/client_resources.h"
#include "language/result_text.h"
#include "language/translation.h"
#include "base/file_utils.h"
#include "sftp/sftp_wire.h"
#include "transfer/clients/client_factory.h"
#include "transfer/ftp_error_code.h"
#include "url_handlers/url_schemes.h"

#include "support/temp_dir.h"
#include "support/tstring_printer.h"
#include "support/under_ci.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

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
    // The listed keys of the two tables, and the rows added since for texts that stayed English
    // (the pane's types, the transfer states, the trust questions, the updater, the About box, the
    // skipped name, the overwrite question's size and the move's source lines, the updater's refused
    // offer, the reason and the remedy for a listing the server did not begin in time...), the
    // size units above KB, and the names in the server windows' lists, the URL schemes'
    // descriptions and the protocol handling choices, the remedy for a server not saved, the
    // sentences the engine composes for its results, its words for SFTP failure statuses and the
    // SSH library's reasons for refusing a login or the server's algorithms.
    EXPECT_EQ(rows, 138 + 26 + 198 + 29 + 5 + 1 + 2 + 5 + 14 + 1 + 33 + 24 + 9);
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

// A key as a table row writes it, read back: "\\", "\r", "\n" and "\"" stand for a backslash, a
// carriage return, a line feed and a double quote.
std::wstring UnescapedKey(const plib::TString& row)
{
    const std::wstring text = row.Substr(0, static_cast<std::size_t>(row.Find(L"="))).ToStdWString();
    std::wstring key;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\\' || i + 1 == text.size()) {
            key += text[i];
            continue;
        }
        const wchar_t next = text[++i];
        key += next == L'r' ? L'\r' : next == L'n' ? L'\n' : next;
    }
    return key;
}

// The text of a run of C++ string literals (L"..." L"...", or narrow ones), its escapes decoded;
// false for an escape this reader does not know.
bool DecodeLiterals(const std::string& run, std::wstring& text)
{
    static const std::regex literal(R"re(L?"((?:[^"\\]|\\.)*)")re");
    text.clear();
    for (std::sregex_iterator it(run.begin(), run.end(), literal), end; it != end; ++it) {
        const std::wstring body = plib::TString::FromUtf8((*it)[1].str()).ToStdWString();
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (body[i] != L'\\') {
                text += body[i];
                continue;
            }
            const wchar_t next = body[++i];
            switch (next) {
            case L'n': text += L'\n'; break;
            case L'r': text += L'\r'; break;
            case L't': text += L'\t'; break;
            case L'\\': case L'"': case L'\'': text += next; break;
            case L'u':
                text += static_cast<wchar_t>(std::stoul(std::wstring(body, i + 1, 4), nullptr, 16));
                i += 4;
                break;
            default: return false;
            }
        }
    }
    return true;
}

// Texts that reach the translation through a variable: a result's own words ("Complete", "Access
// denied"...), the units of a size, the names of the protocols and data connection modes in the
// server windows' lists, the URL schemes' descriptions and the choices of the protocol handling
// dialog. Each is a key, and comes back translated in Russian.
TEST_F(ClientTablesTest, TextsTranslatedThroughAVariableAreKeysOfTheTables)
{
    std::vector<std::pair<std::string, plib::TString>> texts;
    for (const int code : {Ftp::kComplete, Ftp::kPathNotFound, Ftp::kFileNotFound, Ftp::kAccessDenied,
                           Ftp::kTransferComplete, Ftp::kCancelled, Ftp::kInProgress, Ftp::kConnectionLost,
                           Ftp::kError})
        texts.emplace_back("the text of code " + std::to_string(code), Ftp::FixedErrorCodeText(code));
    // One size per unit, from bytes to EB.
    for (ULONGLONG size = 6; size != 0; size = size < (1ull << 60) ? size << 10 : 0)
        texts.emplace_back("the unit of size " + std::to_string(size), plib::SplitByteSize(size).Unit);
    for (const plib::TString& name : {Ftp::PlainFtpText(), Ftp::SecureFtpText(), Ftp::ImplicitFtpsText(),
                                      Ftp::ExplicitFtpsText(), plib::TString(L"Auto"), Ftp::PassiveModeText(),
                                      Ftp::ActiveModeText()})
        texts.emplace_back("a server list's entry", name);
    ForEachUrlSchemeFn([&](const plib::TString& scheme, const plib::TString& description) {
        texts.emplace_back("the description of " + scheme.ToUtf8(), description);
    });
    for (const wchar_t* choice : {L"Ask", L"Revert", L"Ignore"})
        texts.emplace_back("a choice of the protocol handling dialog", choice);
    // Our words for an SFTP server's failure statuses, alone and before the server's own message.
    for (const std::uint32_t status : {SFTP::SSH_FX_NO_SUCH_FILE, SFTP::SSH_FX_PERMISSION_DENIED, SFTP::SSH_FX_FAILURE,
                                       SFTP::SSH_FX_BAD_MESSAGE, SFTP::SSH_FX_NO_CONNECTION, SFTP::SSH_FX_CONNECTION_LOST,
                                       SFTP::SSH_FX_OP_UNSUPPORTED, SFTP::SSH_FX_INVALID_HANDLE, SFTP::SSH_FX_NO_SUCH_PATH,
                                       SFTP::SSH_FX_FILE_ALREADY_EXISTS, SFTP::SSH_FX_WRITE_PROTECT, SFTP::SSH_FX_TIMEOUT}) {
        const plib::TString words = plib::TString::FromUtf8(SFTP::SftpStatusText(status));
        texts.emplace_back("the words for SFTP status " + std::to_string(status), words);
        texts.emplace_back("the words for SFTP status " + std::to_string(status) + " with a message", words + L" %s");
    }
    for (const auto& [what, text] : texts) {
        SCOPED_TRACE(what + ": " + text.ToUtf8());
        ASSERT_FALSE(text.IsEmpty());
        EXPECT_NE(Tr(text), text) << "no Russian row";
    }
    EXPECT_EQ(TrByteSize(6), plib::TString(L"6 байт"));
    EXPECT_EQ(TrByteSize(1536), plib::TString(L"1.50 КБ"));
    EXPECT_EQ(TrByteSize(5ull << 30), plib::TString(L"5.00 ГБ"));
}

// A result as the user sees it in Russian: the code's own words and every sentence the client
// composed are translated, a composed one with its arguments in the Russian sentence; what a server
// or the system said stays as it came, also where it is an argument of a composed sentence.
TEST_F(ClientTablesTest, ResultsShowTheClientsSentencesTranslatedWithTheirArguments)
{
    using Ftp::ComposedResult;
    const struct {
        const char* name;
        Ftp::ErrorCode result;
        bool detailed;
        const wchar_t* shown;
    } cases[] = {
        {"numbers", ComposedResult(L"The server ended the transfer after %d of %d bytes", Ftp::kConnectionLost, 100u, 2048ull),
         true, L"Сервер завершил передачу после 100 из 2048 байт"},
        {"one number", ComposedResult(L"The data connection stalled: no data within %d seconds", Ftp::kConnectionLost, 60),
         true, L"Соединение данных зависло: нет данных в течение 60 с"},
        {"the system's words", ComposedResult(L"Could not write the local file: %s", Ftp::kError, L"[28] No space left on device"),
         true, L"Не удалось записать локальный файл: [28] No space left on device"},
        {"two texts", ComposedResult(L"Cannot connect to %s: %s", Ftp::kConnectionLost, L"host", L"Connection refused"),
         true, L"Не удалось подключиться к host: Connection refused"},
        {"no arguments", ComposedResult(L"Transfer aborted", Ftp::kConnectionLost), true, L"Передача прервана"},
        {"the SSH library's words", ComposedResult(L"failed to negotiate host key algorithm", Ftp::kError), true,
         L"не удалось согласовать алгоритм ключа узла"},
        {"our words for an SFTP status", ComposedResult(L"Permission denied.", Ftp::kAccessDenied), true,
         L"Доступ запрещён."},
        {"our words for an SFTP status and the server's",
         ComposedResult(L"Permission denied. %s", Ftp::kAccessDenied, L"quota exceeded"), true,
         L"Доступ запрещён. quota exceeded"},
        {"quotes in the sentence",
         ComposedResult(L"The server did not answer within the reply time-out (%d s); to give it longer, raise \"Timeout "
                        L"(seconds)\" in the server's properties",
                        Ftp::kConnectionLost, 10),
         true,
         L"Сервер не ответил за время ожидания ответа (10 с); чтобы дать ему больше времени, увеличьте \"Время ожидания "
         L"(секунды)\" в свойствах сервера"},
        {"the code's words without details", ComposedResult(L"Transfer aborted", Ftp::kConnectionLost), false,
         L"Соединение потеряно"},
        {"a server's words", Ftp::ErrorCode(L"550 Permission denied", Ftp::kError), true, L"550 Permission denied"},
        {"a server's words that match a sentence", Ftp::ErrorCode(L"Transfer aborted", Ftp::kConnectionLost), true,
         L"Transfer aborted"},
        {"a composed text replaced since", Ftp::ErrorCode(ComposedResult(L"Transfer aborted", Ftp::kError), L"550 Gone"),
         true, L"550 Gone"},
        {"a copy keeps its sentence", Ftp::ErrorCode(ComposedResult(L"Transfer aborted", Ftp::kError), L""), true,
         L"Передача прервана"},
        {"the code's words", Ftp::ErrorCode(L"", Ftp::kError), true, L"Ошибка"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrResultText(c.result, c.detailed), plib::TString(c.shown)) << c.name;
    // The English text, as the logs show it, is the sentence filled in.
    EXPECT_EQ(cases[0].result.text, plib::TString(L"The server ended the transfer after 100 of 2048 bytes"));
}

// The end of the call that starts with the "(" at `open`: the index of its ")", or npos.
std::size_t CallEnd(const std::string& source, std::size_t open)
{
    int depth = 0;
    for (std::size_t i = open; i < source.size(); ++i) {
        if (source[i] == '"') {
            for (++i; i < source.size() && source[i] != '"'; ++i)
                if (source[i] == '\\')
                    ++i;
        } else if (source[i] == '(') {
            ++depth;
        } else if (source[i] == ')' && --depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// Every literal text that a source file of the program hands to a translation function (TranslateText
// or its short forms Tr and TrFormat) is a key of the English tables, so that it is translated
// whenever a language has a row for it. A text without a row stays English in every language. So is
// every sentence the engine composes for a result (ComposedResult, and ComposeSessionText in the SFTP
// session), which the user sees translated with its arguments (TrResultText); and the engine makes
// no result of a sentence of its own any other way (it would stay English).
TEST_F(ClientTablesTest, EveryTextTheSourcesTranslateIsAKeyOfTheTables)
{
    const char* sourceFolder = std::getenv("CORVANE_SOURCE_DIR");
    ASSERT_NE(sourceFolder, nullptr) << "CORVANE_SOURCE_DIR names the source tree";
    // The translation functions and their short forms.
    const std::regex call(
        R"re((?:^|[^A-Za-z0-9_:.>])(TranslateText|TranslateTextToCString|Tr|TrFormat)\s*\(\s*((?:L"(?:[^"\\]|\\.)*"\s*)+))re");
    // The engine's sentences: the pattern is the first argument, a literal.
    const std::regex composed(
        R"re((?:^|Ftp::|SFTP::|[^A-Za-z0-9_:.>])(ComposedResult|ComposeSessionText)\s*\(\s*((?:L?"(?:[^"\\]|\\.)*"\s*)+))re");
    // Every use of the composers but their own declarations.
    const std::regex composedCall(
        R"re((?:^|Ftp::|SFTP::|[^A-Za-z0-9_:.>])(ComposedResult|ComposeSessionText)\s*\((?!\s*const\b))re");
    // A result made of a sentence without its pattern: a literal where ErrorCode takes its text, a
    // session's end given a literal.
    const std::regex uncomposed(
        R"re(\bErrorCode\s*[({]\s*(?:plib::TString\s*\(\s*)?L"|\bSetEnd\s*\([^,()]*,\s*(?:std::string\s*\(\s*)?")re");
    const std::set<std::string> engineFolders = {"transfer", "sftp", "queue"};
    // The SSH library's reasons that a user meets most: a refused login and the server's
    // algorithms that the client cannot speak (the SFTP session shows them as sentences).
    const std::regex sshReason(
        R"re((?:CauseToDisconnect\(SSH_DISCONNECT_ILLEGAL_USER_NAME,|Choose\([^;]*?,)\s*("(?:[^"\\]|\\.)*"))re");
    // Texts handed over without a row: "file: text". None at present.
    const std::set<std::string> exceptions;

    std::set<std::wstring> keys;
    for (const UINT id : Localization::GetClientTranslationTables())
        for (const plib::TString& row : SectionRows(LoadTextResource(id), L"ENU"))
            keys.insert(UnescapedKey(row));
    ASSERT_GT(keys.size(), 300u);

    namespace fs = std::filesystem;
    const fs::path root(sourceFolder);
    const std::set<std::string> skipped = {"tests", "bench", "tools", "cmake", ".git"};
    std::size_t calls = 0;
    std::set<std::string> missing;
    std::size_t sshReasons = 0;
    // A translated text whose arguments take a result's own (English) words or the English size text
    // shows English in every language; so does the English size text anywhere outside base/.
    const std::regex englishPart(R"re(\.GetText\s*\(|\bFormatByteSize\s*\()re");
    const std::regex formatCall(R"re((?:^|[^A-Za-z0-9_:.>])TrFormat\s*\()re");
    std::set<std::string> english;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (it->is_directory() && (skipped.count(name) || name.rfind("build", 0) == 0)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h"))
            continue;
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        const std::string source = content.str();
        const std::string relative = fs::relative(path, root).string();
        for (std::sregex_iterator match(source.begin(), source.end(), formatCall), end; match != end; ++match) {
            const std::size_t open = static_cast<std::size_t>(match->position(0) + match->length(0) - 1);
            const std::string arguments = source.substr(open, CallEnd(source, open) - open + 1);
            if (std::regex_search(arguments, englishPart))
                english.insert(relative + ": TrFormat" + arguments);
        }
        if (relative.rfind("base/", 0) != 0 && source.find("FormatByteSize(") != std::string::npos)
            english.insert(relative + ": FormatByteSize");
        const bool engine = engineFolders.count(relative.substr(0, relative.find('/'))) > 0;
        // Each text that `pattern`'s group `group` matches must be a key; returns how many were matched.
        const auto checkKeys = [&](const std::regex& pattern, std::size_t group) {
            std::size_t matched = 0;
            for (std::sregex_iterator match(source.begin(), source.end(), pattern), end; match != end; ++match) {
                ++matched;
                std::wstring text;
                const std::string where = relative + ": " + (*match)[group].str();
                EXPECT_TRUE(DecodeLiterals((*match)[group].str(), text)) << where;
                if (!keys.count(text))
                    missing.insert(where);
            }
            return matched;
        };
        if (relative.rfind("sshlib/", 0) == 0)
            sshReasons += checkKeys(sshReason, 1);
        const std::size_t sentences = checkKeys(composed, 2);
        const std::ptrdiff_t composing = std::distance(std::sregex_iterator(source.begin(), source.end(), composedCall),
                                                       std::sregex_iterator());
        if (engine && static_cast<std::size_t>(composing) != sentences)
            ADD_FAILURE() << relative << ": a sentence composed from a pattern that is no literal";
        for (std::sregex_iterator match(source.begin(), source.end(), uncomposed), end; engine && match != end; ++match)
            ADD_FAILURE() << relative << ": a result of a sentence without its pattern (compose it with ComposedResult): "
                          << source.substr(static_cast<std::size_t>(match->position(0)), 80);
        for (std::sregex_iterator match(source.begin(), source.end(), call), end; match != end; ++match) {
            ++calls;
            std::wstring text;
            const std::string where = relative + ": " + (*match)[2].str();
            ASSERT_TRUE(DecodeLiterals((*match)[2].str(), text)) << where;
            if (!keys.count(text) && !exceptions.count(relative + ": " + plib::TString(text).ToUtf8()))
                missing.insert(where);
        }
    }
    EXPECT_GT(calls, 100u) << "the sources were read";
    EXPECT_GE(sshReasons, 2u) << "the SSH library's reasons were read";
    for (const std::string& where : missing)
        ADD_FAILURE() << "no row in the English tables for " << where;
    for (const std::string& where : english)
        ADD_FAILURE() << "an English text shown beside a translated one (use TrResultText or TrByteSize): " << where;
}

// What a command prints on its standard output, byte for byte; nullopt when it cannot be run or
// does not exit with 0.
std::optional<std::string> CommandOutput(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, got);
    if (::pclose(pipe) != 0)
        return std::nullopt;
    return output;
}

std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// FF FE and the UTF-16LE units of the text: a table as the build reads it.
std::string Utf16LeWithMark(const plib::TString& text)
{
    std::vector<char> bytes = {'\xff', '\xfe'};
    plib::AppendStringBytes(text, bytes);
    return std::string(bytes.data(), bytes.size() - 2);
}

// The tables are UTF-8 text in the repository, so that a change reads as text, and UTF-16LE with a
// byte-order mark in a checkout, which is what the build embeds: git converts between the two
// (the working-tree-encoding attribute) and leaves the line ends as written.
TEST(TranslationTableFiles, TheRepositoryKeepsTextAndACheckoutHoldsWhatTheBuildReads)
{
    const char* sourceFolder = std::getenv("CORVANE_SOURCE_DIR");
    ASSERT_NE(sourceFolder, nullptr) << "CORVANE_SOURCE_DIR names the source tree";
    const std::string git = "git -C '" + std::string(sourceFolder) + "' ";
    if (!CommandOutput(git + "rev-parse --git-dir >/dev/null 2>&1"))
        SKIP_OR_FAIL_UNDER_CI() << "the source tree is not a git checkout, or git is missing";
    RegisterClientResources();

    struct Table {
        const char* path;
        UINT embeddedId; // the client's resource built from it; 0 for the updater's own table
    };
    for (const Table& table : {Table{"app/resources/text_119.txt", 119}, Table{"app/resources/text_161.txt", 161},
                               Table{"updater/program/resources/text_174.txt", 0}}) {
        SCOPED_TRACE(table.path);
        const std::string path = table.path;
        const std::optional<std::string> attributes =
            CommandOutput(git + "check-attr working-tree-encoding text -- " + path);
        ASSERT_TRUE(attributes);
        EXPECT_NE(attributes->find("working-tree-encoding: UTF-16LE-BOM"), std::string::npos) << *attributes;
        EXPECT_NE(attributes->find("text: unset"), std::string::npos) << "no end-of-line conversion: " << *attributes;

        // The checkout's file, as the build reads it: a mark, then whole UTF-16LE units.
        const std::string file = ReadBytes(std::filesystem::path(sourceFolder) / path);
        ASSERT_GE(file.size(), 2u);
        ASSERT_EQ(file.substr(0, 2), std::string("\xff\xfe"));
        ASSERT_EQ(file.size() % 2, 0u);
        std::u16string units((file.size() - 2) / 2, u'\0');
        std::memcpy(units.data(), file.data() + 2, units.size() * 2);
        const plib::TString text = plib::FromUtf16(units.data(), units.size());
        EXPECT_EQ(Utf16LeWithMark(text), file) << "the file decodes and encodes back to its own bytes";
        if (table.embeddedId != 0) {
            EXPECT_TRUE(LoadTextResource(table.embeddedId) == text) << "the build embeds the checkout's file";
        }

        // What git stores for this very file is its text in UTF-8, without the mark: the hash of the
        // file as git cleans it equals the hash of that UTF-8 taken as it is.
        const testsupport::CTempDir folder("corvane-table-utf8");
        const std::filesystem::path utf8 = folder.WriteFile("table-as-utf8.txt", text.ToUtf8());
        const std::optional<std::string> stored = CommandOutput(git + "hash-object --path=" + path + " " + path);
        const std::optional<std::string> ofUtf8 = CommandOutput(git + "hash-object --no-filters '" + utf8.string() + "'");
        ASSERT_TRUE(stored && ofUtf8);
        EXPECT_EQ(*stored, *ofUtf8);

        // And the other way: the committed text has no zero byte, and a checkout of it is the mark and
        // its UTF-16LE units, line ends as committed.
        const std::optional<std::string> committed = CommandOutput(git + "cat-file blob HEAD:" + path);
        const std::optional<std::string> checkedOut = CommandOutput(git + "cat-file --filters HEAD:" + path);
        ASSERT_TRUE(committed && checkedOut);
        EXPECT_EQ(committed->find('\0'), std::string::npos);
        EXPECT_NE(committed->find("\r\n"), std::string::npos);
        EXPECT_EQ(*checkedOut, Utf16LeWithMark(plib::TString::FromUtf8(*committed)));
    }
}

} // namespace
