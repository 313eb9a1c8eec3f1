// Diffie-Hellman key exchange, client side (RFC 4253 sections 7.2 to 8, RFC 4419 group exchange):
// "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1" and "diffie-hellman-group1-sha1",
// the exchange hash, the check of the server's host key (through SSH::HostKeyHandler) and of its
// signature (ssh-rsa, ssh-dss).
//
// One handler serves every exchange of a connection. Protocol errors raise SSH::CauseToDisconnect:
// reason 2 for a wrong message number and "invalid host key algorithm"; reason 3 for
// "server-proposed DH group parameters did not validate" and "invalid DH value"; reason 9 for
// "host key verification failed" and "signature check failed".
#pragma once

#include "sshlib/ssh_kex_handler.h"
#include "sshlib/ssh_transport_state.h"

#include <cryptopp/dh.h>
#include <cryptopp/integer.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <memory>
#include <string>

namespace SSH {

// Decides whether a server's host key is trusted. Called on the connection's loop thread during each
// key exchange, before the key agreement and the signature check; false ends the connection with
// reason 9 "host key verification failed".
class HostKeyHandler {
public:
    virtual ~HostKeyHandler() = default;
    virtual bool CheckHostKey(const CryptoPP::SecByteBlock& hostKeyBlob, const std::string& algorithm,
                              bool reExchange) = 0;
};

// Prime p and generator g of a Diffie-Hellman group.
struct DhGroupParameters {
    CryptoPP::Integer p;
    CryptoPP::Integer g;
};

// RFC 3526 group 14 (2048 bits) and RFC 2409 second Oakley group (1024 bits), both with generator 2.
const DhGroupParameters& DhGroup14();
const DhGroupParameters& DhGroup1();

class GexKexHandler : public virtual KexHandler {
protected:
    bool m_groupExchange = false;
    bool m_oldRequest = false; // the server-side form with only the preferred size; never set by a client
    uint32_t m_minBits = 0, m_preferredBits = 0, m_maxBits = 0;
};

class ClientKexHandler : public virtual KexHandler {
public:
    int GetProtocolSide() const override { return 1; }
    // Not owned; must be set before the first exchange.
    void SetHostKeyHandler(HostKeyHandler* handler) { m_hostKeyHandler = handler; }
    HostKeyHandler* GetHostKeyHandler() const { return m_hostKeyHandler; }

protected:
    HostKeyHandler* m_hostKeyHandler = nullptr;
};

class ClientGexKexHandler : public virtual GexKexHandler, public virtual ClientKexHandler {
public:
    ClientGexKexHandler();
};

class DhKexHandler : public virtual GexKexHandler {
public:
    DhKexHandler();
    ~DhKexHandler() override;

    std::string GetMethodList() const override;
    CryptoPP::HashTransformation& GetHash() override { return m_hash; }

    // Fixed group for the negotiated method (true), or none yet for group exchange (false). Raises
    // CryptoPP::Exception "DhKexHandler: key exchange algorithm unsupported" for any other method.
    bool SelectGroup(const std::string& method);
    void SetGroup(const CryptoPP::Integer& p, const CryptoPP::Integer& g);

    const CryptoPP::Integer& E() const { return m_e; }
    const CryptoPP::Integer& F() const { return m_f; }
    const DhGroupParameters& Group() const { return m_group; }
    bool GroupExchange() const { return m_groupExchange; }
    uint32_t MinBits() const { return m_minBits; }
    uint32_t PreferredBits() const { return m_preferredBits; }
    uint32_t MaxBits() const { return m_maxBits; }
    bool OldRequest() const { return m_oldRequest; }

protected:
    // Generates our key pair and sends e (message 32 with group exchange, else 30).
    void SendKexDhInit(CryptoPP::BufferedTransformation& out);

    DhGroupParameters m_group;
    std::unique_ptr<CryptoPP::DH> m_domain;
    CryptoPP::SecByteBlock m_privateKey;
    CryptoPP::Integer m_e, m_f;
    CryptoPP::SHA1 m_hash;
};

// The one handler the SFTP client registers.
class ClientDhKexHandler : public DhKexHandler, public ClientGexKexHandler {
public:
    ClientDhKexHandler();

    int GetProtocolSide() const override { return 1; }
    void SendKexStart(CryptoPP::BufferedTransformation& out) override;
    bool ProcessKexPacket(CryptoPP::BufferedTransformation& message, CryptoPP::BufferedTransformation& out) override;
};

// H = SHA-1 over V_C, V_S, I_C, I_S, K_S, [min, n, max, p, g], e, f, K. Stores H in the transport state
// and, on the first exchange, as the session identifier. I_C and I_S are the KEXINIT payloads exactly as
// they travelled.
void ComputeExchangeHash(DhKexHandler& handler, TransportState& transport);

// Verifies the server's signature over H with the host key (ssh-rsa with PKCS #1 v1.5 and SHA-1,
// ssh-dss with SHA-1; a bare 40-byte DSA signature is accepted). Any malformation gives false.
bool VerifyHostKeySignature(const CryptoPP::SecByteBlock& hostKeyBlob, const CryptoPP::SecByteBlock& signatureBlob,
                            const CryptoPP::SecByteBlock& exchangeHash);

// Checks a group proposed by the server: an odd probable prime p of min..max bits and 1 < g < p-1.
bool ValidateProposedGroup(const CryptoPP::Integer& p, const CryptoPP::Integer& g, uint32_t minBits, uint32_t maxBits);

} // namespace SSH
