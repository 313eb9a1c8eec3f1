// Diffie-Hellman key exchange, client side (RFC 4253 sections 7.2-8, RFC 4419).
#include "sshlib/ssh_dh_kex.h"

#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/dsa.h>
#include <cryptopp/filters.h>
#include <cryptopp/gfpcrypt.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <cstring>

namespace SSH {

namespace {

const uint8_t MSG_KEXDH_INIT = 30;
// Message 31 serves both as the fixed-group reply and as the group-exchange group message, so
// ProcessKexPacket tells them apart by whether a group has been set yet.
const uint8_t MSG_KEXDH_REPLY = 31; // also SSH_MSG_KEX_DH_GEX_GROUP
const uint8_t MSG_KEX_DH_GEX_INIT = 32;
const uint8_t MSG_KEX_DH_GEX_REPLY = 33;
const uint8_t MSG_KEX_DH_GEX_REQUEST = 34;

const char* const kGroup1Hex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

const char* const kGroup14Hex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

DhGroupParameters GroupFromHex(const char* hex)
{
    // The trailing "h" makes the Crypto++ Integer parser read the string as hexadecimal. Both
    // fixed groups use generator 2.
    return {CryptoPP::Integer((std::string(hex) + "h").c_str()), CryptoPP::Integer::Two()};
}

[[noreturn]] void Fail(uint32_t reason, const char* text)
{
    throw CauseToDisconnect(reason, text, "en");
}

CryptoPP::SecByteBlock Drain(CryptoPP::BufferedTransformation& q)
{
    CryptoPP::SecByteBlock bytes(size_t(q.MaxRetrievable()));
    q.Get(bytes.data(), bytes.size());
    return bytes;
}

} // namespace

const DhGroupParameters& DhGroup14()
{
    // The group is built from the hex text once, on first use, and then shared by every handler.
    static const DhGroupParameters group = GroupFromHex(kGroup14Hex);
    return group;
}

const DhGroupParameters& DhGroup1()
{
    static const DhGroupParameters group = GroupFromHex(kGroup1Hex);
    return group;
}

ClientGexKexHandler::ClientGexKexHandler()
{
    // These sizes go out in the group-exchange request and bound the server's proposed prime in
    // ValidateProposedGroup.
    m_minBits = 1024;
    m_preferredBits = 2048;
    m_maxBits = 8192;
}

DhKexHandler::DhKexHandler() = default;

DhKexHandler::~DhKexHandler()
{
    // Integer storage and the private key block are zero-filled when released.
    m_e = m_f = CryptoPP::Integer::Zero();
    // The group is cleared as well, so no key material or parameters stay in the released
    // Integers.
    m_group.p = m_group.g = CryptoPP::Integer::Zero();
}

std::string DhKexHandler::GetMethodList() const
{
    return "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1";
}

bool DhKexHandler::SelectGroup(const std::string& method)
{
    if (method == "diffie-hellman-group-exchange-sha1") {
        m_groupExchange = true;
        // Clearing the domain is what tells ProcessKexPacket that the server's group message comes
        // next. A second exchange on the same handler must not reuse the previous group.
        m_domain.reset();
        return false;
    }
    // The flag is reset before the method is matched, so a later fixed-group exchange does not
    // hash group-exchange fields.
    m_groupExchange = false;
    if (method == "diffie-hellman-group1-sha1") {
        SetGroup(DhGroup1().p, DhGroup1().g);
        return true;
    }
    if (method == "diffie-hellman-group14-sha1") {
        SetGroup(DhGroup14().p, DhGroup14().g);
        return true;
    }
    throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "DhKexHandler: key exchange algorithm unsupported");
}

void DhKexHandler::SetGroup(const CryptoPP::Integer& p, const CryptoPP::Integer& g)
{
    m_group.p = p;
    m_group.g = g;
    // Safe-prime group parameters; the library's own validation (which refuses generator 5) is not used.
    m_domain = std::make_unique<CryptoPP::DH>(p, g);
    // The private key buffer is sized and zero-filled for this domain before each exchange.
    // SendKexDhInit fills it.
    m_privateKey.CleanNew(m_domain->PrivateKeyLength());
}

void DhKexHandler::SendKexDhInit(CryptoPP::BufferedTransformation& out)
{
    CryptoPP::SecByteBlock publicKey(m_domain->PublicKeyLength());
    m_domain->GenerateKeyPair(m_transport->Rng(), m_privateKey, publicKey);
    // e is kept as an Integer, decoded from the big-endian public key bytes, because
    // ComputeExchangeHash writes it as an mpint.
    m_e.Decode(publicKey.data(), publicKey.size());
    out.Put(m_groupExchange ? MSG_KEX_DH_GEX_INIT : MSG_KEXDH_INIT);
    PutSshMpint(out, m_e);
    out.MessageEnd();
}

