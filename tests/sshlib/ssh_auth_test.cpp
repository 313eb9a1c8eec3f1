// corvane-test: sanitize
// User authentication: crafted server replies against the client authenticator (keyboard-interactive
// answers, password change, banners, replies out of turn), then password and keyboard-interactive
// logins against sshd (system account through PAM) and ProFTPD (virtual users).
#include "sshlib/ssh_auth.h"
#include "sshlib/ssh_dh_kex.h"
#include "sshlib/ssh_manager_loop.h"
#include "sshlib/ssh_wire_codec.h"

#include "support/peers.h"

#include <cryptopp/mqueue.h>
#include <cryptopp/osrng.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Manager with no wait objects of its own and room for 64; the tests push bytes into it with Put
// and MessageEnd rather than reading them from a socket.
class CraftManager : public SSH::Manager {
public:
    using Manager::Manager;

protected:
    unsigned GetMaxWaitObjects() const override { return 64; }
    unsigned GetOwnWaitObjectCount() const override { return 0; }
};

// Builds one message from its number and fields.
struct Msg {
    // Holds the message number as the first byte, then the fields in SSH wire encoding.
    CryptoPP::ByteQueue q;
    explicit Msg(uint8_t n) { q.Put(n); }
    // Each builder returns *this, so a whole message is written as one chained expression such as
    // Msg(51).Str(...).Bool(false).
    Msg& Str(const std::string& s)
    {
        PutSshString(q, s);
        return *this;
    }
    Msg& U32(uint32_t v)
    {
        PutSshUint32(q, v);
        return *this;
    }
    Msg& Bool(bool b)
    {
        q.Put(CryptoPP::byte(b ? 1 : 0));
        return *this;
    }
    Bytes Get()
    {
        // Get drains q, so a Msg yields its bytes only once, which is why Feed takes it as an
        // rvalue.
        Bytes m(size_t(q.MaxRetrievable()));
        q.Get(m.data(), m.size());
        return m;
    }
};

// A client manager past key exchange, with a password authenticator whose output collects per message.
struct Session {
    // Members are initialised in declaration order: ts needs rng, and manager needs ts and auth,
    // so reordering them would hand unconstructed objects over.
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts{rng};
    SSH::PasswordClientAuthenticator auth{"user", "pw"};
    CraftManager manager{ts, auth};
    // Each outgoing packet ends up here as a separate message once the constructor has attached
    // the queue with Detach.
    CryptoPP::MessageQueue* sent = new CryptoPP::MessageQueue;
    std::vector<std::string> log;

    // The log callback is set before StartService, so the first line the authenticator writes is
    // captured; StartService already queues the password request and its IGNORE padding.
    Session()
    {
        manager.Detach(sent);
        auth.log = [this](const std::string& s) { log.push_back(s); };
        manager.StartService();
    }
    void Feed(Msg&& m)
    {
        // One Put followed by MessageEnd makes the manager take the bytes as one incoming message.
        const Bytes b = m.Get();
        manager.Put(b.data(), b.size());
        manager.MessageEnd();
    }
    // Drains every queued message, one Bytes each; the tests also call it only to discard earlier
    // output, and it is empty when nothing was sent since the last call.
    std::vector<Bytes> Sent()
    {
        std::vector<Bytes> out;
        while (sent->NumberOfMessages() != 0) {
            Bytes m(size_t(sent->MaxRetrievable()));
            sent->Get(m.data(), m.size());
            sent->GetNextMessage();
            out.push_back(m);
        }
        return out;
    }
};

// The answers of an INFO_RESPONSE.
std::vector<std::string> Answers(const Bytes& m)
{
    // Layout: message number 61, a uint32 count, then that many strings; the final check fails on
    // any trailing bytes.
    CryptoPP::StringStore in(m.data(), m.size());
    EXPECT_EQ(GetSshByte(in), 61);
    std::vector<std::string> out;
    for (uint32_t n = GetSshUint32(in); n > 0; --n)
        out.push_back(GetSshString(in));
    EXPECT_EQ(in.MaxRetrievable(), 0u);
    return out;
}

