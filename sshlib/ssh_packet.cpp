// SSH binary packet protocol (RFC 4253 section 6) and identification lines (section 4.2).
#include "sshlib/ssh_packet.h"

#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/misc.h>

#include <algorithm>

namespace SSH {

namespace {

// Collects one packet's decompressed payload and refuses it as soon as it grows beyond the limit, so
// that a small compressed packet cannot make us hold an unbounded amount of memory.
class PayloadCollector : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
    explicit PayloadCollector(CryptoPP::ByteQueue& queue) : m_queue(queue) {}
    size_t Put2(const CryptoPP::byte* inString, size_t length, int, bool) override
    {
        // The limit counts what has already been collected plus the new piece. With
        // kMaxPayloadLength 0x40000, a packet whose payload inflates past 256 KiB is refused
        // partway through instead of being fully buffered.
        if (m_queue.MaxRetrievable() + length > kMaxPayloadLength)
            throw CauseToDisconnect(SSH_DISCONNECT_PROTOCOL_ERROR, "decompressed packet length too large", "en");
        m_queue.Put(inString, length);
        return 0;
    }

private:
    CryptoPP::ByteQueue& m_queue;
};

// Numbers 2, 50 and 61 are the only ones whose data the log replaces with "(Data not shown)".
bool HideData(uint8_t messageNumber)
{
    // IGNORE carries filler; USERAUTH_REQUEST and INFO_RESPONSE carry passwords and answers.
    return messageNumber == 2 || messageNumber == 50 || messageNumber == 61;
}

std::string DescribeMessage(const char* verb, const CryptoPP::ByteQueue& message, uint32_t sequence, bool withData)
{
    // Peek leaves the queue intact, so the payload described here is still passed on afterwards.
    // Callers only pass non-empty queues, so bytes[0] exists.
    const size_t size = size_t(message.MaxRetrievable());
    CryptoPP::SecByteBlock bytes(size);
    message.Peek(bytes.data(), size);
    std::string line = std::string(verb) + SshMessageName(bytes[0]) + " (" + std::to_string(size) + " bytes, seq nr "
        + std::to_string(sequence) + ")";
    if (withData) {
        if (HideData(bytes[0]))
            line += "\n(Data not shown)";
        else
            line += "\nData: " + SshHexDump(bytes.data(), size);
    }
    return line;
}

} // namespace

// ---- encoder -------------------------------------------------------------------------------------

PacketEncoder::PacketEncoder(TransportState& transport, CryptoPP::BufferedTransformation* attachment)
    : m_transport(transport)
{
    // Each algorithm object gets a Redirector into one of our queues, so compressor, cipher and
    // MAC output lands in m_payload, m_wire and m_macOut respectively.
    Detach(attachment);
    m_transport.outCompressor->Detach(new CryptoPP::Redirector(m_payload));
    m_transport.outCipher->Detach(new CryptoPP::Redirector(m_wire));
    m_transport.outMac->Detach(new CryptoPP::Redirector(m_macOut));
}

PacketEncoder::~PacketEncoder()
{
    // The algorithm objects outlive us; they must not keep pointing at our queues.
    m_transport.outCompressor->Detach(new CryptoPP::ByteQueue);
    m_transport.outCipher->Detach(new CryptoPP::ByteQueue);
    m_transport.outMac->Detach(new CryptoPP::ByteQueue);
}

