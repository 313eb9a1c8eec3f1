// The key-exchange handler interface of the SSH transport (RFC 4253 sections 7 and 8): the session
// manager calls the handler chosen by algorithm negotiation for the method packets (numbers 30 to 49)
// of one exchange.
#pragma once

#include <cryptopp/cryptlib.h>

#include <string>

namespace SSH {

class TransportState;

class KexHandler {
public:
    virtual ~KexHandler() = default;

    // The comma-separated methods this handler implements, in its order of preference.
    virtual std::string GetMethodList() const = 0;
    // 1 for the client side, 2 for the server side.
    virtual int GetProtocolSide() const = 0;
    virtual bool UsableForReExchange() const { return true; }
    virtual bool WorksWithoutHostKey() const { return false; }
    // Sends the first method packet of an exchange (after negotiation).
    virtual void SendKexStart(CryptoPP::BufferedTransformation& out) = 0;
    // Handles one method packet (the whole payload, message number first); true when the exchange is
    // complete on our side and NEWKEYS is due.
    virtual bool ProcessKexPacket(CryptoPP::BufferedTransformation& message, CryptoPP::BufferedTransformation& out) = 0;
    // The method's hash, used for the exchange hash and the key derivation.
    virtual CryptoPP::HashTransformation& GetHash() = 0;

    // Set by negotiation when this handler is chosen; not owned.
    void SetTransportState(TransportState* transport) { m_transport = transport; }
    TransportState* GetTransportState() const { return m_transport; }

protected:
    TransportState* m_transport = nullptr;
};

} // namespace SSH
