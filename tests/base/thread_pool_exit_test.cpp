// corvane-test: sanitize
// A task of the process-wide pool that still runs when the program ends and uses the TLS library for
// the first time there (a connection test the user skipped, whose client it then releases): the
// program ends with its exit code, the library intact until the task is done.
#include "base/ssl_socket.h"
#include "base/thread_pool.h"

#include "support/child_run.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using plib::ThreadPool;

namespace {

constexpr const char* kChildRun = "CORVANE_TEST_POOL_EXIT_CHILD";

std::atomic<bool> g_ExitBegan{false};
std::atomic<bool> g_TaskHasTls{false};
std::atomic<bool> g_TlsTornDown{false};

template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The last exit handler made, so the first to run: the program's end has begun; it returns once the
// task has the TLS library, so that the end goes on to its next handler meanwhile.
void ExitBegins()
{
    g_ExitBegan = true;
    WaitFor([] { return g_TaskHasTls.load(); }, 5000ms);
}

void NoteTlsTornDown() { g_TlsTornDown = true; }

// Not a test of its own: the test below runs it as a program of its own, which returns from main
// while its pool task waits for the end.
TEST(PoolTaskAtExitChildHalf, QueuesATaskThatTakesTheTlsLibraryAsTheProgramEnds)
{
    if (!std::getenv(kChildRun))
        GTEST_SKIP() << "run by ThreadPool.AProgramEndsItsPoolsTasksBeforeTheTlsLibraryIsTornDown";
    ASSERT_EQ(OPENSSL_atexit(&NoteTlsTornDown), 1);
    ThreadPool::CTaskInfo task;
    ThreadPool::QueueTask(
        [](ThreadPool::CTaskInfo&) -> std::any {
            WaitFor([] { return g_ExitBegan.load(); }, 60000ms);
            plib::InitialiseTlsLibrary();
            g_TaskHasTls = true;
            // The end goes on meanwhile; whatever it would tear down has a moment to go.
            WaitFor([] { return g_TlsTornDown.load(); }, 500ms);
            if (g_TlsTornDown) {
                std::fputs("the TLS library was torn down while a task of the pool still used it\n", stderr);
                std::fflush(stderr);
                std::_Exit(3);
            }
            SSL_CTX* context = SSL_CTX_new(TLS_client_method());
            SSL_CTX_free(context);
            return context != nullptr;
        },
        task);
    ASSERT_EQ(std::atexit(&ExitBegins), 0);
}

}  // namespace

TEST(ThreadPool, AProgramEndsItsPoolsTasksBeforeTheTlsLibraryIsTornDown)
{
    testsupport::CScopedEnv env;
    env.Set(kChildRun, "1");
    testsupport::ExpectChildRunPasses("PoolTaskAtExitChildHalf.*");
}
