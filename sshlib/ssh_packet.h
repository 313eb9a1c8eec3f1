// The SSH binary packet protocol (RFC 4253 section 6) and the identification-line exchange
// (section 4.2) as two Crypto++ filters: the encoder sits between the session manager and the socket
// sink and turns each message into one packet; the decoder sits between the socket source and the
// session manager and turns received bytes, in pieces of any size, back into messages.
//
// Both take their algorithms, keys and sequence numbers from the connection's SSH::TransportState,
// whose cipher, MAC and compressor objects are swapped at each key exchange; they attach their own
// collecting queues to those objects when they are constructed. Both accept blocking input only
// (CryptoPP::BlockingInputOnly otherwise). Framing errors raise SSH::CauseToDisconnect: reason 2
// for the line, length, block, padding and payload errors, reason 5 for "MAC check failed".
#pragma once

#include "sshlib/ssh_transport_state.h"
#include "sshlib/ssh_version.h"

#include <cryptopp/filters.h>
#include <cryptopp/queue.h>
#include <cryptopp/simple.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace SSH {

// Largest packet_length we accept, and largest payload after decompression.
constexpr uint32_t kMaxPacketLength = 0x20000;
constexpr size_t kMaxPayloadLength = 0x40000;
// The pseudo message number with which the decoder passes on identification and prolog lines.
constexpr uint8_t kVersionLineMessage = 255;

class PacketEncoder : public CryptoPP::Unflushable<CryptoPP::Filter> {
public:
    // The transport state is not owned and must outlive the encoder.
    explicit PacketEncoder(TransportState& transport, CryptoPP::BufferedTransformation* attachment = nullptr);
    ~PacketEncoder() override;

    // Each message end closes one message: before our identification is sent (out-state
    // READY_TO_SEND_VERSION) the bytes go out unframed, afterwards as one packet. Returns 0.
    size_t Put2(const CryptoPP::byte* inString, size_t length, int messageEnd, bool blocking) override;

protected:
    bool InputBufferIsEmpty() const override { return true; }

private:
    void EmitPacket();

    TransportState& m_transport;
    CryptoPP::ByteQueue m_payload; // compressor output of the current message
    CryptoPP::ByteQueue m_logCopy; // the uncompressed message while message logging is on
    CryptoPP::ByteQueue m_wire;    // cipher output followed by the MAC
    CryptoPP::ByteQueue m_macOut;
    std::vector<CryptoPP::byte> m_wireBytes; // one packet as it goes out (ciphertext and MAC)
};

class PacketDecoder : public CryptoPP::AutoSignaling<CryptoPP::Unflushable<CryptoPP::Filter>> {
public:
    explicit PacketDecoder(TransportState& transport, CryptoPP::BufferedTransformation* attachment = nullptr);
    ~PacketDecoder() override;

    // Outputs each identification or prolog line as a message of the byte 255 and the line with its
    // LF, and each packet's decompressed payload as one message. Keeps partial packets between calls.
    size_t Put2(const CryptoPP::byte* inString, size_t length, int messageEnd, bool blocking) override;

    // Bytes received and not yet consumed by a complete line or packet.
    CryptoPP::lword BytesPending() const { return m_input.MaxRetrievable() + m_packet.MaxRetrievable(); }

protected:
    bool InputBufferIsEmpty() const override { return true; }

private:
    bool SplitVersionLines();
    void ProcessPackets();

    TransportState& m_transport;
    uint32_t m_toDecrypt = 0xFFFFFFFF; // bytes of the current packet still to decrypt
    uint32_t m_packetLength = 0;
    bool m_headerDecrypted = false;
    CryptoPP::ByteQueue m_input;  // received, not yet processed
    CryptoPP::ByteQueue m_packet; // decrypted bytes of the current packet after its length field
    CryptoPP::ByteQueue m_payload;
    CryptoPP::ByteQueue m_macResult;
};

// Sends our identification line plus CR LF as one message to `out` (the manager's output, which
// passes it through unframed) and moves the out-state to VERSION_SENT. The out-state must be
// READY_TO_SEND_VERSION, else the protocol-error disconnect "unexpected out transport state while
// sending version - should be READY_TO_SEND_VERSION". `onOutStateChanged` (may be empty) is called
// when the out-state changed.
void SendIdentification(CryptoPP::BufferedTransformation& out, TransportState& transport, const SshVersionInfo& ours,
                        const std::function<void(int)>& onOutStateChanged = {});

} // namespace SSH