ClientDhKexHandler::ClientDhKexHandler() = default;

void ClientDhKexHandler::SendKexStart(CryptoPP::BufferedTransformation& out)
{
    // SelectGroup returns true for a fixed group, so e can go out at once. With group exchange,
    // the request asks for 1024..2048..8192 bits and the group arrives in the next message.
    if (SelectGroup(m_transport->Negotiate().kex)) {
        SendKexDhInit(out);
        return;
    }
    out.Put(MSG_KEX_DH_GEX_REQUEST);
    PutSshUint32(out, m_minBits);
    PutSshUint32(out, m_preferredBits);
    PutSshUint32(out, m_maxBits);
    out.MessageEnd();
}

bool ClientDhKexHandler::ProcessKexPacket(CryptoPP::BufferedTransformation& message, CryptoPP::BufferedTransformation& out)
{
    TransportState& ts = *m_transport;
    // This is the first phase of group exchange. The server's p and g are checked, our e is sent,
    // and false means the exchange is not over. The second call with message 33 takes the branch
    // below.
    if (m_groupExchange && !m_domain) {
        ExpectMessageNumber(message, MSG_KEXDH_REPLY);
        CryptoPP::Integer p, g;
        GetSshMpint(message, p);
        GetSshMpint(message, g);
        if (!ValidateProposedGroup(p, g, m_minBits, m_maxBits))
            Fail(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "server-proposed DH group parameters did not validate");
        SetGroup(p, g);
        SendKexDhInit(out);
        return false;
    }

    ExpectMessageNumber(message, m_groupExchange ? MSG_KEX_DH_GEX_REPLY : MSG_KEXDH_REPLY);
    CryptoPP::SecByteBlock hostKey, signature;
    GetSshStringBlock(message, hostKey);
    GetSshMpint(message, m_f);
    GetSshStringBlock(message, signature);

    CryptoPP::StringStore hostKeyStore(hostKey.data(), hostKey.size());
    const std::string algorithm = GetSshString(hostKeyStore);
    // The key blob names its own algorithm, and it must equal the one negotiated in KEXINIT. The
    // blob and name are stored before the handler is asked about them.
    if (algorithm != ts.Negotiate().hostKey)
        Fail(SSH_DISCONNECT_PROTOCOL_ERROR, "invalid host key algorithm");
    ts.hostKeyBlob = hostKey;
    ts.hostKeyAlgorithm = algorithm;

    // kexCount above 1 tells the handler this is a re-exchange on an established connection.
    // Without a handler the connection always fails here.
    if (m_hostKeyHandler == nullptr || !m_hostKeyHandler->CheckHostKey(hostKey, algorithm, ts.kexCount > 1))
        Fail(SSH_DISCONNECT_HOST_KEY_NOT_VERIFIABLE, "host key verification failed");

    // 1 < f < p-1: anything else would force a known shared secret.
    if (m_f <= CryptoPP::Integer::One() || m_f >= m_group.p - CryptoPP::Integer::One())
        Fail(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "invalid DH value");
    // f is written as a big-endian number padded to the length of p, the layout Agree expects. The
    // range check above replaces the library's own validation, which is turned off by the false
    // argument.
    CryptoPP::SecByteBlock f(m_domain->PublicKeyLength());
    m_f.Encode(f.data(), f.size());
    CryptoPP::SecByteBlock agreed(m_domain->AgreedValueLength());
    if (!m_domain->Agree(agreed, m_privateKey, f, false))
        Fail(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "invalid DH value");
    // K is taken from the agreed bytes as an unsigned big-endian Integer, so leading zero bytes do
    // not change its mpint form in the hash.
    ts.K.Decode(agreed.data(), agreed.size());

    // The signature is checked only after H is computed, because the server signs H. Returning
    // true ends the exchange.
    ComputeExchangeHash(*this, ts);
    if (!VerifyHostKeySignature(hostKey, signature, ts.H))
        Fail(SSH_DISCONNECT_HOST_KEY_NOT_VERIFIABLE, "signature check failed");
    return true;
}

