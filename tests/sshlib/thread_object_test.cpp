// corvane-test: sanitize
#include "sshlib/thread_object.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

bool WaitDone(const ThreadObject& job, int ms = 20000)
{
    pollfd p{job.DoneEvent(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

TEST(HostNameResolution, LocalhostResolvesToTheLoopbackAddressFirst)
{
    ResolverJobPtr job;
    CreateResolverThread(job);
    job->SetHost("localhost");
    job->Start();
    ASSERT_TRUE(WaitDone(*job.Get()));
    ASSERT_TRUE(job->Succeeded()) << job->GetErrorDesc();
    ASSERT_FALSE(job->GetAddresses().empty());
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&job->GetAddresses()[0]);
    EXPECT_EQ(0x7F, b[0]);
    EXPECT_EQ(0, b[1]);
    EXPECT_EQ(0, b[2]);
    EXPECT_EQ(1, b[3]);
    EXPECT_EQ(0, job->GetErrorCode());
}

TEST(HostNameResolution, UnknownNameGivesTheHostNotFoundErrorAndText)
{
    ResolverJobPtr job;
    CreateResolverThread(job);
    job->SetHost("no-such-host..invalid");  // rejected by the resolver itself, no name server asked
    job->Start();
    ASSERT_TRUE(WaitDone(*job.Get()));
    EXPECT_FALSE(job->Succeeded());
    EXPECT_EQ(11001, job->GetErrorCode());
    EXPECT_EQ(0u, job->GetErrorDesc().rfind("gethostbyname() failed: Windows error 11001", 0)) << job->GetErrorDesc();
    EXPECT_TRUE(job->GetAddresses().empty());
}

// A job that runs until the test lets it finish, and counts its destruction.
class GatedJob : public ThreadObject
{
public:
    GatedJob(std::atomic<bool>& release, std::atomic<int>& destroyed) : m_release(release), m_destroyed(destroyed) {}
    ~GatedJob() override { ++m_destroyed; }
    std::atomic<bool> started{false};

protected:
    void Run() override
    {
        started = true;
        while (!m_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("escapes Run and is dropped");
    }

private:
    std::atomic<bool>& m_release;
    std::atomic<int>& m_destroyed;
};

TEST(ThreadObjects, RunningJobRejectsSecondStartAndAccessorsUntilDone)
{
    std::atomic<bool> release{false};
    std::atomic<int> destroyed{0};
    auto* job = new ThreadFinal<GatedJob>(release, destroyed);
    job->AddRef();
    job->Start();
    while (!job->started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(job->IsRunning());
    try {
        job->Start();
        FAIL() << "second start accepted";
    } catch (const ThreadErr& e) {
        EXPECT_STREQ("StartThreadImpl(): the thread is already running", e.what());
    }
    try {
        job->CheckNotRunning("ResolveHostName::SetHost()");
        FAIL();
    } catch (const ThreadErr& e) {
        EXPECT_STREQ("ResolveHostName::SetHost(): thread is running", e.what());
    }
    release = true;
    ASSERT_TRUE(WaitDone(*job));
    EXPECT_FALSE(job->IsRunning());  // cleared before the event was set
    EXPECT_NO_THROW(job->CheckNotRunning("x"));
    job->Release();
    // The job's thread drops its own reference just after setting the done event, so the last
    // release may be the thread's: wait for it.
    for (int i = 0; i < 2000 && destroyed == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, destroyed);
}

TEST(ThreadObjects, JobReleasedByItsCallerWhileRunningIsDeletedOnceByItsThread)
{
    std::atomic<bool> release{false};
    std::atomic<int> destroyed{0};
    auto* job = new ThreadFinal<GatedJob>(release, destroyed);
    job->AddRef();
    job->Start();
    int done = dup(job->DoneEvent());  // outlives the job, to see when it finished
    job->Release();
    EXPECT_EQ(0, destroyed);  // the thread still holds it
    release = true;
    pollfd p{done, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 20000));
    for (int i = 0; i < 2000 && destroyed == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, destroyed);
    close(done);
}

TEST(ThreadObjects, ReplacingTheCallersJobReleasesTheOldOne)
{
    ResolverJobPtr job;
    CreateResolverThread(job);
    ThreadFinal<ResolveHostName>* first = job.Get();
    first->AddRef();  // keep it observable
    CreateResolverThread(job);
    EXPECT_NE(first, job.Get());
    EXPECT_NO_THROW(first->SetHost("x"));  // not started: accessors are allowed
    first->Release();                       // the last reference: deleted (checked by the sanitizer tree)
}

}  // namespace
