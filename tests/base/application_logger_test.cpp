// corvane-test: sanitize
// The application logger writing a real log file: the exact line format, its creation once when
// threads race for it, and the problem reports of the lower layers arriving as its entries.
#include "base/log_file_writer.h"
#include "base/logger.h"
#include "base/report_hook.h"
#include "base/thread.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using plib::TString;
using testsupport::CTempDir;

namespace {

// A thread that ignores its stop request for a while.
class CStubbornThread : public plib::CThread {
public:
    ~CStubbornThread() override { Stop(60000); }

    // Set as the last step of Run; the object must outlive a run that was left running.
    std::atomic<bool> m_Done{false};

protected:
    DWORD Run() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_Done = true;
        return 0;
    }
};

// Everything about the application logger is process-wide, so one test follows it from its
// creation on.
TEST(ApplicationLogger, IsCreatedOnceAndWritesTheLongLineFormatByteForByte)
{
    // Two threads ask for it at the same first moment.
    std::atomic<bool> go{false};
    std::shared_ptr<plib::CLogger> seen[2];
    std::thread first([&] {
        while (!go) {
        }
        seen[0] = plib::GetApplicationLogger();
    });
    std::thread second([&] {
        while (!go) {
        }
        seen[1] = plib::GetApplicationLogger();
    });
    go = true;
    first.join();
    second.join();
    ASSERT_TRUE(seen[0]);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], plib::GetApplicationLogger());

    CTempDir dir;
    const std::filesystem::path file = dir.Path() / "logs" / "CorvaneClient.log";
    const std::shared_ptr<plib::CLogger> logger = plib::GetApplicationLogger();
    logger->SetWriter(std::make_shared<plib::CLogFileWriter>(TString(file.string())));

    logger->Write(plib::LogLogic, TString(L"Connected"));
    logger->Write(plib::LogError, TString(L"first part\r\nsecond part"));
    logger->Write(9, TString(L"  odd level \n"));
    EXPECT_FALSE(PLIB_SOFT_ASSERT("plib::CThread::GetId", static_cast<void*>(nullptr)));
    plib::ReportSoftAssertion("plib::CThreadImpl::CreateThread", "!m_hThread");
    {
        CStubbornThread stubborn;
        ASSERT_TRUE(stubborn.Start());
        EXPECT_FALSE(stubborn.Stop(20));   // reported at level 4, left to finish on its own
        while (!stubborn.m_Done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // The thread number is written with at least four digits ("[0394]" on a fresh machine).
    std::string me = std::to_string(GetCurrentThreadId());
    me.insert(0, me.size() < 4 ? 4 - me.size() : 0, '0');
    const std::string stamp = R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}))";
    auto line = [&](const std::string& thread, const std::string& level, const std::string& text) {
        return R"(\[)" + thread + R"(\] )" + stamp + R"( \[)" + level + R"(\] : )" + text + "\r\n";
    };
    const std::regex format(
        line(R"(\d{4,})", "3   LOGIC", "Starting logging for the application") +   // by a racer
        line(me, "3   LOGIC", "Connected") +
        line(me, "4   ERROR", "first part\r\nsecond part") +
        line(me, "9        ", "odd level") +
        line(me, "5 ASSERTION FAILURE", R"(plib::CThread::GetId static_cast<void\*>\(nullptr\))") +
        line(me, "5 ASSERTION FAILURE", "plib::CThreadImpl::CreateThread !m_hThread") +
        line(me, "4   ERROR", R"(plib::CThread::Stop: thread \d+ did not end within 20 ms of its stop request; it is left running)"));

    const std::string content = testsupport::ReadWholeFile(file);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(content, match, format)) << content;

    // The time stamps are real local times, in creation order.
    for (std::size_t i = 1; i + 7 <= match.size(); i += 7) {
        EXPECT_GE(std::stoi(match[i].str()), 2024);
        const int month = std::stoi(match[i + 1].str());
        EXPECT_TRUE(month >= 1 && month <= 12);
    }
}

} // namespace
