// The per-connection record of the SSH transport: protocol side and state numbers, both
// identification lines, both KEXINIT messages (RFC 4253 section 7.1), the configured algorithm lists,
// algorithm negotiation by the client's order, the key-exchange results and the six algorithm objects
// through which the packet filters work.
#pragma once

#include "sshlib/ssh_algorithms.h"
#include "sshlib/ssh_kex_handler.h"
#include "sshlib/ssh_version.h"

#include <cryptopp/integer.h>
#include <cryptopp/secblock.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SSH {

// What the peer may send next.
enum InState : int {
    WAITING_FOR_VERSION = 0,
    VERSION_RECEIVED = 1,
    DOING_IN_KEX = 2,
    WAITING_FOR_NEWKEYS = 3,
    WAITING_FOR_SERVICE_REQUEST = 4,
    WAITING_FOR_SERVICE_ACCEPT = 5,
    IN_SERVICE_STARTED = 6,
    IN_DISCONNECTED = 7,
};

// What this side has sent.
enum OutState : int {
    READY_TO_SEND_VERSION = 0,
    VERSION_SENT = 1,
    DOING_OUT_KEX = 2,
    OUT_KEX_DONE = 3,
    OUT_SERVICE_STARTED = 4,
    OUT_DISCONNECTED = 5,
};

// Optional diagnostics of the transport. Nothing in the client installs one; an embedding program may.
class TransportLog {
public:
    virtual ~TransportLog() = default;
    virtual bool LogMessages() const = 0; // one line per packet sent and received
    virtual bool LogData() const = 0;     // message bytes after those lines
    virtual bool LogRaw() const = 0;      // every chunk the packet decoder receives
    virtual void Write(const std::string& line) = 0;
};

// One SSH_MSG_KEXINIT, as read or to be written.
struct KexInitPacket {
    enum List {
        KEX_ALGORITHMS,
        SERVER_HOST_KEY_ALGORITHMS,
        ENCRYPTION_C2S,
        ENCRYPTION_S2C,
        MAC_C2S,
        MAC_S2C,
        COMPRESSION_C2S,
        COMPRESSION_S2C,
        LANGUAGES_C2S,
        LANGUAGES_S2C,
        LIST_COUNT
    };
    std::array<uint8_t, 16> cookie{};
    std::array<std::string, LIST_COUNT> lists;
    bool firstKexPacketFollows = false;
};

// byte 20, cookie, the ten name-lists, boolean first_kex_packet_follows, uint32 0.
void WriteKexInit(CryptoPP::BufferedTransformation& out, const KexInitPacket& packet);
// Checks the message number and reads the fields; the reserved uint32 is read and ignored.
void ReadKexInit(CryptoPP::BufferedTransformation& in, KexInitPacket& packet);

// The algorithms both sides agreed on, recomputed from the two KEXINIT records whenever needed.
struct NegotiatedAlgorithms {
    std::string kex, hostKey;
    std::string cipherC2S, cipherS2C, macC2S, macS2C, compressionC2S, compressionS2C;
};

class TransportState {
public:
    // Everything empty or zero, the algorithm objects in their pass-through state, the configured
    // lists set to the defaults through the setters below.
    explicit TransportState(CryptoPP::RandomNumberGenerator& rng);
    ~TransportState();
    TransportState(const TransportState&) = delete;
    TransportState& operator=(const TransportState&) = delete;

    // Each stores the list for both directions. A list that is empty, has an empty name or a name
    // outside the supported list raises CryptoPP::InvalidArgument
    // "KexInitPacket::SetEncryptionAlgorithms(): invalid algorithm list".
    void SetEncryptionAlgorithms(const std::string& list);
    void SetMacAlgorithms(const std::string& list);
    void SetCompressionAlgorithms(const std::string& list);
    void SetHostKeyAlgorithms(const std::string& list);
    const std::string& EncryptionAlgorithms() const { return m_ciphers; }
    const std::string& MacAlgorithms() const { return m_macs; }
    const std::string& CompressionAlgorithms() const { return m_compression; }
    const std::string& HostKeyAlgorithms() const { return m_hostKeys; }