// Gives the reason code and description of a CauseToDisconnect raised while processing, {0, ""} if
// the message is handled without one; other exceptions propagate.
std::pair<uint32_t, std::string> DisconnectOf(Session& s, Msg&& m)
{
    try {
        s.Feed(std::move(m));
    } catch (const SSH::CauseToDisconnect& e) {
        return {e.ReasonCode(), e.Description()};
    }
    return {0, ""};
}

TEST(ClientAuthenticator, PasswordRequestCarriesUserServiceMethodAndPassword)
{
    Session s;
    const auto sent = s.Sent();
    // Message number 2 is SSH_MSG_IGNORE, the padding that follows the request.
    ASSERT_EQ(sent.size(), 2u) << "request and padding";
    EXPECT_EQ(sent[1][0], 2);
    CryptoPP::StringStore in(sent[0].data(), sent[0].size());
    // 50 is SSH_MSG_USERAUTH_REQUEST: user, service, method, FALSE for not a password change, then
    // the password.
    EXPECT_EQ(GetSshByte(in), 50);
    EXPECT_EQ(GetSshString(in), "user");
    EXPECT_EQ(GetSshString(in), "ssh-connection");
    EXPECT_EQ(GetSshString(in), "password");
    EXPECT_FALSE(GetSshBoolean(in));
    EXPECT_EQ(GetSshString(in), "pw");
    // Until the server replies, the method stays password and the request stays pending.
    EXPECT_EQ(s.auth.CurrentMethod(), SSH::AUTH_PASSWORD);
    EXPECT_TRUE(s.auth.RequestPending());
}

TEST(ClientAuthenticator, PasswordRequestIsPaddedToTheSizeOfA300BytePayload)
{
    // Without a cipher the packets round to 8 bytes: 312 bytes for a 300-byte payload.
    const std::vector<size_t> passwordLengths = {0, 2, 31, 150, 246, 247, 250, 251, 260, 400};
    // The lengths lie on both sides of the point where the payload reaches 300 bytes, plus one gap
    // that is too small for an ordinary IGNORE.
    for (size_t length : passwordLengths) {
        SCOPED_TRACE(length);
        CryptoPP::AutoSeededRandomPool rng;
        SSH::TransportState ts{rng};
        SSH::PasswordClientAuthenticator auth("user", std::string(length, 'p'));
        CraftManager manager{ts, auth};
        auto* out = new CryptoPP::MessageQueue;
        manager.Detach(out);
        manager.StartService();
        std::vector<size_t> sizes;
        while (out->NumberOfMessages() != 0) {
            sizes.push_back(size_t(out->MaxRetrievable()));
            CryptoPP::byte first = 0;
            out->Peek(first);
            // The first message is the request (50), and any later one must be an IGNORE (2).
            EXPECT_EQ(first, sizes.size() == 1 ? 50 : 2);
            out->Skip(out->MaxRetrievable());
            out->GetNextMessage();
        }
        const auto packet = [&](size_t n) { return SSH::PacketLengthFor(manager, uint32_t(n)); };
        const size_t payload = sizes[0];
        // One number byte, "user" 4+4, "ssh-connection" 4+14, "password" 4+8, the boolean and the
        // password's 4-byte length give 44 + length: length 0 gives 44, length 260 gives 304.
        EXPECT_EQ(payload, 1 + 8 + 18 + 12 + 1 + 4 + length);
        // A payload already at 300 bytes, or one whose packet rounds to the same size as 300,
        // needs no IGNORE.
        if (payload >= 300 || packet(payload) == packet(300)) {
            EXPECT_EQ(sizes.size(), 1u) << "no padding needed";
        } else {
            ASSERT_EQ(sizes.size(), 2u);
            // Length 0 gives payload 44; 4 length bytes, 1 padding-length byte and at least 4
            // padding bytes make 53, which rounds to 56, a gap of 256 that the IGNORE packet must
            // fill exactly; length 246 gives payload 290, 299 rounds to 304, a gap of 8, so only
            // the smallest 16-byte IGNORE fits.
            const size_t gap = packet(300) - packet(payload);
            if (gap >= 16)
                EXPECT_EQ(packet(payload) + packet(sizes[1]), packet(300));
            else
                EXPECT_EQ(packet(sizes[1]), 16u) << "a gap below the smallest packet gets the smallest IGNORE";
        }
    }
}