void ComputeExchangeHash(DhKexHandler& handler, TransportState& ts)
{
    // Any side that is not the server hashes as the client. Each value is picked by role, not by
    // who sent it, so both ends build the same input.
    const bool client = ts.protocolSide != SSH_SIDE_SERVER;
    const SshVersionInfo& vc = client ? ts.ourVersion : ts.peerVersion;
    const SshVersionInfo& vs = client ? ts.peerVersion : ts.ourVersion;
    const std::string& ic = client ? ts.ourKexInitPayload : ts.peerKexInitPayload;
    const std::string& is = client ? ts.peerKexInitPayload : ts.ourKexInitPayload;

    CryptoPP::ByteQueue q;
    PutSshString(q, vc.wholeLine);
    PutSshString(q, vs.wholeLine);
    PutSshString(q, ic);
    PutSshString(q, is);
    PutSshString(q, ts.hostKeyBlob.data(), ts.hostKeyBlob.size());
    if (handler.GroupExchange()) {
        // The old request form carried only the preferred size, so min and max are left out of the
        // hash when it is used.
        if (!handler.OldRequest())
            PutSshUint32(q, handler.MinBits());
        PutSshUint32(q, handler.PreferredBits());
        if (!handler.OldRequest())
            PutSshUint32(q, handler.MaxBits());
        PutSshMpint(q, handler.Group().p);
        PutSshMpint(q, handler.Group().g);
    }
    PutSshMpint(q, handler.E());
    PutSshMpint(q, handler.F());
    PutSshMpint(q, ts.K);

    const CryptoPP::SecByteBlock input = Drain(q);
    CryptoPP::HashTransformation& hash = handler.GetHash();
    CryptoPP::SecByteBlock h(hash.DigestSize());
    // The hash object belongs to the handler and is reused across exchanges, so it is restarted
    // first.
    hash.Restart();
    hash.CalculateDigest(h.data(), input.data(), input.size());
    ts.H = h;
    if (ts.sessionId.empty())
        ts.sessionId = h;
}

bool VerifyHostKeySignature(const CryptoPP::SecByteBlock& hostKeyBlob, const CryptoPP::SecByteBlock& signatureBlob,
                            const CryptoPP::SecByteBlock& exchangeHash)
{
    try {
        CryptoPP::StringStore key(hostKeyBlob.data(), hostKeyBlob.size());
        const std::string algorithm = GetSshString(key);
        CryptoPP::StringStore sigStore(signatureBlob.data(), signatureBlob.size());
        if (algorithm == "ssh-dss") {
            CryptoPP::Integer p, q, g, y;
            GetSshMpint(key, p);
            GetSshMpint(key, q);
            GetSshMpint(key, g);
            GetSshMpint(key, y);
            CryptoPP::DSA::Verifier verifier;
            verifier.AccessKey().Initialize(p, q, g, y);
            CryptoPP::SecByteBlock signature;
            // The blob's length decides its form. A blob exactly the signature length is the bare
            // value. Anything else must be the framed "ssh-dss" string followed by the signature
            // string.
            if (signatureBlob.size() == verifier.SignatureLength()) {
                signature = signatureBlob;
            } else {
                if (GetSshString(sigStore) != "ssh-dss")
                    return false;
                GetSshStringBlock(sigStore, signature);
            }
            if (signature.size() != verifier.SignatureLength())
                return false;
            return verifier.VerifyMessage(exchangeHash.data(), exchangeHash.size(), signature.data(), signature.size());
        }
        if (algorithm == "ssh-rsa") {
            CryptoPP::Integer e, n;
            GetSshMpint(key, e);
            GetSshMpint(key, n);
            // A negative modulus or exponent is refused before it reaches the verifier.
            if (e.IsNegative() || n.IsNegative())
                return false;
            CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(n, e);
            if (GetSshString(sigStore) != "ssh-rsa")
                return false;
            CryptoPP::SecByteBlock raw;
            GetSshStringBlock(sigStore, raw);
            const size_t length = verifier.SignatureLength();
            // The signature may be shorter than the modulus, but never longer. For example, with a
            // 256-byte modulus and a 255-byte value, one zero byte is put in front.
            if (raw.size() > length)
                return false;
            // Some servers drop leading zero bytes of the signature value.
            CryptoPP::SecByteBlock signature(length);
            std::memset(signature.data(), 0, length - raw.size());
            std::memcpy(signature.data() + (length - raw.size()), raw.data(), raw.size());
            return verifier.VerifyMessage(exchangeHash.data(), exchangeHash.size(), signature.data(), signature.size());
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool ValidateProposedGroup(const CryptoPP::Integer& p, const CryptoPP::Integer& g, uint32_t minBits, uint32_t maxBits)
{
    const unsigned bits = p.BitCount();
    // For example, a 2048-bit odd p passes the size test for bounds 1024 and 8192, while a
    // 1023-bit p or an even p fails before the costly primality test.
    if (p.IsNegative() || !p.IsOdd() || bits < minBits || bits > maxBits)
        return false;
    if (g <= CryptoPP::Integer::One() || g >= p - CryptoPP::Integer::One())
        return false;
    // IsPrime is a probabilistic test, run only after the cheaper checks pass.
    return CryptoPP::IsPrime(p);
}

} // namespace SSH