size_t PacketEncoder::Put2(const CryptoPP::byte* inString, size_t length, int messageEnd, bool blocking)
{
    // All work happens synchronously inside the put, so a non-blocking put cannot be honoured.
    if (!blocking)
        throw CryptoPP::BufferedTransformation::BlockingInputOnly("PacketEncoder");
    TransportLog* log = m_transport.log;
    const bool logMessages = log != nullptr && log->LogMessages();
    if (length != 0) {
        // Message bytes may arrive in several puts; they accumulate in the compressor's output
        // queue until the message end.
        m_transport.outCompressor->Put(inString, length);
        if (logMessages)
            m_logCopy.Put(inString, length);
    }
    if (!messageEnd)
        return 0;

    // Before the identification is sent, the collected bytes are the identification line itself,
    // and they go out without length, padding or MAC.
    if (m_transport.outState == READY_TO_SEND_VERSION) {
        if (logMessages) {
            CryptoPP::SecByteBlock bytes(size_t(m_logCopy.MaxRetrievable()));
            m_logCopy.Get(bytes.data(), bytes.size());
            log->Write("Sending version: " + SshHexDump(bytes.data(), bytes.size()));
        }
        // No message end follows: towards a socket sink a message end means the end of all data.
        m_payload.TransferAllTo(*AttachedTransformation());
        return 0;
    }

    if (logMessages && !m_logCopy.IsEmpty()) {
        log->Write(DescribeMessage("Sending ", m_logCopy, m_transport.outSequence, log->LogData()));
        m_logCopy.Clear();
    }
    EmitPacket();
    return 0;
}

void PacketEncoder::EmitPacket()
{
    TransportState& ts = m_transport;
    // Complete the compressed form of this message; a deflate stream continues across packets.
    ts.outCompressor->Flush(true);

    // Worked example: n = 20 with a 16-byte block gives 29 rounded up to 32, a packet_length of 28
    // and 7 bytes of padding. The +9 (length 4, padding byte 1, padding at least 4) guarantees the
    // minimum padding of 4.
    const size_t n = size_t(m_payload.MaxRetrievable());
    const size_t block = std::max<size_t>(8, ts.outCipher->BlockSize());
    const size_t total = CryptoPP::RoundUpToMultipleOf(n + 9, block);
    const uint32_t packetLength = NarrowInt(uint64_t(total - 4));
    const size_t padding = total - n - 5;

    CryptoPP::SecByteBlock packet(total); // zero-filled when released, padding included
    CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, packet.data(), CryptoPP::word32(packetLength));
    packet[4] = CryptoPP::byte(padding);
    m_payload.Get(packet.data() + 5, n);
    // The padding is random rather than left as the block's zero fill.
    ts.Rng().GenerateBlock(packet.data() + 5 + n, padding);

    // A digest size of 0 means no MAC is in use. Otherwise the MAC covers the sequence number
    // followed by the whole unencrypted packet, and it is computed before encryption.
    if (ts.outMac->DigestSize() != 0) {
        PutSshUint32(*ts.outMac, ts.outSequence);
        ts.outMac->Put(packet.data(), total);
        ts.outMac->MessageEnd();
    }
    ts.outCipher->Put(packet.data(), total);
    // The MAC waiting in m_macOut is appended behind the ciphertext, giving the order the peer
    // reads: encrypted packet, then MAC.
    m_macOut.TransferAllTo(m_wire);
    // The packet and its MAC reach the attachment in one put: a socket sink that flushes as its
    // buffer fills would otherwise send a large packet without its MAC, and the MAC in a send of
    // its own, and the peer would wake twice to read one packet.
    m_wireBytes.resize(size_t(m_wire.MaxRetrievable()));
    m_wire.Get(m_wireBytes.data(), m_wireBytes.size());
    AttachedTransformation()->Put(m_wireBytes.data(), m_wireBytes.size());
    // The sequence number advances once per packet sent, including packets without a MAC, and is
    // used by the next packet's MAC.
    ++ts.outSequence;
}

// ---- decoder -------------------------------------------------------------------------------------

PacketDecoder::PacketDecoder(TransportState& transport, CryptoPP::BufferedTransformation* attachment)
    : m_transport(transport)
{
    Detach(attachment);
    // These are the mirror image of the encoder's redirections: decrypted bytes go to m_packet,
    // the verifier's output to m_macResult, and decompressed payload through the size-limited
    // collector into m_payload.
    m_transport.inCipher->Detach(new CryptoPP::Redirector(m_packet));
    m_transport.inMac->Detach(new CryptoPP::Redirector(m_macResult));
    m_transport.inCompressor->Detach(new PayloadCollector(m_payload));
}

