// corvane-test: sanitize
// The client's shipped translation tables: their format, the English section's rows, the Russian
// and Ukrainian texts of the menus, the language names and the task dialog buttons, and that every
// text the sources hand to the translation functions has a row.
#include "language/client_resources.h"
#include "language/result_text.h"
#include "language/translation.h"
#include "base/cert_trust.h"
#include "base/file_utils.h"
#include "sftp/sftp_wire.h"
#include "transfer/clients/client_factory.h"
#include "transfer/ftp_error_code.h"
#include "url_handlers/url_schemes.h"

#include "support/temp_dir.h"
#include "support/tstring_printer.h"
#include "support/under_ci.h"

#include <gtest/gtest.h>

#include <cctype>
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
    // SSH library's reasons for refusing a login or the server's algorithms; the texts that
    // reach the translation through a helper, a constant or a table (the trust questions' labels,
    // the local copy's errors, the skipped names' reasons, the time units, the file kinds...); and
    // the words for SFTP failure statuses after the path of a refused SFTP listing; the schemes that
    // the balloon for an unknown scheme offers; our words for a certificate's problems and the
    // sentences of its refusal; what the server holds of a text-mode upload against the file's two
    // forms; an SFTP download that ended before the file's size at its opening, or whose file changed
    // while it was copied; the arguments of a command line that were not opened; where a rename that
    // replaces a file left it when the rename failed; a local copy's replacement of an entry of the
    // other kind, what the folder it would delete holds, and the entries it did not copy; an FTP
    // download whose bytes differ from the server's file; a folder whose entries a damaged saved
    // list lost; a move's source kept because it changed while it was copied, or could not be looked
    // at again; an upload not proven because the server did not answer an earlier store in time; a
    // value after "/language" that names no language of the client, and how many arguments not
    // opened the hand-over counts without naming them; an FTP log-in that the server did not confirm,
    // or for which it wants an account; a local copy's working file without a free name, a replaced
    // entry it kept aside and why, and the kinds of entries it leaves out (its "Could not replace" went);
    // a text download short of its written length, and one whose line ends leave its length unproven
    // (the same bytes twice, or other bytes the second time); the stores the start cannot read, whose
    // changes will not be saved; a local link to a folder that a transfer does not enter, the two
    // reasons of a loop of server folders, and a listing that names an entry twice (the scan's
    // "already scanned through a link" went); the Status cell of a copy that is not proven (sent or
    // received); the reasons of a copy that is not proven (which part nothing checked, nothing
    // measured, no byte moved, a text's line ends, no size, a file that changed, for a download and an
    // upload) and the close's progress window; the overwrite question and the import's tip that name the
    // folder of the server they replace, and a server that another window changed or removed (the server
    // manager's refusal and a pane's password not remembered); a link in a download's local target (the
    // scan's reason, the job's and the local file's sentences) and a downloaded file that could not be
    // put in the place of the file it replaces; a replacing download whose folder refused its working
    // file, or whose working file was replaced, a local Delete stopped by a link or a mount point, and
    // a moved server folder that leads into a loop; an entry that the collision scan left out of a folder;
    // the two bounds of a walk of a server tree; a transfer that another window of the client runs, and a
    // downloaded file that something else wrote to as well; the close's progress window while it reads
    // the rest of the saved list; less the refusal of a path too long for a copy or a drag, which no
    // path meets any more; the decimal sign of a size; the Status cell of a folder whose entries are
    // being found; the SFTP engine's reasons for refusing a resume; how many names a message leaves
    // to the log; a row whose lock file cannot be made, and a row that waits for another row of its
    // window to the same file; a server folder that an upload does not replace; the pane's Download
    // and Upload commands, whose bare words name a transfer's type; an entry that a move's walk did not
    // list, and the two refusals of a download's local file (another file at its name, a file whose
    // bytes are not the first part of the server's); the name a pane gives a new folder; a drop that
    // its file manager never asked for (the message and its two reasons), the question of a file
    // against a server folder (its title and message), and a server that does not list a folder
    // with STAT -a; an upload's Resume onto a server file that is not its start (the question asked
    // again, its "Overwrite", the row that fails and keeps the file, and the scan's look at the file);
    // another file or folder at a replacing download's name than the one its question showed,
    // another row's download at a row's name, and another entry put at a local copy's name after its
    // question (a reason, and where it was kept); a host key that nothing trusted and nobody accepted
    // (and how to trust it); an SFTP download that went on past the file's size at its opening, and a
    // file time that a transfer could not carry over.
    EXPECT_EQ(rows, 138 + 26 + 198 + 29 + 5 + 1 + 2 + 5 + 14 + 1 + 38 + 24 + 9 + 23 + 9 + 1 + 12 + 2 + 2 + 1 + 4 + 7 + 1 + 1 + 2 + 1 + 2 + 2 + 6 + 3 + 1 + 3 + 2 + 11 + 4 + 4 + 5 + 1 + 2 + 2 + 1 - 1 + 1 + 1 + 4 + 1 + 2 + 1 + 2 + 3 + 1 + 3 + 2 + 1 + 4 + 3 + 2 + 1 + 2);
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

