// Per-connection transport record, SSH_MSG_KEXINIT and algorithm negotiation (RFC 4253 section 7.1).
#include "sshlib/ssh_transport_state.h"

#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/queue.h>

namespace SSH {

namespace {

// The host key list set by the constructor goes through SetHostKeyAlgorithms, so it must stay
// within kSupportedHostKeys or construction throws.
const char* const kDefaultHostKeys = "ssh-rsa,ssh-dss";
// The setter checks against this list, which has no "null", so a configured list can never carry
// "null"; only BuildKexInit appends it, and only on the non-server side.
const char* const kSupportedHostKeys = "ssh-rsa,ssh-dss";
const char* const kDefaultCiphers =
    "aes256-cbc,twofish256-cbc,twofish-cbc,aes128-cbc,twofish128-cbc,blowfish-cbc,3des-cbc,arcfour,cast128-cbc";
const char* const kDefaultMacs = "hmac-sha1,hmac-md5,hmac-sha1-96,hmac-md5-96";
const char* const kDefaultCompression = "zlib,none";

const uint8_t MSG_KEXINIT = 20;

// The same InvalidArgument text is raised for all four setters, whichever list NameListAllKnown
// rejects.
void CheckList(const char* known, const std::string& list)
{
    if (!NameListAllKnown(known, list))
        throw CryptoPP::InvalidArgument("KexInitPacket::SetEncryptionAlgorithms(): invalid algorithm list");
}

// The server's list is passed first and the client's second. An empty result means the lists share
// no name, and it becomes a disconnect with reason SSH_DISCONNECT_KEY_EXCHANGE_FAILED and language
// tag "en".
std::string Choose(const std::string& serverList, const std::string& clientList, const char* failure)
{
    std::string name = FirstCommonName(serverList, clientList);
    if (name.empty())
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, failure, "en");
    return name;
}

std::string FirstName(const std::string& list)
{
    // With no comma, find returns npos and substr keeps the whole list: "ssh-rsa,ssh-dss" gives
    // "ssh-rsa", "ssh-rsa" gives "ssh-rsa", and "" gives "".
    return list.substr(0, list.find(','));
}

} // namespace

void WriteKexInit(CryptoPP::BufferedTransformation& out, const KexInitPacket& packet)
{
    out.Put(MSG_KEXINIT);
    out.Put(packet.cookie.data(), packet.cookie.size());
    // All ten lists are written in enum order, the two language lists included, even when they are
    // empty.
    for (const std::string& list : packet.lists)
        PutSshString(out, list);
    out.Put(CryptoPP::byte(packet.firstKexPacketFollows ? 1 : 0));
    // The reserved uint32 that closes every KEXINIT.
    PutSshUint32(out, 0);
}

void ReadKexInit(CryptoPP::BufferedTransformation& in, KexInitPacket& packet)
{
    ExpectMessageNumber(in, MSG_KEXINIT);
    // Exactly 16 cookie bytes are read because the cookie is a fixed std::array.
    GetSshBytes(in, packet.cookie.data(), packet.cookie.size());
    for (std::string& list : packet.lists)
        list = GetSshString(in);
    packet.firstKexPacketFollows = GetSshBoolean(in);
    // The reserved value is read only to consume it from the stream.
    GetSshUint32(in);
}

TransportState::TransportState(CryptoPP::RandomNumberGenerator& rng)
    : inCipher(std::make_unique<Cipher>()),
      outCipher(std::make_unique<Cipher>(new CryptoPP::ByteQueue)),
      inMac(std::make_unique<Mac>()),
      outMac(std::make_unique<Mac>()),
      inCompressor(std::make_unique<Compressor>()),
      outCompressor(std::make_unique<Compressor>(new CryptoPP::ByteQueue)),
      m_rng(rng)
{
    // Setting the defaults through the setters validates them against the supported lists.
    SetHostKeyAlgorithms(kDefaultHostKeys);
    SetEncryptionAlgorithms(kDefaultCiphers);
    SetMacAlgorithms(kDefaultMacs);
    SetCompressionAlgorithms(kDefaultCompression);
}

TransportState::~TransportState()
{
    // K, H, the session identifier and the host key blob live in memory that is zero-filled on release.
    K = CryptoPP::Integer::Zero();
}

void TransportState::SetEncryptionAlgorithms(const std::string& list)
{
    // The list is stored only after the check passes, so a rejected list leaves the previous value
    // in place.
    CheckList(SupportedCipherList, list);
    m_ciphers = list;
}

void TransportState::SetMacAlgorithms(const std::string& list)
{
    CheckList(SupportedMacList, list);
    m_macs = list;
}

void TransportState::SetCompressionAlgorithms(const std::string& list)
{
    CheckList(SupportedCompressionList, list);
    m_compression = list;
}

