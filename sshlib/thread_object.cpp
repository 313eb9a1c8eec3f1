// Thread objects and the host-name resolver job (see thread_object.h).
#include "sshlib/thread_object.h"

#include "sshlib/WinErrorMessage.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

ThreadObject::ThreadObject()
{
    // The done event is built with a non-throwing wrapper, so its failure is only recorded there
    // and turned into an exception here.
    if (m_done.Failed())
        throw ThreadErr(std::string("ThreadObject: CreateEvent() failed - ") +
                        SystemError(uint32_t(m_done.Error())).what());
}

void ThreadObject::CheckNotRunning(const char* methodName) const
{
    if (m_running.load())
        throw ThreadErr(std::string(methodName) + ": thread is running");
}

void ThreadObject::StartThreadImpl()
{
    if (m_running.load())
        throw ThreadErr("StartThreadImpl(): the thread is already running");
    // BeforeStart runs on the caller's thread before any reference or state changes, so an
    // exception from it leaves the object untouched.
    BeforeStart();
    // This reference belongs to the new thread and is dropped by ThreadProc's Release. It is taken
    // before the thread exists so that the object cannot be deleted under a running thread.
    AddRef();
    // The flag is set before the thread starts, so the thread's own store(false) can never be
    // overwritten by this one.
    m_running.store(true);
    try {
        std::thread(&ThreadObject::ThreadProc, this).detach();
    } catch (const std::system_error& e) {
        m_running.store(false);
        int code = e.code().value();
        // The thread's reference and the running flag are undone before the error is thrown. If
        // the caller held no reference, this Release deletes the object.
        Release();
        throw ThreadErr("StartThreadImpl: _beginthreadex() failed with error code " + std::to_string(code));
    }
}

void ThreadObject::ThreadProc(ThreadObject* self)
{
    // Processor faults are not translated into exceptions on this platform; a fatal signal here is
    // handled by the process-wide crash handler.
    try {
        self->Run();
    } catch (...) {
    }
    try {
        self->AfterRun();
    } catch (...) {
    }
    // The flag is cleared before the event is signalled, so a waiter woken by the event finds
    // IsRunning false and the result accessors usable.
    self->m_running.store(false);
    try {
        // A temporary event wrapper sets the done event. It is non-throwing, and the surrounding
        // catch covers anything else it raises.
        Tolvik::CEventSet<0> signal(self->m_done, true);
    } catch (...) {
    }
    // This must come last: it may delete the object, so self is not touched afterwards.
    self->Release();
}

void ResolveHostName::SetHost(const std::string& hostName)
{
    CheckNotRunning("ResolveHostName::SetHost()");
    m_hostName = hostName;
}

bool ResolveHostName::Succeeded() const
{
    CheckNotRunning("ResolveHostName::Succeeded()");
    return m_succeeded;
}

int ResolveHostName::GetErrorCode() const
{
    CheckNotRunning("ResolveHostName::GetErrorCode()");
    return m_errorCode;
}

const std::string& ResolveHostName::GetErrorDesc() const
{
    CheckNotRunning("ResolveHostName::GetErrorDesc()");
    return m_errorDesc;
}

const std::vector<uint32_t>& ResolveHostName::GetAddresses() const
{
    CheckNotRunning("ResolveHostName::GetAddresses()");
    return m_addresses;
}

void ResolveHostName::Run()
{
    try {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int r = getaddrinfo(m_hostName.c_str(), nullptr, &hints, &list);
        if (r != 0) {
            // errno is saved at once, before later calls can change it, for the code mapping.
            int saved = errno;
            uint32_t code = WsaErrorFromGai(r, saved);
            m_succeeded = false;
            m_errorCode = int(code);
            m_errorDesc = SystemError(dbcsstring(GetAnsiCodePage(), "gethostbyname()"), code).what();
            return;
        }
        // The list is freed on every path out of the loop, including an exception.
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, &freeaddrinfo);
        for (addrinfo* p = list; p; p = p->ai_next) {
            // Entries that are not IPv4 or are too short to hold an IPv4 address are skipped.
            if (p->ai_family != AF_INET || p->ai_addrlen < sizeof(sockaddr_in))
                continue;
            uint32_t a = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            bool seen = false;
            // This linear scan keeps the first occurrence of each address and the resolver's
            // order.
            for (uint32_t x : m_addresses)
                seen = seen || x == a;
            if (!seen)
                m_addresses.push_back(a);
        }
        m_succeeded = true;
    } catch (const std::exception& e) {
        m_succeeded = false;
        m_errorCode = int(SshErrors::kEFail);
        m_errorDesc = std::string("Terminated by std::exception: ") + e.what();
    } catch (...) {
        m_succeeded = false;
        m_errorCode = int(SshErrors::kEFail);
        m_errorDesc = "Terminated by unrecognized exception";
    }
}

void ResolverJobPtr::Reset(ThreadFinal<ResolveHostName>* job)
{
    // The new job's reference is taken before the old one is released, so Reset with the job
    // already held cannot delete it in between.
    if (job)
        job->AddRef();
    ThreadFinal<ResolveHostName>* old = m_job;
    m_job = job;
    if (old)
        old->Release();
}

void CreateResolverThread(ResolverJobPtr& job)
{
    // The job starts with no references; Reset raises its count to one, held by the pointer.
    auto* fresh = new ThreadFinal<ResolveHostName>();
    job.Reset(fresh);
}
