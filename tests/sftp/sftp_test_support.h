// Helpers shared by the SFTP tests: a concrete manager that records its log lines, a channel
// that captures what the engine sends, and an sftp-server started over pipes in a temp folder.
#pragma once

#include "sftp/sftp_pipe_session.h"
#include "sftp/sftp_transfer.h"
#include "support/temp_dir.h"

#include <cryptopp/queue.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace sftptest {

using SFTP::ByteString;
using SFTP::ucs2string;

// The sftp-server binary that SftpServer spawns over pipes, run with -e (log to stderr), -l QUIET
// and -d as its start folder.
inline const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// A concrete SftpcManager3 for the tests. Log lines are stored under m_lock because the loop
// thread can log while the test reads them. m_negotiated signals the end of version negotiation to
// Open and to SftpServer.
class TestManager : public SFTP::SftpcManager3 {
public:
    TestManager(SFTP::ISftpChannel& channel, uint32_t version) : SftpcManager3(channel, version) {}
    ~TestManager() override { MarkClosed(); }

    // The level argument is ignored. Each line is narrowed from UCS-2 before it is stored.
    void Log(const ucs2string& text, int) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_log.push_back(SFTP::Narrow(text));
    }
    // Returns a copy, so the caller reads it without holding the lock while logging goes on.
    std::vector<std::string> LogLines() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_log;
    }
    std::string LastLog() {
        std::lock_guard<std::mutex> lock(m_lock);
        // Gives an empty string when nothing has been logged yet.
        return m_log.empty() ? std::string() : m_log.back();
    }
    const SFTP::Event& Negotiated() const { return m_negotiated; }

protected:
    void OnVersionNegotiated() override { m_negotiated.Set(); }

private:
    std::mutex m_lock;
    std::vector<std::string> m_log;
    SFTP::Event m_negotiated;
};

// Records what the engine hands to its channel; the test feeds replies by hand.
class CaptureChannel : public SFTP::ISftpChannel {
public:
    explicit CaptureChannel(std::string peer = std::string()) : m_peer(std::move(peer)) {}
    // Appends the raw bytes, length prefixes included. TakeSentPackets later splits them and
    // removes what it consumed.
    void ChannelSend(const SFTP::byte* data, size_t length) override { sent.append(reinterpret_cast<const char*>(data), length); }
    void StopReceiving() override { stoppedReceiving = true; }
    void CloseChannel() override { closed = true; }
    uint32_t ServerChannelNumber() const override { return 7; }
    // Gives the string passed to the constructor, which is empty by default.
    std::string PeerSoftwareVersion() const override { return m_peer; }

    std::string sent;
    bool stoppedReceiving = false;
    bool closed = false;

private:
    std::string m_peer;
};

// Packet building for hand-made replies.
inline std::string U32(uint32_t v) {
    // Big-endian encoding: U32(4) gives the bytes 00 00 00 04.
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// The high 32 bits are written first.
inline std::string U64(uint64_t v) { return U32(uint32_t(v >> 32)) + U32(uint32_t(v)); }
// A string prefixed by its length, so Str("\n") is 00 00 00 01 0A.
inline std::string Str(const std::string& s) { return U32(uint32_t(s.size())) + s; }
// The length prefix counts the body only: a 5-byte body gets 00 00 00 05 in front of it.
inline std::string Packet(const std::string& body) { return U32(uint32_t(body.size())) + body; }

// Moves everything the engine queued into the capture channel and splits it into packet bodies.
inline std::vector<std::string> TakeSentPackets(SFTP::SftpcManager& manager, CaptureChannel& channel) {
    // The largest possible window lets the engine hand over everything it has queued in one call.
    manager.FillSendWindow(0xFFFFFFFFu);
    std::vector<std::string> packets;
    std::string& s = channel.sent;
    size_t pos = 0;
    // Each packet is a 4-byte big-endian length followed by the body. If fewer than len body bytes
    // have arrived, the loop stops and leaves that packet for a later call.
    while (s.size() - pos >= 4) {
        uint32_t len = (uint32_t(uint8_t(s[pos])) << 24) | (uint32_t(uint8_t(s[pos + 1])) << 16) |
                       (uint32_t(uint8_t(s[pos + 2])) << 8) | uint8_t(s[pos + 3]);
        if (s.size() - pos - 4 < len)
            break;
        packets.push_back(s.substr(pos + 4, len));
        pos += 4 + len;
    }
    // Removes only the bytes of whole packets, so a partial tail stays in sent.
    s.erase(0, pos);
    return packets;
}

inline void Feed(SFTP::SftpcManager& manager, const std::string& bytes) {
    // In Crypto++'s ChannelPut2, the 0 is messageEnd and true is blocking. The bytes are buffered
    // in the manager's sink, then ParsePackets handles every complete packet among them.
    manager.GetDataSink().ChannelPut2(CryptoPP::DEFAULT_CHANNEL, reinterpret_cast<const SFTP::byte*>(bytes.data()),
                                      bytes.size(), 0, true);
    manager.ParsePackets();
}

// body[0] is the packet type and bytes 1 to 4 hold the big-endian request id, so body must have at
// least 5 bytes.
inline uint32_t IdOf(const std::string& body) {
    return (uint32_t(uint8_t(body[1])) << 24) | (uint32_t(uint8_t(body[2])) << 16) | (uint32_t(uint8_t(body[3])) << 8) |
           uint8_t(body[4]);
}

// An sftp-server child over pipes, serving a temporary folder, with a negotiated manager.
class SftpServer {
public:
    explicit SftpServer(uint64_t fileSizeLimit = 0, uint32_t offeredVersion = 4)
        : dir("corvane-sftp") {
        SFTP::PipeProcessOptions options;
        // -d makes the temp folder the server's start folder, and the working directory is set to
        // the same path.
        options.argv = {kSftpServer, "-e", "-l", "QUIET", "-d", dir.Path().string()};
        options.workingDirectory = dir.Path().string();
        options.fileSizeLimit = fileSizeLimit;
        session = SFTP::PipeSession::Spawn(options);
        manager = std::make_unique<TestManager>(*session, offeredVersion);
        session->Start(*manager);
        // WaitAny returns the index of the event that fired, so negotiated is true only when
        // negotiation finished before the session ended.
        negotiated = SFTP::Event::WaitAny(manager->Negotiated(), session->GetEndedEvent()) == 0;
    }
    // The manager was given to Start by reference, so the session is stopped first and the manager
    // destroyed afterwards.
    ~SftpServer() {
        session->Stop();
        manager.reset();
    }
    std::string Root() const { return dir.Path().string(); }
    // Joins the root and the relative path with '/' and converts the result to UCS-2 for the
    // manager's calls.
    ucs2string Remote(const std::string& relative) const { return ::AnsiToUcs2(Root() + "/" + relative); }

    // Declared first so that it exists before the constructor body uses its path, and is destroyed
    // last, after the session has been stopped.
    testsupport::CTempDir dir;
    std::unique_ptr<SFTP::PipeSession> session;
    std::unique_ptr<TestManager> manager;
    bool negotiated = false;
};

} // namespace sftptest
