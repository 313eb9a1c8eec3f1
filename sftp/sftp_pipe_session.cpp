// SFTP engine over pipes: the loop that moves bytes between the engine and a peer process.
#include "sftp/sftp_pipe_session.h"

#include "platform/broken_pipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include <chrono>

namespace SFTP {

namespace {

// How many bytes may wait in the session's own output buffer before the engine is told that
// the channel cannot take more (the pipe's counterpart of an SSH channel window).
constexpr size_t kOutputWindow = 256 * 1024;

// Adds O_NONBLOCK to the flags the descriptor already has. The loop depends on this: one thread
// serves the reply, error and request pipes, and a read or write with nothing to do must return
// EAGAIN rather than stall the others.
void SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Sets the descriptor to -1 after closing it. A second call does nothing, so CloseWriteSide
// followed by Stop is harmless, and every `fd >= 0` test in the loop means "still open".
void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// From here on the session owns all three descriptors. An errFd of -1 means there is no error
// stream, and every later use checks for that.
PipeSession::PipeSession(int readFd, int writeFd, int errFd, std::string peerSoftwareVersion)
    : m_readFd(readFd), m_writeFd(writeFd), m_errFd(errFd), m_peerVersion(std::move(peerSoftwareVersion)) {
    SetNonBlocking(m_readFd);
    SetNonBlocking(m_writeFd);
    if (m_errFd >= 0)
        SetNonBlocking(m_errFd);
}

// Each pipe is made with O_CLOEXEC so that the parent's ends do not leak into the executed
// program. When a later pipe2 fails, errno is saved before the earlier pipes are closed, because
// close may overwrite it.
std::unique_ptr<PipeSession> PipeSession::Spawn(const PipeProcessOptions& options, std::string peerSoftwareVersion) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        throw std::system_error(e, std::generic_category(), "pipe2");
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        throw std::system_error(e, std::generic_category(), "pipe2");
    }
    // The argument vector is built before fork so that the child does not allocate. The pointers
    // refer to the strings in options.argv, which stay alive until execv.
    std::vector<char*> argv;
    for (const std::string& a : options.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // If fork fails, all six pipe ends are closed before the error is thrown.
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            ::close(fd);
        throw std::system_error(e, std::generic_category(), "fork");
    }
    // dup2 gives the copies on 0, 1 and 2 no close-on-exec flag. These are the only pipe ends the
    // program still has after execv.
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // A failed chdir or execv exits with 127. The parent then reads end of file on its pipes,
        // and the session ends at once instead of throwing.
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
            ::_exit(127);
        // Both the soft and the hard limit are set to fileSizeLimit. With SIGXFSZ ignored, a write
        // past the limit fails inside the child instead of killing it.
        if (options.fileSizeLimit) {
            struct rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has already closed the child's ends. Without that, a read on out[0] would never
    // see end of file after the child exits. The session reads the child's output, writes to its
    // input and reads its error stream.
    auto session = std::make_unique<PipeSession>(out[0], in[1], err[0], std::move(peerSoftwareVersion));
    session->m_child = pid;
    return session;
}

// Stop can be called more than once, so the destructor's call is harmless after an explicit one.
PipeSession::~PipeSession() { Stop(); }

// m_manager is set before the thread starts, because Run dereferences it first thing.
void PipeSession::Start(SftpcManager2& manager) {
    m_manager = &manager;
    m_thread = std::thread([this] { Run(); });
}

// The stop event is in the loop's poll set, so setting it wakes a waiting loop. The descriptors
// are closed only after join, so the loop never touches one that is already closed.
void PipeSession::Stop() {
    m_stop.Set();
    if (m_thread.joinable())
        m_thread.join();
    CloseFd(m_readFd);
    CloseFd(m_writeFd);
    CloseFd(m_errFd);
    if (m_child > 0) {
        // The child ends when its input closes; one that does not within 5 s is terminated.
        using Clock = std::chrono::steady_clock;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        int status;
        // WNOHANG returns 0 while the child is still running. Each pass sleeps 10 ms, using a poll
        // on no descriptors. A waitpid error also ends the loop.
        while (::waitpid(m_child, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(m_child, SIGKILL);
                ::waitpid(m_child, &status, 0);
                break;
            }
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);
        }
        m_child = -1;
    }
}

// Only buffers the bytes. FlushOutput writes them, and the buffer's size is what limits
// FillSendWindow.
void PipeSession::ChannelSend(const byte* data, size_t length) {
    m_output.append(reinterpret_cast<const char*>(data), length);
}

void PipeSession::StopReceiving() { m_receiving = false; }

void PipeSession::CloseChannel() { m_closeRequested = true; }