void TransportState::SetHostKeyAlgorithms(const std::string& list)
{
    CheckList(kSupportedHostKeys, list);
    m_hostKeys = list;
}

std::string TransportState::BuildKexMethodList() const
{
    std::string methods;
    for (const KexHandler* handler : kexHandlers) {
        // Once kexCount is above 1, handlers that cannot re-exchange keys are left out of the
        // list. With no handlers registered, the result is empty.
        if (kexCount > 1 && !handler->UsableForReExchange())
            continue;
        MergeNameLists(methods, handler->GetMethodList());
    }
    return methods;
}

KexInitPacket TransportState::BuildKexInit()
{
    KexInitPacket packet;
    // Every call draws a fresh random cookie, so two KEXINITs built for one connection differ.
    m_rng.GenerateBlock(packet.cookie.data(), packet.cookie.size());
    packet.lists[KexInitPacket::KEX_ALGORITHMS] = BuildKexMethodList();
    std::string hostKeys = m_hostKeys;
    // An unset side counts as client here. ",null" is appended at most once, because of the break:
    // "ssh-rsa,ssh-dss" becomes "ssh-rsa,ssh-dss,null" if any handler works without a host key.
    if (protocolSide != SSH_SIDE_SERVER) {
        for (const KexHandler* handler : kexHandlers) {
            if (handler->WorksWithoutHostKey()) {
                hostKeys += ",null";
                break;
            }
        }
    }
    packet.lists[KexInitPacket::SERVER_HOST_KEY_ALGORITHMS] = hostKeys;
    packet.lists[KexInitPacket::ENCRYPTION_C2S] = m_ciphers;
    packet.lists[KexInitPacket::ENCRYPTION_S2C] = m_ciphers;
    packet.lists[KexInitPacket::MAC_C2S] = m_macs;
    packet.lists[KexInitPacket::MAC_S2C] = m_macs;
    packet.lists[KexInitPacket::COMPRESSION_C2S] = m_compression;
    packet.lists[KexInitPacket::COMPRESSION_S2C] = m_compression;
    // No guessed kex packet is ever sent; the language lists stay empty.
    packet.firstKexPacketFollows = false;
    // The caller must set this flag again once the packet has actually been sent.
    ourKexInitSent = false;
    return packet;
}

const KexInitPacket& TransportState::ClientKexInit() const
{
    // A side that is not the server, including an unset side, is treated as the client.
    return protocolSide == SSH_SIDE_SERVER ? peerKexInit : ourKexInit;
}

const KexInitPacket& TransportState::ServerKexInit() const
{
    return protocolSide == SSH_SIDE_SERVER ? ourKexInit : peerKexInit;
}

// The method keeps no state and recomputes everything from the two stored KEXINITs, so repeated
// calls agree while those packets stay unchanged. Items are checked in wire order, and the first
// one that fails supplies the disconnect text.
NegotiatedAlgorithms TransportState::Negotiate() const
{
    const KexInitPacket& s = ServerKexInit();
    const KexInitPacket& c = ClientKexInit();
    using P = KexInitPacket;
    NegotiatedAlgorithms n;
    n.kex = Choose(s.lists[P::KEX_ALGORITHMS], c.lists[P::KEX_ALGORITHMS], "failed to negotiate key exchange algorithm");
    n.hostKey = Choose(s.lists[P::SERVER_HOST_KEY_ALGORITHMS], c.lists[P::SERVER_HOST_KEY_ALGORITHMS],
                       "failed to negotiate host key algorithm");
    n.cipherC2S = Choose(s.lists[P::ENCRYPTION_C2S], c.lists[P::ENCRYPTION_C2S],
                         "failed to negotiate client to server encryption algorithm");
    n.cipherS2C = Choose(s.lists[P::ENCRYPTION_S2C], c.lists[P::ENCRYPTION_S2C],
                         "failed to negotiate server to client encryption algorithm");
    n.macC2S = Choose(s.lists[P::MAC_C2S], c.lists[P::MAC_C2S], "failed to negotiate client to server MAC algorithm");
    n.macS2C = Choose(s.lists[P::MAC_S2C], c.lists[P::MAC_S2C], "failed to negotiate server to client MAC algorithm");
    n.compressionC2S = Choose(s.lists[P::COMPRESSION_C2S], c.lists[P::COMPRESSION_C2S],
                              "failed to negotiate client to server compression algorithm");
    n.compressionS2C = Choose(s.lists[P::COMPRESSION_S2C], c.lists[P::COMPRESSION_S2C],
                              "failed to negotiate server to client compression algorithm");
    return n;
}

