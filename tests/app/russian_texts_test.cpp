// corvane-test: sanitize
// The client in Russian: the first-start question and the About box (their texts as the test
// answer provider receives them), the pane's folder type, a finished transfer's status, its line in
// the status history, the sizes and the pane's dates, and the engine's own sentences. The whole program runs in Russian, as after a start with "/language=RUS".
#include "app/client_app.h"
#include "app/default_handler_check.h"
#include "language/client_resources.h"
#include "language/result_text.h"
#include "language/translation.h"
#include "base/inet_address.h"
#include "transfer/clients/client_factory.h"
#include "../transfer/ftp_test_support.h"
#include "support/peers.h"
#include "base/test_answers.h"
#include "../uikit/kit_test_app.h"
#include "uikit/file_entries.h"
#include "uikit/gui_trust_answerer.h"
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

// Both trust questions name every field in Russian: the host key's and the certificate's.
TEST_F(RussianTexts, TheTrustQuestionsNameTheirFields)
{
    QWidget owner;
    const CGuiTrustAnswerer answerer(&owner);
    EXPECT_EQ(answerer.AskHostKey(L"127.0.0.1", 2222, L"ssh-rsa", L"ab:cd"), plib::ETrustAnswer::Refuse);
    plib::SCertificateQuestion certificate;
    certificate.host = L"127.0.0.1";
    certificate.port = 990;
    certificate.reasons = {plib::kCertificateSelfSigned, L"certificate revoked", plib::kCertificateDiffersFromAccepted};
    certificate.changed = true;
    certificate.subject = L"CN=peer";
    certificate.issuer = L"CN=peer";
    certificate.validFrom = L"2026-01-01";
    certificate.validUntil = L"2027-01-01";
    certificate.fingerprint = L"ef:01";
    EXPECT_EQ(answerer.AskCertificate(certificate), plib::ETrustAnswer::Refuse);
    ASSERT_EQ(m_Questions.size(), 2u);

    const struct {
        const char* question;
        const wchar_t* instruction;
        const wchar_t* content;
    } cases[] = {
        {"host key", L"Ключ узла сервера неизвестен. Доверять ему?",
         L"Сервер: 127.0.0.1:2222\nТип ключа: ssh-rsa\nОтпечаток: ab:cd\n"},
        {"certificate", L"Не удалось проверить сертификат сервера. Доверять ему?",
         L"Сервер: 127.0.0.1:990\nПроблемы: сертификат самоподписанный, certificate revoked, он отличается от "
         L"сертификата, принятого ранее в этом сеансе\nРаньше этот сервер предъявлял другой сертификат.\nСубъект: "
         L"CN=peer\nИздатель: CN=peer\n"
         L"Действителен с: 2026-01-01\nДействителен до: 2027-01-01\nОтпечаток SHA-256: ef:01\n"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].question);
        EXPECT_EQ(m_Questions[i].MainInstruction, TString(cases[i].instruction));
        bool content = false;
        for (const TString& text : m_Questions[i].Texts)
            content = content || text == TString(cases[i].content);
        EXPECT_TRUE(content);
    }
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

    // A sentence the engine composed, with its numbers.
    const Ftp::ErrorCode cut =
        Ftp::ComposedResult(L"The server ended the transfer after %d of %d bytes", Ftp::kConnectionLost, 3, 6);
    const struct {
        Ftp::ErrorCode result;
        const wchar_t* shown;
    } states[] = {
        {Ftp::ErrorCode(L"", Ftp::kTransferComplete), L"Завершено"},
        {Ftp::ErrorCode(L"Complete", Ftp::kTransferComplete), L"Завершено"},
        {Ftp::ErrorCode(L"", Ftp::kComplete), L"Завершено"},
        {Ftp::ErrorCode(L"", Ftp::kCancelled), L"Отменено"},
        {Ftp::ErrorCode(L"", Ftp::kConnectionLost), L"Соединение потеряно"},
        // A server's own words are shown as they came.
        {Ftp::ErrorCode(L"550 Permission denied", Ftp::kError), L"550 Permission denied"},
        {cut, L"Сервер завершил передачу после 3 из 6 байт"},
    };
    for (const auto& state : states) {
        CFileTransfer::CTransferStatus status;
        status.state = CFileTransfer::CTransferStatus::kActive;
        status.result = state.result;
        EXPECT_EQ(status.GetText(true), TString(state.shown)) << state.result.code << " " << state.result.text.ToUtf8();
    }

    // A transfer's final report in the status history: the result's own words translated, their
    // first word in lower case; a server's words as they came.
    const struct {
        Ftp::ErrorCode result;
        const char* line;
    } reports[] = {
        {Ftp::ErrorCode(L"", Ftp::kTransferComplete), "Передача /remote/a.bin : завершено"},
        {Ftp::ErrorCode(L"", Ftp::kAccessDenied), "Передача /remote/a.bin : доступ запрещён"},
        {Ftp::ErrorCode(L"550 Permission denied", Ftp::kError), "Передача /remote/a.bin : 550 Permission denied"},
        {cut, "Передача /remote/a.bin : сервер завершил передачу после 3 из 6 байт"},
    };
    for (const auto& report : reports) {
        auto window = std::make_shared<jobtest::CWindowRecorder>();
        auto job = CFileTransfer::CreateFileTransfer();
        job->SetWindow(window);
        WIN32_FIND_DATAW entry{};
        entry.cFileName = L"/remote/a.bin";
        SetFindDataSize(entry, 6);
        job->SetSourceEntry(entry);
        job->OnTransfer(report.result, false, L"/tmp/a.bin", L"/remote/a.bin", 6, 6);
        EXPECT_EQ(window->Messages(), std::vector<std::string>{report.line});
    }

    // Sizes carry Russian units with the decimal comma, and "байт" takes the form of its number.
    const std::pair<ULONGLONG, const wchar_t*> sizes[] = {
        {6, L"6 байт"}, {2, L"2 байта"}, {4, L"4 байта"}, {22, L"22 байта"}, {1023, L"1023 байта"}, {1536, L"1,50 КБ"}, {10ull << 20, L"10,0 МБ"}, {5ull << 30, L"5,00 ГБ"}, {~0ull, L"15,9 ЭБ"},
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
    const TString date = FormatFileDate(time, false);
    EXPECT_GE(date.Find(L"15.12.2026"), 0) << date.ToUtf8();
    EXPECT_LT(date.Find(L"Dec"), 0) << date.ToUtf8();
}

