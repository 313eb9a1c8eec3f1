// A byte transport for the SFTP engine over a pair of pipes (or a socket pair): the engine
// talks to a local "sftp-server" process, or to any peer on the other end, without SSH.
// The session runs the engine's loop thread, the role the SSH connection loop plays otherwise.
#pragma once

#include "sftp/sftp_requests.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace SFTP {

struct PipeProcessOptions {
    std::vector<std::string> argv;      // program and arguments, e.g. /usr/lib/openssh/sftp-server
    std::string workingDirectory;       // empty: the caller's
    uint64_t fileSizeLimit = 0;         // RLIMIT_FSIZE of the child (0: unchanged); SIGXFSZ is ignored
};

class PipeSession : public ISftpChannel {
public:
    // Over descriptors that the session owns from now on: it reads replies from readFd, writes
    // requests to writeFd, and reads errFd (or -1) as the subsystem's error stream.
    PipeSession(int readFd, int writeFd, int errFd = -1, std::string peerSoftwareVersion = std::string());

    // Starts a child process with its standard input, output and error on pipes. Throws
    // std::system_error when the pipes or the process cannot be made; a program that cannot be
    // executed shows as a session that ends at once.
    static std::unique_ptr<PipeSession> Spawn(const PipeProcessOptions& options,
                                              std::string peerSoftwareVersion = "OpenSSH");

    ~PipeSession() override;

    // Starts the loop thread, which tells the engine that the subsystem is running (so that it
    // sends SSH_FXP_INIT) and then moves bytes both ways until the peer ends or Stop is called.
    // When the loop ends the manager is closed: every waiting caller gets status 7.
    void Start(SftpcManager2& manager);

    // Ends the loop, closes the pipes and reaps the child. Blocks until the loop thread ends.
    void Stop();

    // Set when the loop has ended (peer gone, channel closed or stopped).
    const Event& GetEndedEvent() const { return m_ended; }
    pid_t ChildPid() const { return m_child; }

    void ChannelSend(const byte* data, size_t length) override;
    void StopReceiving() override;
    void CloseChannel() override;
    uint32_t ServerChannelNumber() const override { return 0; }
    std::string PeerSoftwareVersion() const override { return m_peerVersion; }

private:
    void Run();
    void FlushOutput();
    void CloseWriteSide();

    int m_readFd;
    int m_writeFd;
    int m_errFd;
    pid_t m_child = -1;
    std::string m_peerVersion;
    SftpcManager2* m_manager = nullptr;
    std::thread m_thread;
    Event m_stop;
    Event m_ended;
    std::string m_output;          // bytes taken from the engine, not yet written
    bool m_receiving = true;
    bool m_closeRequested = false;
};

} // namespace SFTP