TEST(ClientAuthenticator, KeyboardInteractiveAnswersOnePerPromptAndNoneForNone)
{
    // name and instruction are the INFO_REQUEST's texts; each prompt comes with its echo flag;
    // expected holds the answers the client must return in order.
    struct Case {
        std::string name, instruction;
        std::vector<std::pair<std::string, bool>> prompts;
        std::vector<std::string> expected;
    };
    // Non-echoed prompts get the password, echoed prompts get an empty string, and a request with
    // no prompts gets an empty answer list, whatever name or instruction it carries.
    const std::vector<Case> cases = {
        {"", "", {{"Password: ", false}}, {"pw"}},
        {"", "", {}, {}},
        {"PAM", "two things", {{"Token: ", true}, {"Password: ", false}}, {"", "pw"}},
        {"n", "", {}, {}},
        {"", "", {{"Password: ", false}, {"Again: ", false}, {"Name: ", true}}, {"pw", "pw", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "/" + std::to_string(c.prompts.size()));
        Session s;
        s.Sent();
        // 51 is SSH_MSG_USERAUTH_FAILURE with the methods that can continue and partial success
        // false; offering keyboard-interactive makes the client switch to it.
        s.Feed(std::move(Msg(51).Str("publickey,keyboard-interactive").Bool(false)));
        ASSERT_TRUE(s.auth.KbdiTried());
        auto sent = s.Sent();
        ASSERT_EQ(sent.size(), 1u);
        CryptoPP::StringStore in(sent[0].data(), sent[0].size());
        EXPECT_EQ(GetSshByte(in), 50);
        // Skips the user and service strings.
        GetSshString(in);
        GetSshString(in);
        EXPECT_EQ(GetSshString(in), "keyboard-interactive");

        Msg req(60);
        // The third string is the empty language tag, followed by the prompt count; each prompt is
        // a string and an echo boolean.
        req.Str(c.name).Str(c.instruction).Str("").U32(uint32_t(c.prompts.size()));
        for (const auto& p : c.prompts)
            req.Str(p.first).Bool(p.second);
        s.Feed(std::move(req));
        sent = s.Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Answers(sent[0]), c.expected);
        EXPECT_EQ(s.auth.CurrentMethod(), SSH::AUTH_KEYBOARD_INTERACTIVE);
        EXPECT_TRUE(s.auth.RequestPending());

        // 52 is SSH_MSG_USERAUTH_SUCCESS: the client is authenticated and CurrentMethod drops back
        // to 0.
        s.Feed(Msg(52));
        EXPECT_TRUE(s.auth.IsAuthenticated());
        EXPECT_EQ(s.auth.CurrentMethod(), 0);
    }
}

TEST(ClientAuthenticator, FailuresEndWithAuthenticationFailed)
{
    // No keyboard-interactive on offer: the first failure ends it.
    {
        Session s;
        // Only publickey and password are offered after the password has already failed, so the
        // client disconnects with reason 15.
        const auto d = DisconnectOf(s, std::move(Msg(51).Str("publickey,password").Bool(false)));
        EXPECT_EQ(d, std::make_pair(15u, std::string("Authentication failed")));
    }
    // Keyboard-interactive is tried once only.
    {
        Session s;
        // The first failure switches to keyboard-interactive; the second one, offering only that
        // method again, ends the attempt.
        s.Feed(std::move(Msg(51).Str("keyboard-interactive").Bool(false)));
        const auto d = DisconnectOf(s, std::move(Msg(51).Str("keyboard-interactive").Bool(false)));
        EXPECT_EQ(d, std::make_pair(15u, std::string("Authentication failed")));
        EXPECT_NE(std::find(s.log.begin(), s.log.end(), "Authentication failed, methods remaining: keyboard-interactive"),
                  s.log.end());
    }
}