    // Our KEXINIT for the next exchange: a fresh random cookie, our lists, no guessed packet. Clears
    // the our-KEXINIT-sent flag.
    KexInitPacket BuildKexInit();
    // The registered handlers' method lists merged in registration order; from the second exchange on
    // only handlers usable for re-exchange.
    std::string BuildKexMethodList() const;

    // The KEXINIT of the client and of the server, by protocol side.
    const KexInitPacket& ClientKexInit() const;
    const KexInitPacket& ServerKexInit() const;

    // The names agreed for each item (FirstCommonName of server list and client list). An item
    // without a common name raises SSH::CauseToDisconnect reason 3 with its text.
    NegotiatedAlgorithms Negotiate() const;
    // Clears both KEXINIT flags, checks every item and chooses the kex handler (reason 3 when none
    // implements the negotiated method). Returns the negotiated names.
    NegotiatedAlgorithms NegotiateAlgorithms();
    // Whether the peer's guessed first kex packet fits the negotiation (same first kex and host key
    // names, every directional item negotiable).
    bool PeerKexGuessIsRight() const;

    // Rebuilds the outgoing (our direction) or incoming (the peer's direction) cipher, MAC and
    // compressor from the negotiated names and the chosen handler's hash.
    void TakeOutgoingKeysIntoUse();
    void TakeIncomingKeysIntoUse();

    // In-state 4, 5 or 6 and out-state 3 or 4.
    bool IsTransportSettled() const;
    // Records the protocol side; a different side than one already recorded raises
    // CryptoPP::InvalidArgument "Operation conflicts with previous operations determining protocol side".
    void SetProtocolSide(int side);
    // Records the side of the handler and appends it to the handler list (not owned).
    void AddKexHandler(KexHandler* handler);

    CryptoPP::RandomNumberGenerator& Rng() { return m_rng; }

    TransportLog* log = nullptr;
    int protocolSide = 0;
    int inState = WAITING_FOR_VERSION;
    int outState = READY_TO_SEND_VERSION;
    SshVersionInfo peerVersion;
    SshVersionInfo ourVersion;
    int kexCount = 0;
    int kexKind = 0;
    bool peerKexInitReceived = false;
    bool ourKexInitSent = false;
    bool serviceStarted = false;
    KexInitPacket peerKexInit;
    KexInitPacket ourKexInit;
    // Both KEXINIT payloads exactly as they travelled (message number included): the exchange hash
    // is computed over these, not over a re-encoding of the parsed fields.
    std::string peerKexInitPayload;
    std::string ourKexInitPayload;
    uint64_t maxQueuedBytes = 0x1900000;
    uint64_t maxQueuedMessages = 10000;
    CryptoPP::Integer K;
    CryptoPP::SecByteBlock H;
    CryptoPP::SecByteBlock sessionId;
    std::vector<KexHandler*> kexHandlers;
    KexHandler* chosenKexHandler = nullptr;
    // Host key algorithms of the keys a server side could sign with; empty in a client.
    std::vector<std::string> signerAlgorithms;
    CryptoPP::SecByteBlock hostKeyBlob;
    std::string hostKeyAlgorithm;
    // Sequence numbers: the next packet's number in each direction (wrap at 2^32, never reset).
    uint32_t inSequence = 0;
    uint32_t outSequence = 0;

    std::unique_ptr<Cipher> inCipher, outCipher;
    std::unique_ptr<Mac> inMac, outMac;
    std::unique_ptr<Compressor> inCompressor, outCompressor;

private:
    CryptoPP::RandomNumberGenerator& m_rng;
    std::string m_hostKeys;
    std::string m_ciphers;
    std::string m_macs;
    std::string m_compression;
};

} // namespace SSH
