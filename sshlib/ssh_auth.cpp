/*
 * Client side of SSH user authentication (RFC 4252). The send functions write USERAUTH requests
 * straight to the manager's attached output, and ProcessUserAuthPacket decodes each reply and
 * hands it to virtual handlers, whose base versions throw MethodUnimpl. The two share
 * m_currentMethod and m_requestPending: each send calls MarkRequestSent before writing, and a
 * reply clears the pending flag and, unless a follow-up request was sent, the current method.
 * PasswordClientAuthenticator sends its password once, and after the first failure tries
 * keyboard-interactive once. Short password requests are followed by IGNORE padding, and password
 * copies are zero-filled after use.
 */
#include "sshlib/ssh_auth.h"

#include "sshlib/ssh_wire_codec.h"

#include <algorithm>

namespace SSH {

namespace {

// Numbers 60 and 61 are shared by several methods, so their meaning depends on m_currentMethod.
enum : uint8_t {
    MSG_USERAUTH_REQUEST = 50,
    MSG_USERAUTH_FAILURE = 51,
    MSG_USERAUTH_SUCCESS = 52,
    MSG_USERAUTH_BANNER = 53,
    MSG_USERAUTH_METHOD_SPECIFIC = 60, // PASSWD_CHANGEREQ, PK_OK, INFO_REQUEST, GSSAPI_RESPONSE
    MSG_USERAUTH_INFO_RESPONSE = 61,   // also GSSAPI_TOKEN
    MSG_USERAUTH_GSSAPI_ERROR = 64,
    MSG_USERAUTH_GSSAPI_ERRTOK = 65,
};

// Both AuthMethodName and AuthMethodFromName scan this table. Unknown values give "" and 0.
const struct {
    int bit;
    const char* name;
} kMethods[] = {
    {AUTH_NONE, "none"},
    {AUTH_PASSWORD, "password"},
    {AUTH_PUBLICKEY, "publickey"},
    {AUTH_KEYBOARD_INTERACTIVE, "keyboard-interactive"},
    {AUTH_GSSAPI_WITH_MIC, "gssapi-with-mic"},
    {AUTH_GSSAPI_KEYEX, "gssapi-keyex"},
};

CryptoPP::BufferedTransformation& Output(ClientAuthenticator& auth)
{
    // Throws a by-application disconnect when there is no manager or no attached output.
    Manager* manager = auth.GetManager();
    if (manager == nullptr || manager->AttachedTransformation() == nullptr)
        throw CauseToDisconnect(SSH_DISCONNECT_BY_APPLICATION, "authenticator has no connection", "en");
    return *manager->AttachedTransformation();
}

void Wipe(std::string& text)
{
    // The characters are overwritten before clear, which keeps the buffer, so the password bytes
    // do not remain in it.
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

} // namespace

std::string AuthMethodName(int method)
{
    for (const auto& m : kMethods) {
        if (m.bit == method)
            return m.name;
    }
    return "";
}

int AuthMethodFromName(const std::string& name)
{
    for (const auto& m : kMethods) {
        if (name == m.name)
            return m.bit;
    }
    return 0;
}

ClientAuthenticator::MethodUnimpl::MethodUnimpl(const std::string& handlerName)
    : Err("Authentication requests sent require method " + handlerName + " to be implemented")
{
}

void ClientAuthenticator::ExpectAuthReplyPending(uint8_t messageNumber)
{
    // Any reply ends the pending request. A reply that arrives with no method current ends the
    // connection.
    m_requestPending = false;
    if (m_currentMethod == 0)
        throw CauseToDisconnect(SSH_DISCONNECT_BY_APPLICATION,
                                "unexpected user authentication message: " + SshMessageName(messageNumber), "en");
}

bool ClientAuthenticator::ProcessUserAuthPacket(CryptoPP::BufferedTransformation& in)
{
    const uint8_t n = GetSshByte(in);
    // Once armed, the guard clears m_currentMethod on every exit, including an exception from a
    // handler, unless m_requestPending is true again by then.
    bool resetAfter = false;
    // A reply handled without a follow-up request leaves no method current, also when its handler
    // raised.
    struct ResetGuard {
        ClientAuthenticator& self;
        bool& armed;
        ~ResetGuard()
        {
            if (armed && !self.m_requestPending)
                self.m_currentMethod = 0;
        }
    } guard{*this, resetAfter};
    switch (n) {
    case MSG_USERAUTH_FAILURE: {
        ExpectAuthReplyPending(n);
        // FAILURE and SUCCESS arm the guard before the handler runs, so a throwing handler still
        // resets the method. A handler that leaves a new request pending keeps it.
        resetAfter = true;
        const std::string methods = GetSshString(in);
        const bool partial = GetSshBoolean(in);
        OnUserAuthFailure(methods, partial);
        resetAfter = true;
        break;
    }
    case MSG_USERAUTH_SUCCESS:
        ExpectAuthReplyPending(n);
        resetAfter = true;
        m_authenticated = true;
        OnUserAuthSuccess();
        resetAfter = true;
        break;
    case MSG_USERAUTH_BANNER: {
        // A banner may arrive at any point. It neither checks nor clears the method, and it
        // returns before the guard is armed.
        const std::string message = GetSshString(in);
        const std::string language = GetSshString(in);
        OnUserAuthBanner(message, language);
        return true;
    }
    case MSG_USERAUTH_METHOD_SPECIFIC:
        // The guard is armed only for the four methods that own message 60. For any other method
        // the message is left unhandled and false is returned.
        resetAfter = m_currentMethod == AUTH_PASSWORD || m_currentMethod == AUTH_PUBLICKEY ||
                     m_currentMethod == AUTH_KEYBOARD_INTERACTIVE || m_currentMethod == AUTH_GSSAPI_WITH_MIC;
        if (m_currentMethod == AUTH_PASSWORD) {
            m_requestPending = false;
            const std::string prompt = GetSshString(in);
            const std::string language = GetSshString(in);
            HandleUserAuth_Password_ChangeReq(prompt, language);
        } else if (m_currentMethod == AUTH_PUBLICKEY) {
            m_requestPending = false;
            const std::string algorithm = GetSshString(in);
            const std::string blob = GetSshString(in);
            HandleUserAuth_PublicKey_PkOk(algorithm, blob);
        } else if (m_currentMethod == AUTH_KEYBOARD_INTERACTIVE) {
            m_requestPending = false;
            HandleInfoRequest(in);
        } else if (m_currentMethod == AUTH_GSSAPI_WITH_MIC) {
            m_requestPending = false;
            const std::string oid = GetSshString(in);
            HandleUserAuth_GssApiWithMic_Response(oid);
        } else {
            return false;
        }
        resetAfter = true;
        break;
    case MSG_USERAUTH_INFO_RESPONSE:
        // Message 61 counts as a reply only during gssapi-with-mic.
        if (m_currentMethod != AUTH_GSSAPI_WITH_MIC)
            return false;
        m_requestPending = false;
        resetAfter = true;
        HandleUserAuth_GssApiWithMic_Token(GetSshString(in));
        resetAfter = true;
        break;
    case MSG_USERAUTH_GSSAPI_ERROR: {
        // The GSSAPI error and error-token messages leave the request pending and the method
        // current.
        if (m_currentMethod != AUTH_GSSAPI_WITH_MIC)
            return false;
        const uint32_t major = GetSshUint32(in);
        const uint32_t minor = GetSshUint32(in);
        const std::string message = GetSshString(in);
        const std::string language = GetSshString(in);
        HandleUserAuth_GssApiWithMic_Error(major, minor, message, language);
        return true;
    }
    case MSG_USERAUTH_GSSAPI_ERRTOK:
        if (m_currentMethod != AUTH_GSSAPI_WITH_MIC)
            return false;
        HandleUserAuth_GssApiWithMic_ErrTok(GetSshString(in));
        return true;
    default:
        return false;
    }
    // Unhandled message numbers return false instead of true.
    return true;
}

void ClientAuthenticator::HandleInfoRequest(CryptoPP::BufferedTransformation& in)
{
    const std::string name = GetSshString(in);
    const std::string instruction = GetSshString(in);
    GetSshString(in); // language tag
    const uint32_t count = GetSshUint32(in);
    // An info request with no name, no instruction and no prompts is answered at once with zero
    // answers, and the handler is not called.
    if (name.empty() && instruction.empty() && count == 0) {
        SendUserAuthInfoResponse(*this, {});
        return;
    }
    std::vector<KbdiPrompt> prompts;
    for (uint32_t i = 0; i < count; ++i) {
        KbdiPrompt p;
        p.prompt = GetSshString(in);
        p.echo = GetSshBoolean(in);
        prompts.push_back(std::move(p));
    }
    HandleUserAuth_Kbdi_InfoRequest(name, instruction, prompts);
}

void ClientAuthenticator::HandleUserAuth_Password_ChangeReq(const std::string&, const std::string&)
{
    // The base handlers throw MethodUnimpl. The guard in ProcessUserAuthPacket still clears the
    // method.
    throw MethodUnimpl("HandleUserAuth_Password_ChangeReq()");
}

void ClientAuthenticator::HandleUserAuth_PublicKey_PkOk(const std::string&, const std::string&)
{
    throw MethodUnimpl("HandleUserAuth_PublicKey_PkOk()");
}

void ClientAuthenticator::HandleUserAuth_Kbdi_InfoRequest(const std::string&, const std::string&,
                                                          const std::vector<KbdiPrompt>&)
{
    throw MethodUnimpl("HandleUserAuth_Kbdi_InfoRequest()");
}

void ClientAuthenticator::HandleUserAuth_GssApiWithMic_Response(const std::string&)
{
    throw MethodUnimpl("HandleUserAuth_GssApiWithMic_Response()");
}

void ClientAuthenticator::HandleUserAuth_GssApiWithMic_Token(const std::string&)
{
    throw MethodUnimpl("HandleUserAuth_GssApiWithMic_Token()");
}

uint32_t PacketLengthFor(Manager& manager, uint32_t payloadLength)
{
    const TransportState& ts = manager.Transport();
    // The payload gets 4 length bytes, 1 padding-length byte and at least 4 padding bytes, rounded
    // up to the larger of 8 and the block size. Payload 50 with block 8 gives 59, rounded to 64;
    // payload 300 gives 312.
    const uint32_t block = std::max<uint32_t>(8, ts.outCipher ? ts.outCipher->BlockSize() : 1);
    return (payloadLength + 9 + block - 1) / block * block;
}

uint32_t IgnorePayloadForPacketLength(Manager& manager, uint32_t packetLength)
{
    const TransportState& ts = manager.Transport();
    const int64_t block = std::max<uint32_t>(8, ts.outCipher ? ts.outCipher->BlockSize() : 1);
    const int64_t k = packetLength / block;
    // Gives the IGNORE payload d that fills packetLength. With block 8 and 248 bytes, k is 31 and
    // d is 232, and 232 + 9 rounds back up to 248. int64_t keeps k - 1 from wrapping when
    // packetLength is below one block.
    const int64_t d = block * (k - 1) - 8;
    return d > 0 ? uint32_t(d) : 0;
}

void PadPasswordRequest(Manager& manager, uint32_t payloadLength)
{
    // Payloads of 300 bytes or more get no padding.
    if (payloadLength >= 300)
        return;
    const uint32_t gap = PacketLengthFor(manager, 300) - PacketLengthFor(manager, payloadLength);
    if (gap == 0)
        return;
    const uint32_t d = IgnorePayloadForPacketLength(manager, gap);
    // The message byte and the string length take 5 bytes, so a d of 232 leaves 227 data bytes. A
    // d below 6 sends an empty string.
    const uint32_t dataLength = d >= 6 ? d - 5 : 0;
    CryptoPP::BufferedTransformation& out = *manager.AttachedTransformation();
    out.Put(2); // IGNORE
    PutSshUint32(out, dataLength);
    for (uint32_t i = 0; i < dataLength; ++i)
        out.Put(0);
    out.MessageEnd();
}

void SendIgnoreFlood(Manager& manager)
{
    const TransportState& ts = manager.Transport();
    // Sent only when an outgoing compressor is set and is not none.
    if (!ts.outCompressor || ts.outCompressor->Name().empty() || ts.outCompressor->Name() == "none")
        return;
    CryptoPP::BufferedTransformation& out = *manager.AttachedTransformation();
    const std::string zeros(32500, '\0');
    // Two IGNORE messages, each carrying a string of 32500 zero bytes.
    for (int i = 0; i < 2; ++i) {
        out.Put(2);
        PutSshString(out, zeros);
        out.MessageEnd();
    }
}

void SendUserAuthPassword(ClientAuthenticator& auth, const std::string& user, const std::string& password)
{
    CryptoPP::BufferedTransformation& out = Output(auth);
    // The request is marked before it is written, so the reply that follows finds the method
    // current.
    auth.MarkRequestSent(AUTH_PASSWORD);
    out.Put(MSG_USERAUTH_REQUEST);
    PutSshString(out, user);
    PutSshString(out, "ssh-connection");
    PutSshString(out, "password");
    // FALSE: a plain password request, not a password change.
    out.Put(CryptoPP::byte(0));
    PutSshString(out, password);
    out.MessageEnd();
    // The request's length would show the password's length: fill up to the size of a 300-byte payload.
    const uint32_t payload = uint32_t(1 + 4 + user.size() + 4 + 14 + 4 + 8 + 1 + 4 + password.size());
    // For example, a 10-byte user and a 12-byte password give a 62-byte payload, which is then
    // padded up to the size of a 300-byte one.
    PadPasswordRequest(*auth.GetManager(), payload);
    SendIgnoreFlood(*auth.GetManager());
}

void SendUserAuthKbdInteractive(ClientAuthenticator& auth, const std::string& user, const std::string& submethods)
{
    CryptoPP::BufferedTransformation& out = Output(auth);
    auth.MarkRequestSent(AUTH_KEYBOARD_INTERACTIVE);
    out.Put(MSG_USERAUTH_REQUEST);
    PutSshString(out, user);
    PutSshString(out, "ssh-connection");
    PutSshString(out, "keyboard-interactive");
    // An empty language tag, then the submethods as given.
    PutSshString(out, "");
    PutSshString(out, submethods);
    out.MessageEnd();
}

void SendUserAuthInfoResponse(ClientAuthenticator& auth, const std::vector<std::string>& answers)
{
    CryptoPP::BufferedTransformation& out = Output(auth);
    auth.MarkRequestSent(AUTH_KEYBOARD_INTERACTIVE);
    out.Put(MSG_USERAUTH_INFO_RESPONSE);
    PutSshUint32(out, static_cast<uint32_t>(answers.size()));
    for (const std::string& a : answers)
        PutSshString(out, a);
    out.MessageEnd();
}

std::vector<std::string> KbdiAnswersFor(const std::vector<KbdiPrompt>& prompts, const std::string& password)
{
    std::vector<std::string> answers;
    answers.reserve(prompts.size());
    for (const KbdiPrompt& p : prompts)
        answers.push_back(p.echo ? std::string() : password);
    return answers;
}

PasswordClientAuthenticator::PasswordClientAuthenticator(std::string user, std::string password)
    : m_user(std::move(user)), m_password(std::move(password))
{
}

PasswordClientAuthenticator::~PasswordClientAuthenticator()
{
    // The password is zero-filled before its buffer is freed.
    Wipe(m_password);
}

void PasswordClientAuthenticator::StartAuthentication()
{
    Log("Authenticating using 'password' method");
    SendUserAuthPassword(*this, m_user, m_password);
}

void PasswordClientAuthenticator::OnUserAuthBanner(const std::string& message, const std::string&)
{
    banners.push_back(message);
}

void PasswordClientAuthenticator::OnUserAuthFailure(const std::string& methods, bool)
{
    Log("Authentication failed, methods remaining: " + methods);
    // A second failure, or one that does not offer keyboard-interactive, ends the connection.
    // Otherwise keyboard-interactive is tried exactly once.
    if (m_kbdiTried || !NameListContains(methods, "keyboard-interactive"))
        throw CauseToDisconnect(SSH_DISCONNECT_ILLEGAL_USER_NAME, "Authentication failed", "en");
    m_kbdiTried = true;
    Log("Authenticating using 'keyboard-interactive' method");
    SendUserAuthKbdInteractive(*this, m_user, "");
}

void PasswordClientAuthenticator::HandleUserAuth_Password_ChangeReq(const std::string& prompt, const std::string&)
{
    Log("Server requests a password change: " + prompt);
    throw CauseToDisconnect(SSH_DISCONNECT_ILLEGAL_USER_NAME, "password change required", "en");
}

void PasswordClientAuthenticator::HandleUserAuth_Kbdi_InfoRequest(const std::string& /*name*/,
                                                                  const std::string& instruction,
                                                                  const std::vector<KbdiPrompt>& prompts)
{
    // Only the instruction and prompt texts are logged, never the answers.
    std::string summary = instruction.empty() ? std::string() : "instruction '" + instruction + "'";
    for (const KbdiPrompt& p : prompts)
        summary += (summary.empty() ? "'" : ", '") + p.prompt + "'";
    Log("keyboard-interactive server prompts: " + summary + ", sending user's password");
    std::vector<std::string> answers = KbdiAnswersFor(prompts, m_password);
    SendUserAuthInfoResponse(*this, answers);
    // The answer copies that hold the password are zero-filled once they have been sent.
    for (std::string& a : answers)
        Wipe(a);
}

} // namespace SSH