NegotiatedAlgorithms TransportState::NegotiateAlgorithms()
{
    // Both flags are cleared before negotiating, so they end up cleared even when negotiation
    // throws.
    peerKexInitReceived = false;
    ourKexInitSent = false;
    NegotiatedAlgorithms n = Negotiate();

    chosenKexHandler = nullptr;
    // The first registered handler whose method list contains the negotiated name wins, so
    // registration order decides between handlers that share a method.
    for (KexHandler* handler : kexHandlers) {
        if (NameListContains(handler->GetMethodList(), n.kex)) {
            chosenKexHandler = handler;
            break;
        }
    }
    if (chosenKexHandler == nullptr)
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED,
                                "a kex handler for the negotiated key exchange method could not be found", "en");
    // The chosen handler gets a pointer back to this record.
    chosenKexHandler->SetTransportState(this);

    // A server must be able to sign with the negotiated host key algorithm unless "null" was
    // agreed.
    if (protocolSide == SSH_SIDE_SERVER && n.hostKey != "null") {
        bool found = false;
        for (const std::string& algorithm : signerAlgorithms)
            found = found || algorithm == n.hostKey;
        if (!found)
            throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED,
                                    "a host key for the negotiated host key algorithm could not be found", "en");
    }
    return n;
}

bool TransportState::PeerKexGuessIsRight() const
{
    using P = KexInitPacket;
    const KexInitPacket& s = ServerKexInit();
    const KexInitPacket& c = ClientKexInit();
    // A guess is judged right only when both sides list the same first kex method and the same
    // first host key algorithm.
    if (FirstName(s.lists[P::KEX_ALGORITHMS]) != FirstName(c.lists[P::KEX_ALGORITHMS]))
        return false;
    if (FirstName(s.lists[P::SERVER_HOST_KEY_ALGORITHMS]) != FirstName(c.lists[P::SERVER_HOST_KEY_ALGORITHMS]))
        return false;
    // The whole negotiation must also succeed; a disconnect it raises is turned into false instead
    // of being propagated.
    try {
        Negotiate();
    } catch (const CauseToDisconnect&) {
        return false;
    }
    return true;
}

void TransportState::TakeOutgoingKeysIntoUse()
{
    // chosenKexHandler is dereferenced below, so NegotiateAlgorithms must have run first, and K, H
    // and sessionId must already hold the exchange's results.
    const NegotiatedAlgorithms n = Negotiate();
    const bool client = protocolSide != SSH_SIDE_SERVER;
    // Our outgoing direction is client-to-server for a client and server-to-client for a server.
    // The incoming method mirrors every choice.
    const int direction = client ? CLIENT_TO_SERVER : SERVER_TO_CLIENT;
    CryptoPP::HashTransformation& hash = chosenKexHandler->GetHash();
    Cipher::Create(sessionId, H, hash, *outCipher, client ? n.cipherC2S : n.cipherS2C, K, direction, false);
    Mac::Create(sessionId, H, *outMac, client ? n.macC2S : n.macS2C, hash, K, direction, true, peerVersion);
    Compressor::Create(client ? n.compressionC2S : n.compressionS2C, *outCompressor, true);
}

void TransportState::TakeIncomingKeysIntoUse()
{
    const NegotiatedAlgorithms n = Negotiate();
    const bool client = protocolSide != SSH_SIDE_SERVER;
    const int direction = client ? SERVER_TO_CLIENT : CLIENT_TO_SERVER;
    CryptoPP::HashTransformation& hash = chosenKexHandler->GetHash();
    Cipher::Create(sessionId, H, hash, *inCipher, client ? n.cipherS2C : n.cipherC2S, K, direction, true);
    Mac::Create(sessionId, H, *inMac, client ? n.macS2C : n.macC2S, hash, K, direction, false, peerVersion);
    Compressor::Create(client ? n.compressionS2C : n.compressionC2S, *inCompressor, false);
}

bool TransportState::IsTransportSettled() const
{
    // Both in-state and out-state must be past key exchange but not disconnected: for example,
    // in-state 4 with out-state 3 gives true, and in-state 7 gives false.
    return inState >= WAITING_FOR_SERVICE_REQUEST && inState <= IN_SERVICE_STARTED
        && (outState == OUT_KEX_DONE || outState == OUT_SERVICE_STARTED);
}

void TransportState::SetProtocolSide(int side)
{
    // An unset side accepts any value and repeating the same side is allowed, but changing a
    // recorded side throws.
    if (protocolSide != SSH_SIDE_UNSET && protocolSide != side)
        throw CryptoPP::InvalidArgument("Operation conflicts with previous operations determining protocol side");
    protocolSide = side;
}

void TransportState::AddKexHandler(KexHandler* handler)
{
    // The side is checked first, so a handler with a conflicting side is never added to the list.
    SetProtocolSide(handler->GetProtocolSide());
    kexHandlers.push_back(handler);
}

} // namespace SSH