PacketDecoder::~PacketDecoder()
{
    m_transport.inCipher->Detach(new CryptoPP::ByteQueue);
    m_transport.inMac->Detach(new CryptoPP::ByteQueue);
    m_transport.inCompressor->Detach(new CryptoPP::ByteQueue);
}

size_t PacketDecoder::Put2(const CryptoPP::byte* inString, size_t length, int messageEnd, bool blocking)
{
    if (!blocking)
        throw CryptoPP::BufferedTransformation::BlockingInputOnly("PacketDecoder");
    TransportLog* log = m_transport.log;
    if (log != nullptr && log->LogRaw() && length != 0)
        log->Write("PacketDecoder RECEIVED: " + SshHexDump(inString, length));
    // Input is buffered first, so bytes split across any number of calls are reassembled here.
    m_input.Put(inString, length);
    // While the peer's identification is still awaited, only whole lines are handled; a partial
    // line returns without attempting packet decoding.
    if (m_transport.inState == WAITING_FOR_VERSION && !SplitVersionLines())
        return 0;
    ProcessPackets();
    return 0;
}

bool PacketDecoder::SplitVersionLines()
{
    while (m_transport.inState == WAITING_FOR_VERSION) {
        // At most kMaxPeerIdentificationLine bytes are peeked into the stack buffer, so an
        // overlong line cannot overrun it.
        const size_t available = size_t(std::min<CryptoPP::lword>(m_input.MaxRetrievable(), kMaxPeerIdentificationLine));
        CryptoPP::byte line[kMaxPeerIdentificationLine];
        m_input.Peek(line, available);
        const CryptoPP::byte* lf = std::find(line, line + available, CryptoPP::byte('\n'));
        if (lf == line + available) {
            // If no LF has arrived, the line would exceed the limit once its LF is counted, so it
            // is refused as too long.
            if (m_input.MaxRetrievable() + 1 > kMaxPeerIdentificationLine)
                DisconnectProtocolError("version info line too long");
            return false;
        }
        const size_t lineLength = size_t(lf - line) + 1;
        // The line is consumed including its LF, and the LF is also passed on in the message.
        m_input.Skip(lineLength);
        CryptoPP::BufferedTransformation& out = *AttachedTransformation();
        out.Put(kVersionLineMessage);
        out.Put(line, lineLength);
        out.MessageEnd();
    }
    return true;
}

