// corvane-test: serial
// How the connection loop ends with peers that misbehave: silence, a half identification line, a
// closed connection, and a peer that sends DISCONNECT.
#include "sshlib/ssh_dh_kex.h"
#include "sshlib/ssh_manager_loop.h"

#include <cryptopp/osrng.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

// Starts nothing and returns false for every user-auth packet; the tests here end before
// authentication would matter.
class NoAuthentication : public SSH::Authenticator {
public:
    void StartAuthentication() override {}
    bool ProcessUserAuthPacket(CryptoPP::BufferedTransformation&) override { return false; }
};

// The loop serves as its own host key handler and accepts every key, so key exchange never stops
// on a trust question and only the peer's behaviour decides how the loop ends.
class Loop : public SSH::ManagerWithLoop, public SSH::HostKeyHandler {
public:
    using ManagerWithLoop::ManagerWithLoop;
    bool CheckHostKey(const CryptoPP::SecByteBlock&, const std::string&, bool) override { return true; }

protected:
    unsigned GetOwnWaitObjectCount() const override { return 0; }
};

// A listening socket on 127.0.0.1; `peer` runs on its own thread with the accepted connection.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int)> peer)
    {
        // The address is zeroed, so sin_port is 0 and bind lets the kernel pick a free loopback
        // port, which getsockname reads back into m_port.
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listen, 1);
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // The thread blocks in accept until RunAgainst connects, runs the script, then closes the
        // descriptor, which the client sees as the end of the stream.
        m_thread = std::thread([this, peer] {
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd >= 0) {
                peer(fd);
                close(fd);
            }
        });
    }
    // Joining first lets the peer's script finish before the listening socket closes; the join
    // waits until a connection was accepted and the script returned.
    ~ScriptedPeer()
    {
        m_thread.join();
        close(m_listen);
    }
    int Port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};

// Runs the loop against the port; returns the name of what ended it and the time it took.
std::pair<std::string, double> RunAgainst(int port, uint32_t replySeconds)
{
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    SSH::ClientDhKexHandler kex;
    NoAuthentication auth;
    Loop loop(ts, auth);
    // Silent-peer tests pass 1 so a missing reply ends the loop after about a second; the others
    // pass 5 so this timeout cannot be what ends them.
    loop.keepAliveReplySeconds = replySeconds;
    // The key exchange asks the loop (always yes) about host keys, and the transport state must
    // know the key exchange handler before the loop runs.
    kex.SetHostKeyHandler(&loop);
    ts.AddKexHandler(&kex);

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return {"connect failed", 0};
    // The connect above is blocking; the descriptor becomes non-blocking only afterwards, for the
    // loop's reads and writes.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The second argument makes the Crypto++ Socket own the descriptor, so it is closed when the
    // socket object goes away.
    CryptoPP::Socket socket(fd, true);
    CryptoPP::SocketSource source(socket);
    CryptoPP::SocketSink sink(socket);
    const auto start = std::chrono::steady_clock::now();
    std::string ended;
    // Each exception kind maps to a fixed label the tests compare against; the elapsed time is
    // measured whichever way the loop ended.
    try {
        loop.DoLoop(socket, sink, source, BuildIdentificationLine("CorvaneSftpClient", false));
    } catch (const SSH::RemoteNotResponding&) {
        ended = "not responding";
    } catch (const SSH::RemoteDisconnect&) {
        // When the peer closed without sending DISCONNECT the description is empty, giving exactly
        // "remote disconnect: ".
        ended = "remote disconnect: " + loop.LastDisconnectDescription();
    } catch (const SSH::CauseToDisconnect& e) {
        ended = "cause: " + e.Description();
    } catch (const std::exception& e) {
        ended = std::string("other: ") + e.what();
    }
    return {ended, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// Reads what the client sends until the peer closes or `seconds` pass.
void Drain(int fd, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    // A 100 ms receive timeout makes recv return regularly, so the deadline is checked even when
    // the client sends nothing; everything read is discarded.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Only an orderly close (0) ends early; timeouts and errors return a negative count and
        // the loop keeps waiting until the deadline.
        if (n == 0)
            return;
    }
}

// The peer stays silent for 4 s while the client's 1 s reply timeout must fire first, so the run
// ends between 0.9 and 3 s.
TEST(SshLoopEnd, SilentPeerIsGivenUpAfterTheReplyTimeOut)
{
    ScriptedPeer peer([](int fd) { Drain(fd, 4); });
    const auto [ended, seconds] = RunAgainst(peer.Port(), 1);
    EXPECT_EQ(ended, "not responding");
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.0);
}

TEST(SshLoopEnd, IncompleteIdentificationDoesNotCountAsInput)
{
    ScriptedPeer peer([](int fd) {
        // Twelve bytes with no line end: an unfinished identification must not reset the reply
        // timer, so the loop still gives up as not responding.
        send(fd, "SSH-2.0-Half", 12, MSG_NOSIGNAL);
        Drain(fd, 4);
    });
    const auto [ended, seconds] = RunAgainst(peer.Port(), 1);
    EXPECT_EQ(ended, "not responding");
    EXPECT_LT(seconds, 3.0);
}

TEST(SshLoopEnd, ClosedConnectionIsARemoteDisconnect)
{
    ScriptedPeer peer([](int fd) {
        // A full identification, a short wait, then the script returns and the socket is closed.
        send(fd, "SSH-2.0-Closer\r\n", 16, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    const auto [ended, seconds] = RunAgainst(peer.Port(), 5);
    EXPECT_EQ(ended, "remote disconnect: ");
    EXPECT_LT(seconds, 3.0);
}

TEST(SshLoopEnd, PeerDisconnectIsRecorded)
{
    ScriptedPeer peer([](int fd) {
        // Identification, then one unencrypted packet: DISCONNECT 11 "bye" "en".
        const unsigned char packet[] = {0, 0, 0, 28, 9, 1, 0, 0, 0, 11, 0, 0, 0, 3, 'b', 'y', 'e', 0, 0, 0, 2, 'e', 'n',
                                        0, 0, 0, 0, 0, 0, 0, 0, 0};
        send(fd, "SSH-2.0-Bye\r\n", 13, MSG_NOSIGNAL);
        send(fd, packet, sizeof packet, MSG_NOSIGNAL);
        Drain(fd, 2);
    });
    // The peer drains for 2 s after its packet; the 5 s reply timeout cannot end the loop first,
    // so only the DISCONNECT can.
    const auto [ended, seconds] = RunAgainst(peer.Port(), 5);
    EXPECT_EQ(ended, "remote disconnect: bye");
}

TEST(SshLoopEnd, ProtocolErrorSendsDisconnectToThePeer)
{
    std::string received;
    std::string ended;
    {
        ScriptedPeer peer([&](int fd) {
            send(fd, "SSH-1.5-Old\r\n", 13, MSG_NOSIGNAL);
            char buf[4096];
            timeval tv{2, 0};
            // The receive timeout bounds the peer's read loop to 2 s after the client's last send,
            // in case the client never closes.
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
                received.append(buf, size_t(n));
        });
        // The loop must end before the peer is joined at the close of this block; only then is
        // `received` complete.
        ended = RunAgainst(peer.Port(), 5).first;
    } // the peer has read everything once its thread is joined
    EXPECT_EQ(ended, "cause: protocol version not supported");
    // After our identification and KEXINIT, a plain DISCONNECT packet carries reason 2 and the text.
    EXPECT_NE(received.find(std::string("\x01\x00\x00\x00\x02", 5) + std::string("\x00\x00\x00\x1e", 4)
                            + "protocol version not supported"),
              std::string::npos);
}

} // namespace
