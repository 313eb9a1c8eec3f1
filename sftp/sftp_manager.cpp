// SFTP packet engine: subsystem start, version negotiation, request framing and the parser
// that cuts the channel's byte stream into whole packets.
#include "sftp/sftp_manager.h"

namespace SFTP {

namespace {

// A packet body under construction: type byte, then (for all but INIT) the request id.
struct PacketBuilder {
    // Holds the body only; SendPacket later puts the four-byte length in front of it.
    CryptoPP::ByteQueue body;
    // INIT form: the type byte alone, and the caller appends the version.
    PacketBuilder(uint8_t type) { body.Put(static_cast<byte>(type)); }
    // Every other request: the type byte, then the 32-bit request id in big-endian order.
    PacketBuilder(uint8_t type, uint32_t id) : PacketBuilder(type) { PutSshUint32(body, id); }
};

} // namespace

// A return of 0 tells Crypto++ that every byte was taken, so the sender never retries part of a
// block.
size_t SftpcRecvByteQueue::ChannelPut2(const std::string& channel, const byte* data, size_t length, int messageEnd, bool blocking) {
    // A non-empty channel name marks extended data, such as the subsystem's error stream; it is
    // kept as text in the manager and never reaches the packet parser.
    if (!channel.empty()) {
        m_owner.m_extendedDataText.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }
    ByteQueue::Put2(data, length, 0, blocking);
    // The peer's EOF arrives as a message end on the default channel, after its last bytes were
    // queued.
    if (messageEnd)
        m_owner.OnPeerEndOfData();
    return 0;
}

// The peer's CLOSE ends the message series; only the default channel reports it.
bool SftpcRecvByteQueue::ChannelMessageSeriesEnd(const std::string& channel, int, bool) {
    if (channel.empty())
        m_owner.OnPeerClosed();
    return true;
}

// Until VERSION arrives, m_version holds the offered version, so INIT and any early request use
// it.
SftpcManager::SftpcManager(ISftpChannel& channel, uint32_t offeredVersion)
    : m_channel(channel), m_recvQueue(*this), m_version(offeredVersion),
      m_peerIsOpenSsh(channel.PeerSoftwareVersion().find("OpenSSH") != std::string::npos) {}

SftpcManager::~SftpcManager() = default;

// Sends SSH_MSG_CHANNEL_REQUEST for the "sftp" subsystem with want-reply set, so the server's
// answer comes back through OnChannelRequestReply.
void SftpcManager::OnChannelOpen(CryptoPP::BufferedTransformation& writer) {
    writer.Put(static_cast<byte>(98));   // SSH_MSG_CHANNEL_REQUEST
    PutSshUint32(writer, m_channel.ServerChannelNumber());
    PutSshString(writer, std::string("subsystem"));
    writer.Put(static_cast<byte>(1));    // want reply
    PutSshString(writer, std::string("sftp"));
    writer.MessageEnd();
    OnSubsystemRequested();
}

void SftpcManager::OnChannelOpenFailure(uint32_t, const std::string& description, const std::string&) {
    ReportChannelOpenFailure(description);
}

void SftpcManager::OnChannelRequestReply(bool success) {
    if (success) {
        // No VERSION reply can come before INIT, so m_version still holds the offered version
        // here.
        SendInit(m_version.load());
        OnInitSent();
        return;
    }
    // The refusal is reported before the channel closes: a caller that sees the channel closed
    // then finds the reason too.
    ReportRequestRejected();
    m_channel.StopReceiving();
    m_channel.CloseChannel();
}

CryptoPP::BufferedTransformation& SftpcManager::GetDataSink() { return m_recvQueue; }

// The channel is stopped and closed before the report, as in OnProtocolError.
void SftpcManager::OnDataException(const std::exception* error) {
    m_channel.StopReceiving();
    m_channel.CloseChannel();
    ReportDataException(error);
}

void SftpcManager::OnProtocolError(const std::string& text) {
    m_channel.StopReceiving();
    m_channel.CloseChannel();
    ReportProtocolError(text);
}

// Parses every whole packet queued and leaves a partial one for the next pass. Example: length
// bytes 00 00 00 09 with 20 bytes queued; 20 is at least 13, so the 4 length bytes are skipped and
// remainAfter is 20 - 4 - 9 = 7, and exactly 7 bytes must be left after the packet is parsed.
bool SftpcManager::ParsePackets() {
    // NeedsWakeUp compares the calling thread with this id, so requests queued from inside the
    // reply handlers skip the wake-up.
    m_loopThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    try {
        for (;;) {
            byte lengthBytes[4];
            // Peek leaves the length in the queue, so a packet that is not complete yet is seen
            // again whole on the next pass.
            if (m_recvQueue.Peek(lengthBytes, 4) < 4)
                break;
            uint32_t length = (uint32_t(lengthBytes[0]) << 24) | (uint32_t(lengthBytes[1]) << 16) |
                              (uint32_t(lengthBytes[2]) << 8) | lengthBytes[3];
            uint64_t queued = m_recvQueue.CurrentSize();
            // The sum is taken in 64 bits, so a length near 0xFFFFFFFF cannot wrap around and pass
            // the test.
            if (queued < uint64_t(length) + 4)
                break;   // wait for the rest of the packet
            m_recvQueue.Skip(4);
            // The bytes of later packets; each parse step measures the end of this packet against
            // this count, not against the length field.
            uint64_t remainAfter = queued - 4 - length;
            try {
                uint8_t type = GetSshByte(m_recvQueue);
                ParseOnePacket(type, remainAfter);
            } catch (const SSH::CauseToDisconnect&) {
                // A reader ran past the bytes that were there.
                throw ProtocolError("Unexpected end of packet.");
            }
        }
    } catch (const ProtocolError& error) {
        // The stream cannot be framed reliably after a broken packet; what is left is dropped.
        m_recvQueue.Clear();
        // The log line is written only after the queue was emptied and the channel closed.
        OnProtocolError(error.what());
    }
    return false;
}

void SftpcManager::ParseOnePacket(uint8_t type, uint64_t remainAfter) {
    // Checks that the handler read exactly this packet: fewer bytes left than remainAfter means a
    // reader crossed into the next packet, more means trailing bytes nobody read.
    auto checkConsumed = [&] {
        uint64_t left = m_recvQueue.CurrentSize();
        if (left < remainAfter)
            throw ProtocolError("Unexpected end of packet.");
        if (left > remainAfter)
            throw ProtocolError("Unexpected packet data.");
    };
    auto restOfPacket = [&] {
        uint64_t left = m_recvQueue.CurrentSize();
        // Takes whatever is left of this packet, nothing when nothing is left, without reading
        // into the next packet.
        ByteString data(left > remainAfter ? static_cast<size_t>(left - remainAfter) : 0, '\0');
        if (!data.empty())
            m_recvQueue.Get(reinterpret_cast<byte*>(&data[0]), data.size());
        return data;
    };

    switch (type) {
    case SSH_FXP_VERSION: {
        uint32_t version = GetSshUint32(m_recvQueue);
        std::vector<std::pair<ByteString, ByteString>> extensions;
        // Extension pairs run to the end of the packet; a name without its data makes GetSshString
        // run short, which surfaces as "Unexpected end of packet."
        while (m_recvQueue.CurrentSize() > remainAfter) {
            ByteString name = GetSshString(m_recvQueue);
            ByteString data = GetSshString(m_recvQueue);
            extensions.emplace_back(std::move(name), std::move(data));
        }
        checkConsumed();
        OnVersion(version, extensions);
        break;
    }
    case SSH_FXP_STATUS: {
        uint32_t id = GetSshUint32(m_recvQueue);
        uint32_t code = GetSshUint32(m_recvQueue);
        ByteString message, language;
        // Below version 3 a STATUS carries only id and code, and message and language stay empty.
        if (m_version.load() >= 3) {
            message = GetSshString(m_recvQueue);
            language = GetSshString(m_recvQueue);
        }
        checkConsumed();
        OnStatus(id, code, message, language);
        break;
    }
    case SSH_FXP_HANDLE: {
        uint32_t id = GetSshUint32(m_recvQueue);
        ByteString handle = GetSshString(m_recvQueue);
        checkConsumed();
        OnHandle(id, handle);
        break;
    }
    case SSH_FXP_DATA: {
        uint32_t id = GetSshUint32(m_recvQueue);
        ByteString data = GetSshString(m_recvQueue);
        checkConsumed();
        OnDataTaken(id, data);
        break;
    }
    case SSH_FXP_NAME: {
        uint32_t id = GetSshUint32(m_recvQueue);
        uint32_t count = GetSshUint32(m_recvQueue);
        uint32_t version = m_version.load();
        std::vector<NameEntry> entries;
        for (uint32_t i = 0; i < count; ++i) {
            // Every entry takes at least 8 bytes; a count beyond that is cut short here.
            if (m_recvQueue.CurrentSize() <= remainAfter)
                throw ProtocolError("Unexpected end of packet.");
            NameEntry entry;
            ReadNameEntry(m_recvQueue, entry, version);
            // Below version 4 the attributes carry no file type, so an unknown type is taken from
            // the entry's long name.
            if (version < 4 && entry.attrs.type == SSH_FILEXFER_TYPE_UNKNOWN)
                entry.attrs.type = TypeFromLongName(entry);
            entries.push_back(std::move(entry));
        }
        checkConsumed();
        OnName(id, entries);
        break;
    }
    case SSH_FXP_ATTRS: {
        uint32_t id = GetSshUint32(m_recvQueue);
        FileAttributes attrs;
        ReadFileAttributes(m_recvQueue, attrs, m_version.load());
        checkConsumed();
        OnAttrs(id, attrs);
        break;
    }
    case SSH_FXP_EXTENDED_REPLY: {
        uint32_t id = GetSshUint32(m_recvQueue);
        // The bytes go to the handler raw, so checkConsumed is always met here.
        ByteString data = restOfPacket();
        checkConsumed();
        OnExtendedReply(id, data);
        break;
    }
    default:
        throw ProtocolError("Invalid packet type.");
    }
}

void SftpcManager::OnVersion(uint32_t version, const std::vector<std::pair<ByteString, ByteString>>& extensions) {
    // The server may only answer with the offered version or a lower one; the throw passes through
    // ParsePackets, which clears the queue and closes the channel.
    if (version > m_version.load())
        throw ProtocolError("Invalid protocol version.");
    m_version.store(version);
    {
        std::lock_guard<std::mutex> lock(m_newlineLock);
        // The default stays unless a server of version 4 or later sends a "newline" extension;
        // with several, the last one wins.
        m_serverNewline = "\r\n";
        if (version >= 4)
            for (const auto& ext : extensions)
                if (ext.first == "newline")
                    m_serverNewline = ext.second;
    }
    OnProtocolVersion(version);
    OnVersionNegotiated();
}

ByteString SftpcManager::GetServerNewline() const {
    std::lock_guard<std::mutex> lock(m_newlineLock);
    return m_serverNewline;
}

// The send event is set exactly while the send buffer holds bytes (outside the send lock), which is
// what resetting it in every pass and setting it again after the channel took its share comes to;
// the flag under the send lock saves the system calls of the pairs that change nothing (three or
// four per 32 KiB WRITE, which the channel takes in pieces).
void SftpcManager::SignalPendingSend(bool pending) {
    // No system call when the event already shows this state.
    if (pending == m_sendSignalled)
        return;
    if (pending)
        m_sendEvent.Set();
    else
        m_sendEvent.Reset();
    m_sendSignalled = pending;
}

void SftpcManager::SendPacket(CryptoPP::BufferedTransformation& body) {
    std::lock_guard<std::recursive_mutex> lock(m_sendLock);
    // The length covers the type byte and all that follows, which is what the body holds before
    // TransferTo empties it.
    PutSshUint32(m_sendBuffer, NarrowInt(body.MaxRetrievable()));
    body.TransferTo(m_sendBuffer);
    if (NeedsWakeUp())
        SignalPendingSend(true);
}

// Sends at most `bytes`, in 16 KiB chunks. Example: a window of 40000 with 50000 bytes queued
// sends 16384, 16384 and 7232 bytes, leaves 10000, and the send event stays set.
void SftpcManager::FillSendWindow(uint32_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(m_sendLock);
    byte chunk[16384];
    while (bytes > 0 && m_sendBuffer.CurrentSize() > 0) {
        size_t n = m_sendBuffer.Get(chunk, std::min<size_t>(bytes, sizeof chunk));
        m_channel.ChannelSend(chunk, n);
        bytes -= static_cast<uint32_t>(n);
    }
    SignalPendingSend(m_sendBuffer.CurrentSize() > 0);
}

void SftpcManager::GetWaitObjects(WaitObjectContainer& container, bool cannotSend) {
    // When the transport cannot send, the event is left out, so buffered bytes do not wake a loop
    // that could not pass them on.
    if (!cannotSend)
        container.push_back({m_sendEvent.Fd(), "SftpcManager::GetWaitObjects() - send buf"});
}

void SftpcManager::Service() {
    std::lock_guard<std::recursive_mutex> lock(m_sendLock);
    const bool pending = m_sendBuffer.CurrentSize() > 0;
    // On the loop thread the fill of the channel follows: bytes waiting need no wake-up for it.
    if (pending && !NeedsWakeUp())
        return;
    // Otherwise the event is brought in line with the buffer: reset when it is empty, set when
    // bytes queued by other threads wait.
    SignalPendingSend(pending);
}

bool SftpcManager::SendInit(uint32_t version) {
    PacketBuilder p(SSH_FXP_INIT);
    PutSshUint32(p.body, version);
    SendPacket(p.body);
    return true;
}

bool SftpcManager::SendOpen(uint32_t id, const ByteString& path, uint32_t flags, const FileAttributes& attrs) {
    uint32_t version = m_version.load();
    // The text flag is cleared below version 4, so those servers never see it.
    if (version < 4)
        flags &= ~uint32_t(SSH_FXF_TEXT);
    PacketBuilder p(SSH_FXP_OPEN, id);
    PutSshString(p.body, path);
    PutSshUint32(p.body, flags);
    WriteFileAttributes(p.body, attrs, version);
    SendPacket(p.body);
    return true;
}

bool SftpcManager::SendClose(uint32_t id, const ByteString& handle) {
    PacketBuilder p(SSH_FXP_CLOSE, id);
    PutSshString(p.body, handle);
    SendPacket(p.body);
    return true;
}

void SftpcManager::FrameRead(CryptoPP::ByteQueue& packet, uint32_t id, const ByteString& handle, uint64_t offset,
                             uint32_t length) {
    // Type, id, handle length, handle, 64-bit offset and 32-bit read length: a 4-byte handle gives
    // 1 + 4 + 4 + 4 + 8 + 4 = 25.
    PutSshUint32(packet, NarrowInt(1 + 4 + 4 + uint64_t(handle.size()) + 8 + 4));
    packet.Put(static_cast<byte>(SSH_FXP_READ));
    PutSshUint32(packet, id);
    PutSshString(packet, handle);
    PutSshUint64(packet, offset);
    PutSshUint32(packet, length);
}

bool SftpcManager::SendRead(uint32_t id, const ByteString& handle, uint64_t offset, uint32_t length) {
    CryptoPP::ByteQueue packet;
    FrameRead(packet, id, handle, offset, length);
    SendFramedPacket(packet);
    return true;
}

void SftpcManager::FrameWrite(CryptoPP::ByteQueue& packet, uint32_t id, const ByteString& handle, uint64_t offset,
                              const ByteString& data) {
    // As for READ, with the data's four-byte length among the constants, plus the data itself: a
    // 4-byte handle and 32768 data bytes give 32793.
    const uint64_t length = 1 + 4 + 4 + uint64_t(handle.size()) + 8 + 4 + uint64_t(data.size());
    PutSshUint32(packet, NarrowInt(length));
    packet.Put(static_cast<byte>(SSH_FXP_WRITE));
    PutSshUint32(packet, id);
    PutSshString(packet, handle);
    PutSshUint64(packet, offset);
    PutSshString(packet, data);
}

void SftpcManager::SendFramedPacket(CryptoPP::ByteQueue& packet) {
    std::lock_guard<std::recursive_mutex> lock(m_sendLock);
    // An empty buffer takes over the packet's storage by swap, so the data is not copied again.
    if (m_sendBuffer.IsEmpty())
        m_sendBuffer.swap(packet);
    else
        packet.TransferAllTo(m_sendBuffer);
    // After the swap or the transfer the caller's queue holds nothing to keep, and it is left
    // empty.
    packet.Clear();
    if (NeedsWakeUp())
        SignalPendingSend(true);
}

bool SftpcManager::SendWrite(uint32_t id, const ByteString& handle, uint64_t offset, const ByteString& data) {
    CryptoPP::ByteQueue packet;
    FrameWrite(packet, id, handle, offset, data);
    SendFramedPacket(packet);
    return true;
}

// The body of the requests that carry a single string after the id.
static bool SendIdAndString(SftpcManager& m, uint8_t type, uint32_t id, const ByteString& s) {
    PacketBuilder p(type, id);
    PutSshString(p.body, s);
    m.SendPacket(p.body);
    return true;
}

bool SftpcManager::SendRemove(uint32_t id, const ByteString& path) { return SendIdAndString(*this, SSH_FXP_REMOVE, id, path); }
bool SftpcManager::SendRmdir(uint32_t id, const ByteString& path) { return SendIdAndString(*this, SSH_FXP_RMDIR, id, path); }
bool SftpcManager::SendOpendir(uint32_t id, const ByteString& path) { return SendIdAndString(*this, SSH_FXP_OPENDIR, id, path); }
bool SftpcManager::SendReaddir(uint32_t id, const ByteString& handle) { return SendIdAndString(*this, SSH_FXP_READDIR, id, handle); }
bool SftpcManager::SendRealpath(uint32_t id, const ByteString& path) { return SendIdAndString(*this, SSH_FXP_REALPATH, id, path); }

// Version 3 is needed; below it nothing is queued and false is returned.
bool SftpcManager::SendReadlink(uint32_t id, const ByteString& path) {
    if (m_version.load() < 3)
        return false;
    return SendIdAndString(*this, SSH_FXP_READLINK, id, path);
}

// RENAME needs version 2 or later; below it nothing is queued.
bool SftpcManager::SendRename(uint32_t id, const ByteString& oldPath, const ByteString& newPath) {
    if (m_version.load() < 2)
        return false;
    PacketBuilder p(SSH_FXP_RENAME, id);
    PutSshString(p.body, oldPath);
    PutSshString(p.body, newPath);
    SendPacket(p.body);
    return true;
}

bool SftpcManager::SendMkdir(uint32_t id, const ByteString& path, const FileAttributes& attrs) {
    PacketBuilder p(SSH_FXP_MKDIR, id);
    PutSshString(p.body, path);
    WriteFileAttributes(p.body, attrs, m_version.load());
    SendPacket(p.body);
    return true;
}

bool SftpcManager::SendStat(uint32_t id, const ByteString& path, uint32_t flags) {
    PacketBuilder p(SSH_FXP_STAT, id);
    PutSshString(p.body, path);
    if (m_version.load() >= 4) {
        // From version 4 the flags word is sent, with UIDGID swapped for OWNERGROUP; below 4 the
        // request has no flags field and the argument is ignored.
        if (flags & SSH_FILEXFER_ATTR_UIDGID)
            flags = (flags & ~uint32_t(SSH_FILEXFER_ATTR_UIDGID)) | SSH_FILEXFER_ATTR_OWNERGROUP;
        PutSshUint32(p.body, flags);
    }
    SendPacket(p.body);
    return true;
}

bool SftpcManager::SendLstat(uint32_t id, const ByteString& path, uint32_t flags) {
    PacketBuilder p(SSH_FXP_LSTAT, id);
    PutSshString(p.body, path);
    // LSTAT and FSTAT drop UIDGID without asking for OWNERGROUP in its place.
    if (m_version.load() >= 4)
        PutSshUint32(p.body, flags & ~uint32_t(SSH_FILEXFER_ATTR_UIDGID));
    SendPacket(p.body);
    return true;
}

bool SftpcManager::SendFstat(uint32_t id, const ByteString& handle, uint32_t flags) {
    PacketBuilder p(SSH_FXP_FSTAT, id);
    PutSshString(p.body, handle);
    if (m_version.load() >= 4)
        PutSshUint32(p.body, flags & ~uint32_t(SSH_FILEXFER_ATTR_UIDGID));
    SendPacket(p.body);
    return true;
}

bool SftpcManager::SendSetstat(uint32_t id, const ByteString& path, const FileAttributes& attrs) {
    PacketBuilder p(SSH_FXP_SETSTAT, id);
    PutSshString(p.body, path);
    WriteFileAttributes(p.body, attrs, m_version.load());
    SendPacket(p.body);
    return true;
}

bool SftpcManager::SendFsetstat(uint32_t id, const ByteString& handle, const FileAttributes& attrs) {
    PacketBuilder p(SSH_FXP_FSETSTAT, id);
    PutSshString(p.body, handle);
    WriteFileAttributes(p.body, attrs, m_version.load());
    SendPacket(p.body);
    return true;
}

bool SftpcManager::SendSymlink(uint32_t id, const ByteString& linkPath, const ByteString& targetPath) {
    if (m_version.load() < 3)
        return false;
    PacketBuilder p(SSH_FXP_SYMLINK, id);
    // OpenSSH servers take the two paths in the opposite order.
    PutSshString(p.body, m_peerIsOpenSsh ? targetPath : linkPath);
    PutSshString(p.body, m_peerIsOpenSsh ? linkPath : targetPath);
    SendPacket(p.body);
    return true;
}

bool SftpcManager::SendExtended(uint32_t id, const ByteString& request, const ByteString& data) {
    if (m_version.load() < 3)
        return false;
    PacketBuilder p(SSH_FXP_EXTENDED, id);
    PutSshString(p.body, request);
    // The data goes in raw, not as a length-prefixed string, so the caller supplies the request's
    // fields already encoded.
    p.body.Put(reinterpret_cast<const byte*>(data.data()), data.size());
    SendPacket(p.body);
    return true;
}

// Version 4 speaks UTF-8, but a server's file system holds bytes: a name that is not UTF-8 (a
// Latin-1 "caf\xE9", "\xFF\xFE") is decoded losslessly, each byte that is not part of valid UTF-8 as
// U+DC00 + byte, and goes back as those very bytes. Valid UTF-8 reads as it is.
void SftpcManager::WideToWirePath(const ucs2string& text, ByteString& out) const {
    // Below 4 the ANSI code page, from 4 UTF-8 through dbcsstring.
    out = m_version.load() < 4 ? Ucs2ToAnsi(text) : dbcsstring(kCodePageUtf8, text);
}

// Chooses the decoding by the same version test as WideToWirePath, so a path read from the wire
// goes back out as the same bytes.
void SftpcManager::WireToWidePath(const ByteString& bytes, ucs2string& out) const {
    if (m_version.load() < 4) {
        out = AnsiToUcs2(bytes);
        return;
    }
    dbcsstring(kCodePageUtf8, bytes).ToUcs2(out);
}

ByteString SftpcManager::WideToWirePath(const ucs2string& text) const {
    ByteString out;
    WideToWirePath(text, out);
    return out;
}

ucs2string SftpcManager::WireToWidePath(const ByteString& bytes) const {
    ucs2string out;
    WireToWidePath(bytes, out);
    return out;
}

void SftpcManager::ReportChannelOpenFailure(const std::string& description) {
    // The engine's log lines all go out with flag 1.
    Log(u"Could not open session channel for SFTP: " + AnsiToUcs2(description), 1);
}

void SftpcManager::ReportRequestRejected() { Log(u"The server has rejected the SFTP request.", 1); }

void SftpcManager::ReportProtocolError(const std::string& text) { Log(u"SFTP protocol error: " + AnsiToUcs2(text), 1); }

void SftpcManager::ReportDataException(const std::exception* error) {
    // A null error logs the prefix alone.
    Log(u"Data exception caught by SFTP: " + (error ? AnsiToUcs2(error->what()) : ucs2string()), 1);
}

} // namespace SFTP