void PacketDecoder::ProcessPackets()
{
    TransportState& ts = m_transport;
    for (;;) {
        // The algorithm references are fetched anew on each pass, because handling the previous
        // packet's payload downstream may have swapped the transport's objects.
        Cipher& cipher = *ts.inCipher;
        Mac& mac = *ts.inMac;
        const uint32_t firstBlock = std::max<uint32_t>(8, cipher.BlockSize());

        if (!m_headerDecrypted) {
            if (m_input.MaxRetrievable() < firstBlock)
                return;
            m_packet.Clear();
            // Only the first block is decrypted at first, which is just enough to learn
            // packet_length. GetWord32 then consumes those 4 bytes, leaving m_packet starting at
            // the padding-length byte.
            m_input.TransferTo(cipher, firstBlock);
            CryptoPP::word32 packetLength = 0;
            m_packet.GetWord32(packetLength, CryptoPP::BIG_ENDIAN_ORDER);
            if (packetLength > kMaxPacketLength)
                DisconnectProtocolError("packet length too large (" + std::to_string(packetLength)
                                        + "), may be decryption problem");
            // With a 16-byte block, packet_length 28 gives 32 and passes, while 30 gives 34 and is
            // rejected.
            if ((packetLength + 4) % firstBlock != 0)
                DisconnectProtocolError("packet size not a multiple of cipher block size");
            m_packetLength = packetLength;
            m_headerDecrypted = true;
            // The first block already decrypted firstBlock − 4 bytes after the length field. For
            // example, 28 − (16 − 4) = 16 bytes remain to decrypt.
            m_toDecrypt = packetLength - (firstBlock - 4);
        }

        if (m_toDecrypt != 0) {
            // Decryption proceeds with whatever has arrived; a partial packet returns here and
            // resumes on the next put from the saved m_toDecrypt.
            const size_t n = size_t(std::min<CryptoPP::lword>(m_input.MaxRetrievable(), m_toDecrypt));
            m_input.TransferTo(cipher, n);
            m_toDecrypt -= uint32_t(n);
            if (m_toDecrypt != 0)
                return;
        }

        const unsigned macSize = mac.DigestSize();
        // Nothing is checked until the whole MAC has arrived, so the padding checks and MAC
        // verification see a complete packet.
        if (m_input.MaxRetrievable() < macSize)
            return;

        CryptoPP::byte padding = 0;
        m_packet.Peek(padding);
        if (padding < 4)
            DisconnectProtocolError("padding too short");
        if (m_packetLength < uint32_t(padding) + 1)
            DisconnectProtocolError("negative payload length");

        // The received tag is put ahead of the data it covers: sequence number, packet_length,
        // then the padding byte, payload and padding. CopyTo leaves m_packet intact for extracting
        // the payload below.
        if (macSize != 0) {
            CryptoPP::SecByteBlock received(macSize);
            m_input.Get(received.data(), macSize);
            mac.Put(received.data(), macSize);
            PutSshUint32(mac, ts.inSequence);
            PutSshUint32(mac, m_packetLength);
            m_packet.CopyTo(mac);
            mac.MessageEnd();
            m_macResult.Clear();
            if (!mac.LastVerificationResult())
                throw CauseToDisconnect(SSH_DISCONNECT_MAC_ERROR, "MAC check failed", "en");
        }

        // This drops the padding-length byte. The payload length is then packet_length minus the
        // padding and that byte, e.g. 28 − 7 − 1 = 20.
        m_packet.Skip(1);
        const uint32_t payloadLength = m_packetLength - padding - 1;
        m_payload.Clear();
        m_packet.TransferTo(*ts.inCompressor, payloadLength);
        // The flush completes this packet's decompressed output, so m_payload holds exactly one
        // message.
        ts.inCompressor->Flush(true);
        m_packet.Clear(); // the padding

        TransportLog* log = ts.log;
        if (log != nullptr && log->LogMessages()) {
            if (m_payload.IsEmpty())
                log->Write("Received empty packet");
            else
                log->Write(DescribeMessage("Received ", m_payload, ts.inSequence, log->LogData()));
        }
        // Decoder state is reset before the payload is handed on, so the next loop pass starts on
        // a new packet header.
        m_headerDecrypted = false;
        m_toDecrypt = 0xFFFFFFFF;
        CryptoPP::BufferedTransformation& out = *AttachedTransformation();
        m_payload.TransferAllTo(out);
        out.MessageEnd();
        // The receive sequence number advances once per packet, after its message has been
        // delivered.
        ++ts.inSequence;
    }
}

// ---- identification ------------------------------------------------------------------------------

void SendIdentification(CryptoPP::BufferedTransformation& out, TransportState& transport, const SshVersionInfo& ours,
                        const std::function<void(int)>& onOutStateChanged)
{
    CheckOutTransportState("unexpected out transport state while sending version - should be READY_TO_SEND_VERSION",
                           transport.outState, READY_TO_SEND_VERSION);
    // CR LF is appended here, so ours.wholeLine must not already contain it.
    const std::string line = ours.wholeLine + "\r\n";
    out.Put(reinterpret_cast<const CryptoPP::byte*>(line.data()), line.size());
    // The message end makes the encoder emit the line unframed, since the out-state is still
    // READY_TO_SEND_VERSION at this point.
    out.MessageEnd();
    transport.ourVersion = ours;
    if (transport.outState != VERSION_SENT) {
        transport.outState = VERSION_SENT;
        if (onOutStateChanged)
            onOutStateChanged(VERSION_SENT);
    }
}

} // namespace SSH