TEST(ClientAuthenticator, PasswordChangeRequestEndsWithClearFailure)
{
    Session s;
    // While a password request is pending, a 60 is read as a password-change request (prompt,
    // language), which this client answers by disconnecting.
    const auto d = DisconnectOf(s, std::move(Msg(60).Str("Password expired").Str("en")));
    EXPECT_EQ(d, std::make_pair(15u, std::string("password change required")));
}

TEST(ClientAuthenticator, BannersChangeNothingAndEmptyInfoRequestGetsEmptyResponse)
{
    Session s;
    s.Sent();
    // 53 is SSH_MSG_USERAUTH_BANNER (message, language): it is kept in banners, nothing is sent,
    // and the pending password request is untouched.
    s.Feed(std::move(Msg(53).Str("Welcome\r\n").Str("en")));
    EXPECT_EQ(s.auth.banners, std::vector<std::string>{"Welcome\r\n"});
    EXPECT_EQ(s.auth.CurrentMethod(), SSH::AUTH_PASSWORD);
    EXPECT_TRUE(s.auth.RequestPending());
    EXPECT_TRUE(s.Sent().empty());

    s.Feed(std::move(Msg(51).Str("password,keyboard-interactive").Bool(false)));
    s.Sent();
    // After switching to keyboard-interactive: a second banner with an empty language, then an
    // INFO_REQUEST with zero prompts.
    s.Feed(std::move(Msg(53).Str("Between").Str("")));
    s.Feed(std::move(Msg(60).Str("").Str("").Str("").U32(0)));
    const auto sent = s.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(Answers(sent[0]).empty());
    // Prompt log lines are matched by prefix; none may appear for a request without prompts.
    EXPECT_EQ(std::count_if(s.log.begin(), s.log.end(),
                            [](const std::string& l) { return l.rfind("keyboard-interactive server prompts", 0) == 0; }),
              0)
        << "the handler is not called for an empty request";
    s.Feed(Msg(52));
    EXPECT_TRUE(s.auth.IsAuthenticated());
    // Both banners are kept in arrival order.
    EXPECT_EQ(s.auth.banners.size(), 2u);
}

// Base behaviour with a subclass that provides only banners and failures.
class BareAuthenticator : public SSH::ClientAuthenticator {
public:
    // StartAuthentication sends nothing, so after StartService no request is pending; every
    // handler not overridden comes from the base class.
    void StartAuthentication() override {}
    void OnUserAuthBanner(const std::string&, const std::string&) override {}
    void OnUserAuthFailure(const std::string&, bool) override {}
};

TEST(ClientAuthenticator, OutOfTurnRepliesDisconnectOrAreUnimplemented)
{
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts{rng};
    BareAuthenticator auth;
    CraftManager manager{ts, auth};
    auto* sent = new CryptoPP::MessageQueue;
    manager.Detach(sent);
    manager.StartService();
    const auto feed = [&](Msg&& m) {
        const Bytes b = m.Get();
        manager.Put(b.data(), b.size());
        manager.MessageEnd();
    };

    // 60 with no request outstanding: UNIMPLEMENTED, the connection goes on.
    feed(std::move(Msg(60).Str("x").Str("")));
    // The single reply is 3, SSH_MSG_UNIMPLEMENTED, and the manager keeps running.
    ASSERT_EQ(sent->NumberOfMessages(), 1u);
    CryptoPP::byte first = 0;
    sent->Peek(first);
    EXPECT_EQ(first, 3);
    // Drops the reply so the queue is empty for the next step.
    sent->GetNextMessage();

    // A password change for a subclass without the handler.
    SSH::SendUserAuthPassword(auth, "u", "p");
    // SendUserAuthPassword leaves a password request pending, so the next 60 is read as a change
    // request, and the base handler throws MethodUnimpl naming itself.
    try {
        feed(std::move(Msg(60).Str("x").Str("")));
        ADD_FAILURE() << "no exception";
    } catch (const SSH::ClientAuthenticator::MethodUnimpl& e) {
        EXPECT_NE(std::string(e.what()).find("HandleUserAuth_Password_ChangeReq()"), std::string::npos) << e.what();
    }

    // FAILURE with nothing outstanding (the change request consumed the reply).
    try {
        // With no request pending, a FAILURE disconnects with reason 11 and the message name in
        // the description.
        feed(std::move(Msg(51).Str("password").Bool(false)));
        ADD_FAILURE() << "no exception";
    } catch (const SSH::CauseToDisconnect& e) {
        EXPECT_EQ(e.ReasonCode(), 11u);
        EXPECT_EQ(e.Description(), "unexpected user authentication message: SSH_MSG_USERAUTH_FAILURE");
    }
}

