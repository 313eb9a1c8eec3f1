// corvane-test: sanitize tsan
// Trust decisions about certificates that failed verification, with the run's accepted certificates:
// an accepted certificate is not asked about again during the run, a different one is asked about
// as changed, a refusal is not remembered, and connections made at the same time put one question.
#include "base/cert_trust.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using plib::CRunTrustedCertificates;
using plib::ETrustAnswer;
using plib::SCertificateQuestion;
using plib::TString;

const TString kFingerprintA = L"AA:AA:AA:AA";
const TString kFingerprintB = L"BB:BB:BB:BB";

SCertificateQuestion Failed(const TString& host, int port, const TString& fingerprint)
{
    SCertificateQuestion q;
    q.host = host;
    q.port = port;
    q.fingerprint = fingerprint;
    q.reasons.push_back(plib::kCertificateSelfSigned);
    return q;
}

// Answers every question the same way and keeps what it was asked.
struct SAsked {
    ETrustAnswer answer = ETrustAnswer::Refuse;
    std::mutex lock;
    std::vector<SCertificateQuestion> questions;

    plib::SCertificateTrust Trust(CRunTrustedCertificates* run,
                                  std::shared_ptr<plib::CCertificateTrustStore> store = nullptr)
    {
        plib::SCertificateTrust trust;
        trust.store = std::move(store);
        trust.runTrust = run;
        trust.question = [this](const SCertificateQuestion& q) {
            std::lock_guard guard(lock);
            questions.push_back(q);
            return answer;
        };
        return trust;
    }
};

TEST(RunTrustedCertificates, AnAcceptedCertificateIsNotAskedAgainDuringTheRun)
{
    testsupport::CTempDir data("corvane-run-trust");
    for (ETrustAnswer first : {ETrustAnswer::AcceptOnce, ETrustAnswer::AcceptAndRemember}) {
        SCOPED_TRACE(static_cast<int>(first));
        CRunTrustedCertificates run;
        auto store = std::make_shared<plib::CCertificateTrustStore>(
            TString::FromUtf8((data.Path() / ("trust" + std::to_string(static_cast<int>(first)))).string()));

        SAsked one;
        one.answer = first;
        EXPECT_TRUE(plib::DecideCertificateTrust(one.Trust(&run, store), Failed(L"Host.Example", 990, kFingerprintA), nullptr));
        EXPECT_EQ(one.questions.size(), 1u);
        // Only "accept and remember" pins it in the file.
        EXPECT_EQ(store->Find(L"host.example", 990) == kFingerprintA, first == ETrustAnswer::AcceptAndRemember);

        // Again in this run (the host in another case): no question, even for a handler that refuses.
        SAsked again;
        EXPECT_TRUE(plib::DecideCertificateTrust(again.Trust(&run), Failed(L"host.example", 990, kFingerprintA), nullptr));
        EXPECT_TRUE(again.questions.empty());

        // A different certificate is asked about, marked as changed, and refused here.
        SAsked changed;
        TString error;
        plib::SCertificateRefusal refusal;
        testsupport::CLogCapture log;
        EXPECT_FALSE(
            plib::DecideCertificateTrust(changed.Trust(&run), Failed(L"host.example", 990, kFingerprintB), &error, &refusal));
        ASSERT_EQ(changed.questions.size(), 1u);
        EXPECT_TRUE(changed.questions[0].changed);
        EXPECT_EQ(error, TString(L"The certificate of host.example:990 was refused: the certificate is self-signed; it "
                                 L"differs from the certificate accepted earlier in this run. SHA-256 fingerprint: BB:BB:BB:BB"));
        EXPECT_TRUE(refusal.asked);
        EXPECT_EQ(refusal.question.reasons, changed.questions[0].reasons);
        EXPECT_EQ(refusal.question.fingerprint, kFingerprintB);
        // The fingerprint accepted before is in the log.
        EXPECT_TRUE(log.Contains("differs from the one accepted earlier in this run (AA:AA:AA:AA)", 2)) << log.Dump();

        // Another port is another server.
        SAsked otherPort;
        EXPECT_FALSE(plib::DecideCertificateTrust(otherPort.Trust(&run), Failed(L"host.example", 21, kFingerprintA), nullptr));
        EXPECT_EQ(otherPort.questions.size(), 1u);
        EXPECT_FALSE(otherPort.questions[0].changed);

        // A new run (another process) asks again.
        CRunTrustedCertificates nextRun;
        SAsked fresh;
        EXPECT_FALSE(plib::DecideCertificateTrust(fresh.Trust(&nextRun), Failed(L"host.example", 990, kFingerprintA), nullptr));
        EXPECT_EQ(fresh.questions.size(), 1u);
    }
}

TEST(RunTrustedCertificates, RefusalsAreNotRememberedAndWithoutTheRunEveryConnectionAsks)
{
    CRunTrustedCertificates run;
    SAsked refusing;
    EXPECT_FALSE(plib::DecideCertificateTrust(refusing.Trust(&run), Failed(L"h", 990, kFingerprintA), nullptr));
    EXPECT_FALSE(plib::DecideCertificateTrust(refusing.Trust(&run), Failed(L"h", 990, kFingerprintA), nullptr));
    EXPECT_EQ(refusing.questions.size(), 2u);
    EXPECT_EQ(run.Find(L"h", 990, kFingerprintA), CRunTrustedCertificates::ELookup::Unknown);

    SAsked once;
    once.answer = ETrustAnswer::AcceptOnce;
    EXPECT_TRUE(plib::DecideCertificateTrust(once.Trust(nullptr), Failed(L"h", 990, kFingerprintA), nullptr));
    EXPECT_TRUE(plib::DecideCertificateTrust(once.Trust(nullptr), Failed(L"h", 990, kFingerprintA), nullptr));
    EXPECT_EQ(once.questions.size(), 2u);

    // A certificate that passed verification never reaches the run's list.
    SCertificateQuestion verified = Failed(L"h", 443, kFingerprintA);
    verified.reasons.clear();
    EXPECT_TRUE(plib::DecideCertificateTrust(once.Trust(&run), verified, nullptr));
    EXPECT_EQ(run.Find(L"h", 443, kFingerprintA), CRunTrustedCertificates::ELookup::Unknown);
}

TEST(RunTrustedCertificates, ConnectionsAtTheSameTimePutOneQuestion)
{
    CRunTrustedCertificates run;
    std::atomic<int> asked{0};
    plib::SCertificateTrust trust;
    trust.runTrust = &run;
    trust.question = [&](const SCertificateQuestion&) {
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));   // the user reads the question
        return ETrustAnswer::AcceptOnce;
    };
    constexpr int kConnections = 4;
    std::atomic<int> trusted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i)
        threads.emplace_back([&] {
            if (plib::DecideCertificateTrust(trust, Failed(L"host.example", 990, kFingerprintA), nullptr))
                ++trusted;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(trusted.load(), kConnections);
}

} // namespace