// The translation of `key` in `language` as the client's tables hold it; empty without a row.
plib::TString TableRowValue(const plib::TString& language, const plib::TString& key)
{
    for (const UINT id : Localization::GetClientTranslationTables())
        for (const plib::TString& row : SectionRows(LoadTextResource(id), language))
            if (row.Find(key + L"=") == 0)
                return row.Substr(key.Length() + 1);
    return plib::TString();
}

// The words a user of the two languages reads: in Ukrainian a folder is "тека" in every text,
// never "папка"; the Logging page's "View" button opens the logs ("Переглянути", "Просмотр"), not
// the View menu's "Вигляд" or "Вид"; a count of bytes has the three forms of its number, and a size
// the decimal comma; a speed is "/с", as "КБ/с" is, never "/сек"; the Transfers window's Pause is a
// verb beside Resume and Cancel, its Progress column "Прогресс"; the log window's group of the
// panes' connections is "Панели", not "Обозреватели" (web browsers); a new folder's name is the
// language's; and the client's description names FTP over TLS and SFTP, never "FTP через SSH".
TEST_F(ClientTablesTest, UkrainianAndRussianWordsForFoldersAndTheLogViewer)
{
    for (const UINT id : Localization::GetClientTranslationTables()) {
        for (const plib::TString& row : SectionRows(LoadTextResource(id), L"UKR")) {
            const plib::TString value = row.Substr(static_cast<std::size_t>(row.Find(L"=")) + 1);
            EXPECT_EQ(value.Find(L"папк"), -1) << row.ToUtf8();
            EXPECT_EQ(value.Find(L"Папк"), -1) << row.ToUtf8();
        }
    }
    const struct {
        const wchar_t* language;
        const wchar_t* key;
        const wchar_t* text;
    } cases[] = {
        {L"UKR", L"Folder", L"Тека"},
        {L"UKR", L"New folder", L"Нова тека"},
        {L"UKR", L"View", L"Переглянути"},
        {L"RUS", L"View", L"Просмотр"},
        // "1 байт, 2 байти, 5 байтів" and "1 байт, 2 байта, 5 байт" (TrByteCount), "1,50 КБ".
        {L"UKR", L"bytes", L"байт|байти|байтів"},
        {L"RUS", L"bytes", L"байт|байта|байт"},
        {L"UKR", L"%s.%s", L"%s,%s"},
        {L"RUS", L"%s.%s", L"%s,%s"},
        {L"RUS", L"/sec", L"/с"},
        {L"UKR", L"/sec", L"/с"},
        {L"RUS", L"Pause", L"Приостановить"},
        {L"UKR", L"Pause", L"Призупинити"},
        {L"RUS", L"Progress", L"Прогресс"},
        {L"UKR", L"Progress", L"Прогрес"},
        {L"RUS", L"Browsers", L"Панели"},
        {L"UKR", L"Browsers", L"Панелі"},
        {L"RUS", L"New Folder", L"Новая папка"},
        {L"UKR", L"New Folder", L"Нова тека"},
        {L"RUS", L"Corvane Client is the application to work with FTP, FTP over TLS and SFTP protocols",
         L"Corvane Client — программа для работы с протоколами FTP, FTP через TLS и SFTP"},
        {L"UKR", L"Corvane Client is the application to work with FTP, FTP over TLS and SFTP protocols",
         L"Corvane Client — програма для роботи з протоколами FTP, FTP через TLS і SFTP"},
        {L"RUS", L"FTP over TLS, with explicit authentication", L"FTP через TLS, с явной аутентификацией"},
        {L"UKR", L"FTP over TLS, with implicit authentication", L"FTP через TLS, з неявною автентифікацією"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TableRowValue(c.language, c.key), plib::TString(c.text)) << plib::TString(c.key).ToUtf8();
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
    // The same after the path of a request the server refused (a lost connection has no path).
    for (const std::uint32_t status : {SFTP::SSH_FX_NO_SUCH_FILE, SFTP::SSH_FX_PERMISSION_DENIED, SFTP::SSH_FX_FAILURE,
                                       SFTP::SSH_FX_BAD_MESSAGE, SFTP::SSH_FX_OP_UNSUPPORTED, SFTP::SSH_FX_INVALID_HANDLE,
                                       SFTP::SSH_FX_NO_SUCH_PATH, SFTP::SSH_FX_FILE_ALREADY_EXISTS, SFTP::SSH_FX_WRITE_PROTECT}) {
        texts.emplace_back("the words for SFTP status " + std::to_string(status) + " after a path",
                           L"%s: " + plib::TString::FromUtf8(SFTP::SftpStatusText(status)));
    }
    for (const auto& [what, text] : texts) {
        SCOPED_TRACE(what + ": " + text.ToUtf8());
        ASSERT_FALSE(text.IsEmpty());
        EXPECT_NE(Tr(text), text) << "no Russian row";
    }
    EXPECT_EQ(TrByteSize(6), plib::TString(L"6 байт"));
    EXPECT_EQ(TrByteSize(1536), plib::TString(L"1,50 КБ"));
    EXPECT_EQ(TrByteSize(5ull << 30), plib::TString(L"5,00 ГБ"));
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
        {"the resolver's words", ComposedResult(L"Cannot resolve %s: %s", Ftp::kError, L"no-such-host.invalid",
                                                L"Name or service not known"),
         true, L"Не удалось найти адрес no-such-host.invalid: Name or service not known"},
        {"no arguments", ComposedResult(L"Transfer aborted", Ftp::kConnectionLost), true, L"Передача прервана"},
        {"the SFTP engine's refusal of a resume", ComposedResult(L"Target and source files differ.", Ftp::kError), true,
         L"Файл назначения и исходный файл различаются."},
        {"an upload against a server folder",
         ComposedResult(L"The server holds a folder at %s, which an upload does not replace: remove the folder on the "
                        L"server first",
                        Ftp::kError, L"/ul/a.bin"),
         true, L"На сервере по пути /ul/a.bin находится папка, которую выгрузка не заменяет: сначала удалите папку на сервере"},
        {"a folder's lost entries", ComposedResult(L"Entries of this folder were lost from the saved list", Ftp::kError), true,
         L"Записи этой папки были потеряны из сохранённого списка"},
        {"the SSH library's words", ComposedResult(L"failed to negotiate host key algorithm", Ftp::kError), true,
         L"не удалось согласовать алгоритм ключа узла"},
        {"our words for an SFTP status", ComposedResult(L"Permission denied.", Ftp::kAccessDenied), true,
         L"Доступ запрещён."},
        {"our words for an SFTP status after the path",
         ComposedResult(L"%s: Permission denied.", Ftp::kAccessDenied, L"/home/a/dropbox/"), true,
         L"/home/a/dropbox/: Доступ запрещён."},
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
        {"a sentence of ours as an argument",
         ComposedResult(L"TLS negotiation failed: %s", Ftp::kError, ComposedResult(L"Transfer aborted", Ftp::kError)), true,
         L"Сбой согласования TLS: Передача прервана"},
        {"a list of our phrases and the library's words in a sentence in a sentence",
         ComposedResult(L"TLS negotiation failed: %s", Ftp::kError,
                        ComposedResult(L"The certificate of %s was refused: %s. SHA-256 fingerprint: %s", Ftp::kError,
                                       L"h:21",
                                       Ftp::ComposedList({plib::kCertificateSelfSigned, L"certificate revoked",
                                                          plib::kCertificateDiffersFromRemembered},
                                                         plib::CertificateProblemPhrases(), L"; "),
                                       L"AB:CD")),
         true,
         L"Сбой согласования TLS: Сертификат h:21 отклонён: сертификат самоподписанный; certificate revoked; он "
         L"отличается от сертификата, запомненного для этого сервера. Отпечаток SHA-256: AB:CD"},
        {"a text as an argument that matches a sentence",
         ComposedResult(L"TLS negotiation failed: %s", Ftp::kError, Ftp::ErrorCode(L"Transfer aborted", Ftp::kError)), true,
         L"Сбой согласования TLS: Transfer aborted"},
        {"a sentence of ours whose argument was replaced since",
         [] {
             Ftp::ErrorCode result =
                 ComposedResult(L"TLS negotiation failed: %s", Ftp::kError, ComposedResult(L"Transfer aborted", Ftp::kError));
             result.parts[0].text = L"550 Gone";
             return result;
         }(),
         true, L"Сбой согласования TLS: Transfer aborted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrResultText(c.result, c.detailed), plib::TString(c.shown)) << c.name;
    // The English text, as the logs show it, is the sentence filled in.
    EXPECT_EQ(cases[0].result.text, plib::TString(L"The server ended the transfer after 100 of 2048 bytes"));
    EXPECT_EQ(cases[std::size(cases) - 3].result.text,
              plib::TString(L"TLS negotiation failed: The certificate of h:21 was refused: the certificate is self-signed; "
                            L"certificate revoked; it differs from the certificate remembered for this server. SHA-256 "
                            L"fingerprint: AB:CD"));
}

// Our words for a certificate's problems, which the trust question and a refusal show, have their rows
// in every language; they read differently from the English.
TEST_F(ClientTablesTest, ACertificatesProblemsHaveRowsInEveryLanguage)
{
    std::set<std::wstring> english;
    std::map<std::wstring, std::wstring> russian, ukrainian;
    for (const UINT id : Localization::GetClientTranslationTables()) {
        const plib::TString table = LoadTextResource(id);
        for (const plib::TString& row : SectionRows(table, L"ENU"))
            english.insert(UnescapedKey(row));
        for (auto [language, rows] : {std::pair{L"RUS", &russian}, std::pair{L"UKR", &ukrainian}}) {
            for (const plib::TString& row : SectionRows(table, language)) {
                const int equals = row.Find(L"=");
                (*rows)[UnescapedKey(row)] = row.Substr(static_cast<std::size_t>(equals) + 1).ToStdWString();
            }
        }
    }
    std::vector<plib::TString> texts = plib::CertificateProblemPhrases();
    texts.push_back(L"The certificate of %s was refused: %s. SHA-256 fingerprint: %s");
    texts.push_back(L"The certificate of %s is not trusted: %s. SHA-256 fingerprint: %s");
    for (const plib::TString& text : texts) {
        SCOPED_TRACE(text.ToUtf8());
        EXPECT_TRUE(english.count(text.ToStdWString()));
        for (const auto* rows : {&russian, &ukrainian}) {
            const auto row = rows->find(text.ToStdWString());
            ASSERT_NE(row, rows->end());
            EXPECT_FALSE(row->second.empty());
            EXPECT_NE(row->second, text.ToStdWString());
        }
    }
}

// The end of the bracketed part that starts with the "(", "[" or "{" at `open`: the index of the
// bracket that closes it, or npos. String and character literals are skipped.
std::size_t CallEnd(const std::string& source, std::size_t open)
{
    int depth = 0;
    for (std::size_t i = open; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '"' || (c == '\'' && i > 0 && !std::isalnum(static_cast<unsigned char>(source[i - 1])))) {
            for (++i; i < source.size() && source[i] != c; ++i)
                if (source[i] == '\\')
                    ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if ((c == ')' || c == ']' || c == '}') && --depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// The top-level arguments of the call (or braced list) that starts at `open`, as written.
std::vector<std::string> CallArguments(const std::string& source, std::size_t open)
{
    const std::size_t end = CallEnd(source, open);
    std::vector<std::string> arguments;
    if (end == std::string::npos)
        return arguments;
    std::size_t start = open + 1;
    for (std::size_t i = start; i < end; ++i) {
        if (source[i] == '"' || source[i] == '(' || source[i] == '[' || source[i] == '{') {
            i = source[i] == '"' ? i : CallEnd(source, i);
            if (source[i] == '"')
                for (++i; i < end && source[i] != '"'; ++i)
                    if (source[i] == '\\')
                        ++i;
        } else if (source[i] == ',') {
            arguments.push_back(source.substr(start, i - start));
            start = i + 1;
        }
    }
    const std::string last = source.substr(start, end - start);
    if (!arguments.empty() || last.find_first_not_of(" \t\r\n") != std::string::npos)
        arguments.push_back(last);
    return arguments;
}

// The texts of the string literals in `expression`, adjacent literals joined into one (as the
// compiler joins them): "cond ? L"A" : L"B"" gives A and B. False for an escape DecodeLiterals does not know.
bool LiteralTexts(const std::string& expression, std::vector<std::wstring>& texts)
{
    static const std::regex run(R"re((?:L?"(?:[^"\\]|\\.)*"\s*)+)re");
    for (std::sregex_iterator it(expression.begin(), expression.end(), run), end; it != end; ++it) {
        std::wstring text;
        if (!DecodeLiterals(it->str(), text))
            return false;
        texts.push_back(text);
    }
    return true;
}

// Finds the texts that can reach a translation function through a variable in the program's
// sources, as far as they are literals of the same file: the call sites of a helper whose parameter
// is translated (a function or a lambda), a local or file constant, an array or list a loop goes
// over, a function that returns a table of texts, and the "k" constants of other files.
class CTranslatedTextFinder {
public:
    explicit CTranslatedTextFinder(const std::map<std::string, std::string>& sources) : m_Sources(sources)
    {
        static const std::regex constant(R"re(\b(k[A-Z]\w*)\s*(?:\[\s*\])?\s*=\s*((?:L"(?:[^"\\]|\\.)*"\s*)+))re");
        for (const auto& [relative, source] : sources)
            for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it)
                m_Constants[(*it)[1].str()].push_back((*it)[2].str());
    }

    // Adds to `texts` the texts that reach `expression`, written at `at` in `source`; false when
    // some cannot be found.
    bool Find(const std::string& source, const std::string& expression, std::size_t at, std::vector<std::wstring>& texts,
              int depth = 0)
    {
        std::vector<std::wstring> literals;
        if (!LiteralTexts(expression, literals))
            return false;
        if (!literals.empty()) {
            texts.insert(texts.end(), literals.begin(), literals.end());
            return true;
        }
        // A name, an element of it or an element's first or second: `text`, `units[i]`, `values[i].second`.
        static const std::regex named(R"re(^\s*([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*(?:\.\s*(?:first|second)\s*)?)?$)re");
        static const std::regex called(R"re(^\s*([A-Za-z_]\w*)\s*\(\s*\)\s*$)re");
        std::smatch match;
        if (depth > 4)
            return false;
        if (std::regex_match(expression, match, called))
            return FindInFunction(source, match[1].str(), texts);
        if (!std::regex_match(expression, match, named))
            return false;
        const std::string name = match[1].str();

        // The nearest place before `at` that binds the name: a parameter, a loop variable or a definition.
        enum class EBinding { None, Parameter, Loop, Definition } binding = EBinding::None;
        std::size_t bound = 0, index = 0;
        std::string helper, value;
        const std::regex word("\\b" + name + "\\b");
        for (const CHead& head : Heads(source)) {
            if (head.At >= at)
                break;
            for (std::size_t i = 0; i < head.Parameters.size(); ++i) {
                const std::string declaration = head.Parameters[i].substr(0, head.Parameters[i].find('='));
                if (std::regex_search(declaration, std::regex("\\b" + name + R"re(\s*$)re"))) {
                    binding = EBinding::Parameter;
                    bound = head.At;
                    helper = head.Name;
                    index = i;
                }
            }
        }
        static const std::regex loop(R"re(\bfor\s*\()re");
        for (std::sregex_iterator it(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at), loop), end; it != end;
             ++it) {
            const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
            const std::size_t close = CallEnd(source, open);
            const std::string head = source.substr(open + 1, close - open - 1);
            const std::size_t colon = std::regex_search(head, match, std::regex(R"re([^:]:[^:])re"))
                                          ? static_cast<std::size_t>(match.position(0) + 1)
                                          : std::string::npos;
            if (colon != std::string::npos && std::regex_search(head.substr(0, colon), word) &&
                static_cast<std::size_t>(it->position(0)) >= bound) {
                binding = EBinding::Loop;
                bound = static_cast<std::size_t>(it->position(0));
                value = head.substr(colon + 1);
            }
        }
        const std::regex definition("\\b" + name + R"re(\s*(?:\[[^\]]*\]\s*)*=\s*[^=])re");
        for (std::sregex_iterator it(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at), definition), end;
             it != end; ++it) {
            if (static_cast<std::size_t>(it->position(0)) < bound)
                continue;
            const std::size_t start = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
            std::size_t stop = start;
            while (stop < source.size() && source[stop] != ';' && source[stop] != ')')
                stop = source[stop] == '{' || source[stop] == '(' || source[stop] == '"' ? NextAfter(source, stop) : stop + 1;
            binding = EBinding::Definition;
            bound = static_cast<std::size_t>(it->position(0));
            value = source.substr(start, stop - start);
        }

        switch (binding) {
        case EBinding::Parameter:
            return FindAtCallSites(source, helper, index, bound, texts, depth);
        case EBinding::Loop:
        case EBinding::Definition:
            return Find(source, value, bound, texts, depth + 1);
        case EBinding::None:
            break;
        }
        const auto constant = m_Constants.find(name);
        if (constant == m_Constants.end())
            return false;
        for (const std::string& run : constant->second)
            if (!LiteralTexts(run, texts))
                return false;
        return true;
    }

private:
    // The index just after the literal or bracketed part that starts at `at`.
    static std::size_t NextAfter(const std::string& source, std::size_t at)
    {
        if (source[at] != '"')
            return CallEnd(source, at) + 1;
        std::size_t i = at + 1;
        for (; i < source.size() && source[i] != '"'; ++i)
            if (source[i] == '\\')
                ++i;
        return i + 1;
    }

    // The texts of the helper's argument `index` at each of its calls in `source` but its definition
    // (at `definedAt`); a helper with no calls there is a member function called from other files.
    bool FindAtCallSites(const std::string& source, const std::string& helper, std::size_t index, std::size_t definedAt,
                         std::vector<std::wstring>& texts, int depth)
    {
        const std::regex call("(?:^|[^A-Za-z0-9_:~])" + helper + R"re(\s*\()re");
        std::size_t calls = 0;
        const auto inFile = [&](const std::string& file, bool own) {
            for (std::sregex_iterator it(file.begin(), file.end(), call), end; it != end; ++it) {
                const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
                if (own && open >= definedAt && open <= definedAt + helper.size() + 1)
                    continue;
                const std::vector<std::string> arguments = CallArguments(file, open);
                if (arguments.size() <= index || std::regex_match(arguments[index], std::regex(R"re(^\s*const\b.*)re")))
                    continue;
                ++calls;
                if (!Find(file, arguments[index], open, texts, depth + 1))
                    return false;
            }
            return true;
        };
        if (!inFile(source, true))
            return false;
        for (auto it = m_Sources.begin(); calls == 0 && it != m_Sources.end(); ++it)
            if (&it->second != &source && !inFile(it->second, false))
                return false;
        return calls > 0;
    }

    // A function's or lambda's head: its name (a lambda's variable), where it starts, its parameters.
    struct CHead {
        std::string Name;
        std::size_t At;
        std::vector<std::string> Parameters;
    };

    // The heads of the functions and lambdas of `source`, in order.
    const std::vector<CHead>& Heads(const std::string& source)
    {
        std::vector<CHead>& heads = m_Heads[&source];
        if (!heads.empty())
            return heads;
        static const std::regex name(R"re(\b([A-Za-z_]\w*)\s*(?:=\s*\[[^\]]*\]\s*)?\()re");
        static const std::regex body(R"re(^\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>]+\s*)?\{)re");
        static const std::set<std::string> statements = {"if", "for", "while", "switch", "catch", "return", "sizeof"};
        for (std::sregex_iterator it(source.begin(), source.end(), name), end; it != end; ++it) {
            if (statements.count((*it)[1].str()))
                continue;
            const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
            const std::size_t close = CallEnd(source, open);
            if (close == std::string::npos || !std::regex_search(source.substr(close + 1, 80), body))
                continue;
            heads.push_back({(*it)[1].str(), static_cast<std::size_t>(it->position(0)), CallArguments(source, open)});
        }
        heads.push_back({"", source.size(), {}});
        return heads;
    }

    // The texts of a function of `source` that returns them from a table of literals.
    static bool FindInFunction(const std::string& source, const std::string& function, std::vector<std::wstring>& texts)
    {
        std::smatch match;
        if (!std::regex_search(source, match, std::regex("\\b" + function + R"re(\s*\([^()]*\)\s*(?:const\s*)?\{)re")))
            return false;
        const std::size_t open = static_cast<std::size_t>(match.position(0) + match.length(0) - 1);
        const std::size_t size = texts.size();
        return LiteralTexts(source.substr(open, CallEnd(source, open) - open), texts) && texts.size() > size;
    }

    const std::map<std::string, std::string>& m_Sources;
    std::map<std::string, std::vector<std::string>> m_Constants;
    std::map<const std::string*, std::vector<CHead>> m_Heads;
};

// Every text that a source file of the program hands to a translation function (TranslateText or
// its short forms Tr and TrFormat) is a key of the English tables, so that it is translated whenever
// a language has a row for it: a literal written in the call (all of them in a choice "a ? L"x" :
// L"y""), and a text that reaches the call through a variable, as far as it is a literal of the
// sources (a helper's parameter, a constant, a table or list that a loop goes over); so is every
// caption of a dialog table. A text without a row stays English in every language, so a call whose
// texts cannot be found fails unless it is listed below with where its texts are checked. So is
// every sentence the engine composes for a result (ComposedResult, and ComposeSessionText in the SFTP
// session), which the user sees translated with its arguments (TrResultText); and the engine makes
// no result of a sentence of its own any other way (it would stay English).
TEST_F(ClientTablesTest, EveryTextTheSourcesTranslateIsAKeyOfTheTables)
{
    const char* sourceFolder = std::getenv("CORVANE_SOURCE_DIR");
    ASSERT_NE(sourceFolder, nullptr) << "CORVANE_SOURCE_DIR names the source tree";
    // The translation functions and their short forms.
    const std::regex call(R"re((?:^|[^A-Za-z0-9_:.>])(TranslateText|TranslateTextToCString|Tr|TrFormat)\s*\()re");
    // A parameter's declaration where the call is the function's own.
    const std::regex declaration(R"re(^\s*(?:const\s+)?[\w:]+\s*[&*]?\s*\w+\s*$)re");
    // A row of a dialog table: kind, id, caption...
    const std::regex controlRow(R"re(\{\s*(?:DialogKit::)?EKind::\w+\s*,)re");
    // Calls whose texts come through a variable from where this test cannot follow them: "file:
    // argument", and where their texts are checked.
    const std::map<std::string, std::string> throughVariables = {
        {"language/translation.cpp: text", "the translation functions themselves, with their callers' texts"},
        {"language/translation.cpp: parts.Unit", "TextsTranslatedThroughAVariableAreKeysOfTheTables"},
        {"language/result_text.cpp: text", "a result's own words: TextsTranslatedThroughAVariableAreKeysOfTheTables"},
        {"language/result_text.cpp: result.pattern", "the engine's sentences, checked below"},
        {"language/language_module.cpp: id", "the language names: RussianMenusButtonsAndLanguageNames"},
        {"options/general_options_page.cpp: own", "the language names: RussianMenusButtonsAndLanguageNames"},
        {"options/association_options_dialog.cpp: description", "TextsTranslatedThroughAVariableAreKeysOfTheTables"},
        {"servers/server_manager_dialog.cpp: server->Type", "TextsTranslatedThroughAVariableAreKeysOfTheTables"},
        {"servers/server_properties_dialog.cpp: name", "TextsTranslatedThroughAVariableAreKeysOfTheTables"},
        {"uikit/dialog_controls.cpp: row.Text", "the captions of the dialog tables, checked here"},
        {"uikit/gui_trust_answerer.cpp: reason", "a certificate's problems: ACertificatesProblemsHaveRowsInEveryLanguage"},
        {"uikit/options_page.cpp: m_Title", "the pages' titles, literals given to COptionsPageScaffold, checked here"},
        {"uikit/task_dialog_builder.cpp: button.Caption", "the task dialog's own buttons: RussianMenusButtonsAndLanguageNames"},
        {"updater/program/skylift_dialog.cpp: reason", "the updater's reasons, in its own table"},
        {"updater/program/skylift_dialog.cpp: record.Name", "a registered program's name"},
    };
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
    // Texts handed over without a row: "file: text". A browse button's dots, the same in every
    // language (the translation makes them the ellipsis character).
    const std::set<std::string> exceptions = {"options/general_options_page.cpp: ...", "options/log_options_page.cpp: ..."};

    std::set<std::wstring> keys;
    for (const UINT id : Localization::GetClientTranslationTables())
        for (const plib::TString& row : SectionRows(LoadTextResource(id), L"ENU"))
            keys.insert(UnescapedKey(row));
    ASSERT_GT(keys.size(), 300u);
    // Skylift joins its own table to the client's.
    std::set<std::wstring> updaterKeys = keys;
    {
        std::ifstream file(std::filesystem::path(sourceFolder) / "updater/program/resources/text_174.txt", std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        const std::string bytes = content.str();
        ASSERT_GE(bytes.size(), 2u);
        std::u16string units((bytes.size() - 2) / 2, u'\0');
        std::memcpy(units.data(), bytes.data() + 2, units.size() * 2);
        for (const plib::TString& row : SectionRows(plib::FromUtf16(units.data(), units.size()), L"ENU"))
            updaterKeys.insert(UnescapedKey(row));
        ASSERT_GT(updaterKeys.size(), keys.size());
    }

    namespace fs = std::filesystem;
    const fs::path root(sourceFolder);
    const std::set<std::string> skipped = {"tests", "bench", "tools", "cmake", ".git"};
    std::map<std::string, std::string> sources;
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
        sources[fs::relative(path, root).string()] = content.str();
    }
    CTranslatedTextFinder finder(sources);
    std::set<std::string> listedSeen;
    std::size_t calls = 0;
    std::set<std::string> missing;
    std::size_t sshReasons = 0;
    // A translated text whose arguments take a result's own (English) words or the English size text
    // shows English in every language; so does the English size text anywhere outside base/.
    const std::regex englishPart(R"re(\.GetText\s*\(|\bFormatByteSize\s*\()re");
    const std::regex formatCall(R"re((?:^|[^A-Za-z0-9_:.>])TrFormat\s*\()re");
    std::set<std::string> english;
    for (const auto& [relative, source] : sources) {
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
        const std::set<std::wstring>& keysHere = relative.rfind("updater/program/", 0) == 0 ? updaterKeys : keys;
        const auto checkTexts = [&](const std::vector<std::wstring>& texts, const std::string& where) {
            for (const std::wstring& text : texts)
                if (!keysHere.count(text) && !exceptions.count(relative + ": " + plib::TString(text).ToUtf8()))
                    missing.insert(where + " (\"" + plib::TString(text).ToUtf8() + "\")");
        };
        for (std::sregex_iterator match(source.begin(), source.end(), call), end; match != end; ++match) {
            const std::size_t open = static_cast<std::size_t>(match->position(0) + match->length(0) - 1);
            const std::vector<std::string> arguments = CallArguments(source, open);
            if (arguments.empty() || (std::regex_match(arguments[0], declaration) && arguments[0].find(' ') != std::string::npos))
                continue;
            ++calls;
            const std::string argument = std::regex_replace(arguments[0], std::regex(R"re(^\s+|\s+$)re"), "");
            const std::string where = relative + ": " + argument;
            std::vector<std::wstring> texts;
            if (finder.Find(source, arguments[0], open, texts))
                checkTexts(texts, where);
            else if (throughVariables.count(where))
                listedSeen.insert(where);
            else
                ADD_FAILURE() << "a text given to " << (*match)[1] << " through a variable whose texts this test cannot "
                              << "find (pass literals, or list the call here with where its texts are checked): " << where;
        }
        for (std::sregex_iterator match(source.begin(), source.end(), controlRow), end; match != end; ++match) {
            const std::size_t open = static_cast<std::size_t>(match->position(0));
            const std::vector<std::string> fields = CallArguments(source, open);
            if (fields.size() < 3 || source.substr(open, CallEnd(source, open) - open).find("kVerbatim") != std::string::npos)
                continue;
            std::vector<std::wstring> texts;
            EXPECT_TRUE(LiteralTexts(fields[2], texts)) << relative << ": " << fields[2];
            checkTexts(texts, relative + ": a dialog table's caption");
        }
    }
    for (const auto& [where, checked] : throughVariables)
        EXPECT_TRUE(listedSeen.count(where)) << "a listed call that the sources no longer make: " << where;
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
