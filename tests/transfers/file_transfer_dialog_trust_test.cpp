// A row of the transfers window whose server's host key or certificate nothing trusts (accepted
// "once" by the run before, and the list read back after a restart): its connection asks the trust
// question as a pane's does, and a refusal ends the row saying so (for a host key: that it is not
// trusted and how to trust it); its Resume asks again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../queue/job_test_support.h"
#include "base/cert_trust.h"
#include "base/test_answers.h"
#include "local_files_test_support.h"
#include "sshlib/ssh_known_hosts.h"
#include "transfer/clients/client_factory.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfers/file_transfer_dialog.h"
#include "transfers_test_support.h"

namespace {

using transferstest::Entry;
using localfilestest::Command;
using localfilestest::NewWindow;
using localfilestest::WaitForPart;
using kittest::WaitUntil;
using namespace std::chrono_literals;
using Job = std::shared_ptr<CFileTransfer>;
namespace fs = std::filesystem;

plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s); }

// Answers the trust question whose main instruction holds `about` ("host key", "certificate") with
// the answer in force (0 Refuse, 1 Accept once, 2 Always) and counts the questions.
class CTrustAnswers {
public:
    explicit CTrustAnswers(const wchar_t* about)
    {
        plib::SetTestAnswerFunction([this, about](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
            if (question.Kind != L"task" || question.MainInstruction.Find(about) < 0) return std::nullopt;
            ++m_Asked;
            return plib::TString(std::to_wstring(m_Answer.load()));
        });
    }
    ~CTrustAnswers() { plib::SetTestAnswerFunction({}); }
    void Answer(int answer) { m_Answer = answer; }
    int Asked() const { return m_Asked.load(); }

private:
    std::atomic<int> m_Answer{0};
    std::atomic<int> m_Asked{0};
};

// One server's rows: what their trust question is about, how a new run of the client starts (it
// has accepted nothing yet), what a refused row's Status begins with and holds, and the file where
// "Always" would have kept the answer.
struct SRowTrust {
    CRegisteredFtpServer record;
    // Places a file on the server; its path there.
    std::function<std::string(const std::string& name, const std::string& content)> put;
    const wchar_t* about;
    std::function<void()> forgetRunsAnswers;
    std::string refused;  // the Status cell's start
    std::string how;      // and what it holds after that
    fs::path store;
};

// Two rows of one server, the key (or certificate) answered "Accept once" in a first window, paused
// midway; the list read back in a new window after the run's answers are forgotten, and "Resume
// all": the restarted rows ask once, a refusal fails both saying so, and a row's Resume after it
// asks again and completes (the other row then goes on unasked).
void RunRestartedRows(const SRowTrust& c, const fs::path& folder)
{
    jobtest::CTransferOptionsScope limits(5, 5, 256 * 1024);
    // About six seconds at the speed limit: the first run is paused while it runs.
    const std::string contents[] = {testsupport::PatternBytes(1536 * 1024, 71), testsupport::PatternBytes(512 * 1024, 72)};
    const fs::path targets[] = {folder / "trusted-once.bin", folder / "trusted-once-2.bin"};
    CTrustAnswers answers(c.about);
    answers.Answer(1);
    std::unique_ptr<CFileTransferDialog> first = NewWindow();
    std::vector<Job> jobs;
    for (int i = 0; i < 2; ++i) {
        const std::string source = c.put(targets[i].filename().string(), contents[i]);
        jobs.push_back(first->AddTransfers(nullptr, c.record, Entry(source, contents[i].size()), W(targets[i].string()),
                                           false, {}, false));
    }
    WaitForPart(jobs[0]);
    EXPECT_EQ(answers.Asked(), 1) << "the first run's rows ask once";
    first->RunCommand(CFileTransferDialog::kPauseAll);
    for (const Job& job : jobs)
        ASSERT_TRUE(WaitUntil([&] { return job->IsRunEnded() && !job->IsRunning(); }, 30s));

    // The client ends and starts again.
    transferstest::SaveLayout(*first, folder / "layout.xml");
    std::vector<std::weak_ptr<const void>> firstRun;
    for (const Job& job : jobs) firstRun.push_back(job->GetEndOfLife());
    jobs.clear();
    first.reset();
    for (const auto& ended : firstRun)
        ASSERT_TRUE(WaitUntil([&] { return ended.expired(); }, 30s)) << "the first run's jobs go with its window";
    c.forgetRunsAnswers();
    std::unique_ptr<CFileTransferDialog> window = NewWindow();
    transferstest::LoadLayout(*window, folder / "layout.xml");
    ASSERT_TRUE(window->WaitForLoader(10000));
    jobs = window->GetTransfers();
    ASSERT_EQ(jobs.size(), 2u);

    // Refused: one question; each row says so, and how to trust it; nothing is kept.
    answers.Answer(0);
    window->RunCommand(CFileTransferDialog::kResumeAll);
    for (const Job& job : jobs)
        ASSERT_TRUE(WaitUntil([&] { return job->IsFinished(true); }, 60s)) << jobtest::DescribeStatus(job->GetStatus());
    EXPECT_EQ(answers.Asked(), 2) << "the restarted rows ask once";
    const int column = window->GetGrid()->FindColumnByHeaderText(L"Status");
    for (const Job& job : jobs) {
        EXPECT_FALSE(job->IsComplete());
        const auto statusCell = [&] { return transferstest::CellText(*window, *job, column); };
        EXPECT_TRUE(WaitUntil([&] {
            window->RefreshTransfers();
            return statusCell().Find(W(c.refused)) == 0 && statusCell().Find(W(c.how)) > 0;
        }, 10s)) << statusCell().ToUtf8();
    }
    EXPECT_FALSE(fs::exists(c.store) && fs::file_size(c.store) > 0) << "a refused answer is not kept";

    // A row's Resume asks again; accepted once, it goes on to the server's whole file, and so does the
    // other row's Resume, unasked.
    answers.Answer(1);
    for (int i = 0; i < 2; ++i) {
        Command(*window, jobs[i], CFileTransferDialog::kResume);
        ASSERT_TRUE(WaitUntil([&] { return jobs[i]->IsFinished(true); }, 90s)) << jobtest::DescribeStatus(jobs[i]->GetStatus());
        EXPECT_EQ(answers.Asked(), 3) << "the first Resume asks, the second not";
        EXPECT_TRUE(jobs[i]->IsComplete()) << "row " << i << ": " << jobtest::DescribeStatus(jobs[i]->GetStatus());
        EXPECT_TRUE(testsupport::ReadWholeFile(targets[i]) == contents[i]) << "the server's file, whole";
    }
    window->RunCommand(CFileTransferDialog::kCancelAll);
    EXPECT_TRUE(window->WaitForRemover(10000));
}