TEST(ClientAuthenticator, MethodNamesAndBits)
{
    // The six single-bit values map to a name and back to the same bit.
    for (int bit : {1, 2, 4, 8, 0x10, 0x20})
        EXPECT_EQ(SSH::AuthMethodFromName(SSH::AuthMethodName(bit)), bit);
    // 3 sets two bits and has no name, and name lookup is case-sensitive, so "Password" gives 0.
    EXPECT_EQ(SSH::AuthMethodName(3), "");
    EXPECT_EQ(SSH::AuthMethodFromName("Password"), 0);
    EXPECT_EQ(SSH::AuthMethodName(8), "keyboard-interactive");
}

// ---- against real servers ------------------------------------------------------------------------

class LoginLoop : public SSH::ManagerWithLoop, public SSH::HostKeyHandler {
public:
    using ManagerWithLoop::ManagerWithLoop;
    // Accepts every host key, so tests against local servers need no known-hosts data.
    bool CheckHostKey(const CryptoPP::SecByteBlock&, const std::string&, bool) override { return true; }

protected:
    unsigned GetOwnWaitObjectCount() const override { return 0; }
    uint32_t GetWaitTimeout() override { return 1000; }
    // Runs each loop round; once authenticated it throws UserExit to leave DoLoop, which LogIn
    // treats as a normal end.
    void OnSessionRound() override
    {
        if (GetAuthenticator().IsAuthenticated())
            throw SSH::UserExit();
    }
};

// Result of one login: the disconnect reason and description, any other failure as text in other,
// whether keyboard-interactive was tried, and the authenticator's log lines.
struct Login {
    bool authenticated = false;
    uint32_t reason = 0;
    std::string description;
    std::string other;
    bool kbdiTried = false;
    std::vector<std::string> log;
};

// Connects to the loopback port, runs key exchange and password authentication in a loop until
// authenticated or an exception ends it, and reports the outcome.
Login LogIn(int port, const std::string& user, const std::string& password)
{
    Login result;
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    SSH::ClientDhKexHandler kex;
    SSH::PasswordClientAuthenticator auth(user, password);
    auth.log = [&result](const std::string& line) { result.log.push_back(line); };
    LoginLoop loop(ts, auth);
    // The loop serves as host-key handler, and the kex handler must be registered with ts before
    // DoLoop starts.
    kex.SetHostKeyHandler(&loop);
    ts.AddKexHandler(&kex);
    const int fd = testsupport::ConnectLoopback(port);
    // A failed connect is reported through other, and the loop never runs.
    if (fd < 0) {
        result.other = "cannot connect";
        return result;
    }
    // The socket is switched to non-blocking because the loop waits on it itself.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The true argument makes the Socket own fd and close it when it goes out of scope.
    CryptoPP::Socket socket(fd, true);
    CryptoPP::SocketSource source(socket);
    CryptoPP::SocketSink sink(socket);
    try {
        // Each exception type fills a different part of result; UserExit means success.
        loop.DoLoop(socket, sink, source, BuildIdentificationLine("CorvaneSftpClient", false));
    } catch (const SSH::UserExit&) {
    } catch (const SSH::CauseToDisconnect& e) {
        result.reason = e.ReasonCode();
        result.description = e.Description();
    } catch (const SSH::RemoteDisconnect&) {
        result.other = "remote disconnect: " + loop.LastDisconnectDescription();
    } catch (const std::exception& e) {
        result.other = e.what();
    }
    // The authenticator is read after the loop however it ended, so a disconnect after a
    // successful login would still show authenticated.
    result.authenticated = auth.IsAuthenticated();
    result.kbdiTried = auth.KbdiTried();
    return result;
}

