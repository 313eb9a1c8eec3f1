// Client side of SSH user authentication (RFC 4252) with the "password" and "keyboard-interactive"
// (RFC 4256) methods, and the reply handling of "publickey" and "gssapi-with-mic".
//
// SSH::ClientAuthenticator parses the server's replies and calls virtual handlers; a subclass decides
// which requests to send through the free request writers below. SSH::PasswordClientAuthenticator is
// the ready-made policy of this client: password first, keyboard-interactive once after a failure.
#pragma once

#include "sshlib/ssh_exceptions.h"
#include "sshlib/ssh_manager.h"

#include <cryptopp/cryptlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace SSH {

enum AuthMethod : int {
    AUTH_NONE = 1,
    AUTH_PASSWORD = 2,
    AUTH_PUBLICKEY = 4,
    AUTH_KEYBOARD_INTERACTIVE = 8,
    AUTH_GSSAPI_WITH_MIC = 0x10,
    AUTH_GSSAPI_KEYEX = 0x20,
};

// The name of a method bit ("" for anything else) and the bit of an exact name (0 for anything else).
std::string AuthMethodName(int method);
int AuthMethodFromName(const std::string& name);

struct KbdiPrompt {
    std::string prompt;
    bool echo = false;
};

class ClientAuthenticator : public virtual Authenticator {
public:
    // A method-specific reply reached a handler the subclass did not provide.
    class MethodUnimpl : public Err {
    public:
        explicit MethodUnimpl(const std::string& handlerName);
    };

    bool ProcessUserAuthPacket(CryptoPP::BufferedTransformation& payload) override;

    int CurrentMethod() const { return m_currentMethod; }
    bool RequestPending() const { return m_requestPending; }

    // Used by the request writers.
    void MarkRequestSent(int method)
    {
        m_currentMethod = method;
        m_requestPending = true;
    }
    // Clears request pending; with no request outstanding, disconnects with reason 11.
    void ExpectAuthReplyPending(uint8_t messageNumber);

protected:
    virtual void OnUserAuthBanner(const std::string& message, const std::string& language) = 0;
    virtual void OnUserAuthFailure(const std::string& methods, bool partialSuccess) = 0;
    virtual void OnUserAuthSuccess() {}
    virtual void HandleUserAuth_Password_ChangeReq(const std::string& prompt, const std::string& language);
    virtual void HandleUserAuth_PublicKey_PkOk(const std::string& algorithm, const std::string& keyBlob);
    virtual void HandleUserAuth_Kbdi_InfoRequest(const std::string& name, const std::string& instruction,
                                                 const std::vector<KbdiPrompt>& prompts);
    virtual void HandleUserAuth_GssApiWithMic_Response(const std::string& mechanismOid);
    virtual void HandleUserAuth_GssApiWithMic_Token(const std::string& token);
    virtual void HandleUserAuth_GssApiWithMic_Error(uint32_t major, uint32_t minor, const std::string& message,
                                                    const std::string& language)
    {
    }
    virtual void HandleUserAuth_GssApiWithMic_ErrTok(const std::string& token) {}

private:
    void HandleInfoRequest(CryptoPP::BufferedTransformation& in);

    int m_currentMethod = 0;
    bool m_requestPending = false;
};

// ---- request writers (to the manager's attachment) ----------------------------------------------------

void SendUserAuthPassword(ClientAuthenticator& auth, const std::string& user, const std::string& password);
void SendUserAuthKbdInteractive(ClientAuthenticator& auth, const std::string& user, const std::string& submethods);
void SendUserAuthInfoResponse(ClientAuthenticator& auth, const std::vector<std::string>& answers);

// Password padding: the packet size (before the MAC) of a payload with the current outgoing cipher,
// the IGNORE payload whose packet has a given size, the IGNORE that brings a password request up to
// the size of a 300-byte payload, and two 32500-byte IGNOREs when outgoing compression is on.
uint32_t PacketLengthFor(Manager& manager, uint32_t payloadLength);
uint32_t IgnorePayloadForPacketLength(Manager& manager, uint32_t packetLength);
void PadPasswordRequest(Manager& manager, uint32_t payloadLength);
void SendIgnoreFlood(Manager& manager);

// The answers to one keyboard-interactive request: the password to each prompt that does not echo, an
// empty text to each one that does; none for no prompts.
std::vector<std::string> KbdiAnswersFor(const std::vector<KbdiPrompt>& prompts, const std::string& password);

// Password first, then keyboard-interactive once when the server lists it after a failure. Gives up
// with reason 15 "Authentication failed"; a password-change request ends the login with reason 15
// "password change required".
class PasswordClientAuthenticator : public ClientAuthenticator {
public:
    PasswordClientAuthenticator(std::string user, std::string password);
    ~PasswordClientAuthenticator() override;

    // Where the log lines go (none by default).
    std::function<void(const std::string&)> log;
    // Banners received, in order.
    std::vector<std::string> banners;
    bool KbdiTried() const { return m_kbdiTried; }

    void StartAuthentication() override;

protected:
    void OnUserAuthBanner(const std::string& message, const std::string& language) override;
    void OnUserAuthFailure(const std::string& methods, bool partialSuccess) override;
    void HandleUserAuth_Password_ChangeReq(const std::string& prompt, const std::string& language) override;
    void HandleUserAuth_Kbdi_InfoRequest(const std::string& name, const std::string& instruction,
                                         const std::vector<KbdiPrompt>& prompts) override;

private:
    void Log(const std::string& text)
    {
        if (log)
            log(text);
    }

    std::string m_user;
    std::string m_password;
    bool m_kbdiTried = false;
};

} // namespace SSH