// The sentences the engine composes for its results reach the user in Russian with their
// arguments; the system's words in them stay as they came. Real results of the clients: an SFTP
// server that is not there, a command the FTP client refuses to send. (A transfer's status and its
// line in the status history with such a sentence: PaneTypesTransferStatesAndDates.)
TEST_F(RussianTexts, TheEnginesOwnSentencesComeTranslatedWithTheirArguments)
{
    CRegisteredFtpServer sftp;
    sftp.Name = L"nowhere";
    sftp.Type = Ftp::SecureFtpText();
    sftp.Address = TString::FromUtf8("127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()));
    sftp.Timeout = 10;
    // The clients themselves, called on this thread (the wrapper would post the calls to its own).
    auto client = Ftp::CreateInnerClientForServer(sftp);
    const Ftp::ErrorCode refused = client->Connect(plib::ParseInetAddress(sftp.Address, 22), L"user", L"secret");
    EXPECT_EQ(refused.text, TString(L"Cannot connect to 127.0.0.1: Connection refused")) << "the English text, as logged";
    EXPECT_EQ(TrResultText(refused), TString(L"Не удалось подключиться к 127.0.0.1: Connection refused"));

    testsupport::CTempDir folder("corvane-russian-peer");
    ftptest::CScriptedPeer peer(ftptest::StatPeerScript((folder.Path() / "stats").string(), "break"));
    ASSERT_NE(peer.Port(), 0);
    CRegisteredFtpServer ftp;
    ftp.Name = L"scripted";
    ftp.Type = Ftp::PlainFtpText();
    ftp.Address = TString::FromUtf8("127.0.0.1:" + std::to_string(peer.Port()));
    ftp.Timeout = 10;
    auto ftpClient = Ftp::CreateInnerClientForServer(ftp);
    ASSERT_TRUE(Ftp::IsErrorCodeSuccess(ftpClient->Connect(plib::ParseInetAddress(ftp.Address, 21), L"user", L"secret")));
    const Ftp::ErrorCode notSent = ftpClient->CreateDirectory(L"/a\nb");
    EXPECT_EQ(notSent.code, Ftp::kError);
    EXPECT_EQ(TrResultText(notSent), TString(L"Команда с переводом строки или символом NUL не отправлена"));
    // The server's own refusal stays as it came.
    EXPECT_EQ(TrResultText(ftpClient->ExecuteCommand(L"NOOP")), TString(L"502 Not here"));
}

} // namespace