using SshdLogin = testsupport::CSshdFixture;

TEST_F(SshdLogin, PasswordLogsInAndWrongPasswordFails)
{
    const auto user = Server().User();
    const Login ok = LogIn(Server().Port(), user.name, user.password);
    // On failure the output includes the server's log tail.
    EXPECT_TRUE(ok.authenticated) << ok.description << ok.other << "\n" << Server().LogTail();
    // The server accepts the password method, so keyboard-interactive is never tried.
    EXPECT_FALSE(ok.kbdiTried);

    const Login bad = LogIn(Server().Port(), user.name, user.password + "x");
    EXPECT_FALSE(bad.authenticated);
    // A wrong password with no keyboard-interactive on offer ends with reason 15.
    EXPECT_EQ(bad.reason, 15u) << bad.other;
    EXPECT_EQ(bad.description, "Authentication failed");
}

class SshdKbdiLogin : public testsupport::CSshdFixture {
protected:
    // Starts one server for the suite with password authentication off and keyboard-interactive
    // on.
    static void SetUpTestSuite()
    {
        testsupport::SSshdOptions options;
        options.passwordAuthentication = false;
        options.keyboardInteractive = true;
        StartServer(options);
    }
};

TEST_F(SshdKbdiLogin, KeyboardInteractiveLogsInWhenPasswordIsOff)
{
    const auto user = Server().User();
    const Login ok = LogIn(Server().Port(), user.name, user.password);
    EXPECT_TRUE(ok.authenticated) << ok.description << ok.other << "\n" << Server().LogTail();
    EXPECT_TRUE(ok.kbdiTried);
    // The server's prompt is logged, never the answer.
    const std::vector<std::string> expected = {"Authenticating using 'password' method",
                                               "Authentication failed, methods remaining: publickey,keyboard-interactive",
                                               "Authenticating using 'keyboard-interactive' method",
                                               "keyboard-interactive server prompts: 'Password: ', sending user's password"};
    // The password attempt comes first, its failure lists the remaining methods, and the
    // keyboard-interactive line names the prompt but not the answer.
    EXPECT_EQ(ok.log, expected);

    const Login bad = LogIn(Server().Port(), user.name, "wrong");
    EXPECT_FALSE(bad.authenticated);
    EXPECT_EQ(bad.reason, 15u) << bad.other;
    EXPECT_EQ(bad.description, "Authentication failed");
}

using ProftpdLogin = testsupport::CProftpdFixture;

TEST_F(ProftpdLogin, VirtualUsersLogInWithPasswordAndWrongPasswordFails)
{
    // Both virtual users must log in over the SFTP port with their own passwords.
    for (const auto& user : {Server().Alice(), Server().Bob()}) {
        SCOPED_TRACE(user.name);
        const Login ok = LogIn(Server().SftpPort(), user.name, user.password);
        EXPECT_TRUE(ok.authenticated) << ok.description << ok.other << "\n" << Server().LogTail();
    }
    const Login bad = LogIn(Server().SftpPort(), "alice", "not the password");
    EXPECT_FALSE(bad.authenticated);
    EXPECT_EQ(bad.reason, 15u) << bad.other;
    EXPECT_EQ(bad.description, "Authentication failed");
}

} // namespace