// Writes as much as the pipe takes. For example, with 300 KiB buffered and a pipe that takes 64
// KiB, 64 KiB is erased, the next write returns EAGAIN, and 236 KiB waits for POLLOUT.
void PipeSession::FlushOutput() {
    while (!m_output.empty() && m_writeFd >= 0) {
        // A peer that has gone makes the write fail with EPIPE, never raise SIGPIPE.
        ssize_t n = WriteWithoutBrokenPipeSignal(m_writeFd, m_output.data(), m_output.size());
        if (n > 0) {
            m_output.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The peer stopped reading: nothing more can be sent.
        m_output.clear();
        CloseWriteSide();
        return;
    }
}

void PipeSession::CloseWriteSide() { CloseFd(m_writeFd); }

// Each pass: service the engine, read reply and error bytes, parse packets, let the engine fill
// the window, flush, then poll until something is ready.
void PipeSession::Run() {
    SftpcManager2& manager = *m_manager;
    CryptoPP::BufferedTransformation& sink = manager.GetDataSink();
    bool peerEnded = false;
    try {
        // A true reply tells the engine that the subsystem is running.
        manager.OnChannelRequestReply(true);
        byte buffer[65536];
        while (!peerEnded) {
            manager.Service();

            // Hand received data to the engine without blocking.
            if (m_readFd >= 0) {
                ssize_t n = ::read(m_readFd, buffer, sizeof buffer);
                if (n > 0) {
                    if (m_receiving) {
                        try {
                            // If the engine throws on these bytes, receiving stops but reads go
                            // on. The peer is still drained, and the loop still sees its end.
                            sink.ChannelPut2(CryptoPP::DEFAULT_CHANNEL, buffer, static_cast<size_t>(n), 0, true);
                        } catch (const std::exception& error) {
                            m_receiving = false;
                            manager.OnDataException(&error);
                        }
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    if (m_receiving) {
                        sink.ChannelPut2(CryptoPP::DEFAULT_CHANNEL, nullptr, 0, 1, true);
                        sink.ChannelMessageSeriesEnd(CryptoPP::DEFAULT_CHANNEL, -1, true);
                    }
                    peerEnded = true;
                }
            }
            // Error-stream bytes go on channel "1". Only end of file closes this pipe; EAGAIN and
            // other errors are ignored.
            if (m_errFd >= 0) {
                ssize_t n = ::read(m_errFd, buffer, sizeof buffer);
                if (n > 0 && m_receiving)
                    sink.ChannelPut2("1", buffer, static_cast<size_t>(n), 0, true);
                else if (n == 0)
                    CloseFd(m_errFd);
            }

            manager.ParsePackets();

            // The engine may queue only up to the window. For example, with 100 KiB still buffered
            // it is offered 156 KiB.
            bool cannotSend = m_writeFd < 0 || m_closeRequested || m_output.size() >= kOutputWindow;
            if (!cannotSend)
                manager.FillSendWindow(static_cast<uint32_t>(kOutputWindow - m_output.size()));
            FlushOutput();
            if (m_closeRequested && m_writeFd >= 0) {
                // Like an SSH channel close: what can be sent now goes, the rest is dropped.
                m_output.clear();
                CloseWriteSide();
            }
            if (peerEnded || m_stop.IsSet())
                break;

            // The poll set is rebuilt each pass because descriptors may have closed. POLLOUT is
            // asked for only while output waits, since an idle, writable pipe would otherwise wake
            // the poll at once.
            std::vector<pollfd> fds;
            if (m_readFd >= 0)
                fds.push_back({m_readFd, POLLIN, 0});
            if (m_errFd >= 0)
                fds.push_back({m_errFd, POLLIN, 0});
            if (m_writeFd >= 0 && !m_output.empty())
                fds.push_back({m_writeFd, POLLOUT, 0});
            fds.push_back({m_stop.Fd(), POLLIN, 0});
            WaitObjectContainer waits;
            // The engine gets the same cannot-send condition, so it does not ask to be woken for
            // sending when nothing could be sent.
            manager.GetWaitObjects(waits, m_writeFd < 0 || m_closeRequested || m_output.size() >= kOutputWindow);
            for (const WaitObject& w : waits)
                fds.push_back({w.fd, POLLIN, 0});
            // With no timeout, the loop waits only for descriptors, the stop event and the
            // engine's wait objects.
            while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
            }
        }
    } catch (const std::exception& error) {
        // Any exception that ends the loop is logged, not thrown out of the thread.
        manager.Log(u"SFTP session ended: " + AnsiToUcs2(error.what()), 1);
    }
    // MarkClosed runs before the ended event is set, so waiters are released before anyone
    // observes the end.
    manager.MarkClosed();
    m_ended.Set();
}

} // namespace SFTP