class RowTrustOnSshd : public testsupport::CSshdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CSshdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        kittest::EnsureApplication();
        SSH::RunTrustedHostKeys::ForProcess().Clear();
    }
    void TearDown() override { SSH::RunTrustedHostKeys::ForProcess().Clear(); }

    testsupport::CTempDir m_Dir{"corvane-row-trust"};
};

TEST_F(RowTrustOnSshd, RestartedRowsAskOnceForTheUnknownKeyAndARefusalSaysHowToTrustItUntilAResumeAsks)
{
    // No key is known: the rows' connections read and write this file, not the user's.
    const std::string known = (m_Dir.Path() / "known_hosts").string();
    jobtest::CFactoryScope factory(
        [known](const CRegisteredFtpServer& server) { return testsupport::CreateClientWithKnownHosts(server, known); });
    SRowTrust c;
    c.record = testsupport::SshdRecord(Server());
    c.put = [&](const std::string& name, const std::string& content) { return Server().PutFile(name, content).string(); };
    c.about = L"host key";
    c.forgetRunsAnswers = [] { SSH::RunTrustedHostKeys::ForProcess().Clear(); };
    c.refused = "Error: The host key of 127.0.0.1:" + std::to_string(Server().Port()) + " is not trusted. To trust it";
    c.how = "connect again (Resume, for a transfer) and answer Accept once or Always to the question about it. Key: ";
    c.store = known;
    RunRestartedRows(c, m_Dir.Path());
}

class RowTrustOnProftpd : public testsupport::CProftpdFixture
{
protected:
    void SetUp() override
    {
        testsupport::CProftpdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        kittest::EnsureApplication();
        plib::CRunTrustedCertificates::ForProcess().Clear();
        m_Previous = fs::current_path();
        fs::current_path(m_Dir.Path());   // the data folder of a test program: the trust file
    }
    void TearDown() override
    {
        plib::CRunTrustedCertificates::ForProcess().Clear();
        if (!m_Previous.empty()) fs::current_path(m_Previous);
    }

    testsupport::CTempDir m_Dir{"corvane-row-trust-tls"};
    fs::path m_Previous;
};

TEST_F(RowTrustOnProftpd, RestartedRowsAskOnceForTheCertificateAndAResumeAsksAfterARefusal)
{
    SRowTrust c;
    c.record = testsupport::PassiveProftpdRecord(Server(), "proftpd-tls");
    c.record.Type = Ftp::ExplicitFtpsText();
    c.put = [&](const std::string& name, const std::string& content) {
        Server().PutFile("tls/" + name, content);
        return "/tls/" + name;
    };
    c.about = L"certificate";
    c.forgetRunsAnswers = [] { plib::CRunTrustedCertificates::ForProcess().Clear(); };
    c.refused = "Error: ";
    c.how = "The certificate of 127.0.0.1:" + std::to_string(Server().FtpPort()) + " was refused: ";
    c.store = m_Dir.Path() / plib::CCertificateTrustStore::kFileName;
    RunRestartedRows(c, m_Dir.Path());
}

}  // namespace
