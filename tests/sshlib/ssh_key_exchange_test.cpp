// Key exchange against real servers (OpenSSH sshd with the legacy algorithm lines, ProFTPD mod_sftp):
// the loop completes the exchange with every method and host-key type we offer, is accepted for
// "ssh-userauth", re-keys with the data path intact, and refuses a host key the handler refuses.
#include "sshlib/ssh_dh_kex.h"
#include "sshlib/ssh_known_hosts.h"
#include "sshlib/ssh_manager_loop.h"
#include "sshlib/ssh_wire_codec.h"

#include "support/peers.h"
#include "support/under_ci.h"

#include <cryptopp/base64.h>
#include <cryptopp/osrng.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// Authenticator that only notes it was started and rejects every user-auth packet. These tests
// stop once authentication begins.
class NoAuthentication : public SSH::Authenticator {
public:
    void StartAuthentication() override { started = true; }
    bool ProcessUserAuthPacket(CryptoPP::BufferedTransformation&) override { return false; }
    bool started = false;
};

// A loop that records what the exchange showed and leaves once `done` says so.
class RecordingLoop : public SSH::ManagerWithLoop, public SSH::HostKeyHandler {
public:
    using ManagerWithLoop::ManagerWithLoop;

    // Records each offered key with its algorithm and re-exchange flag. The delegate decides if
    // one is set; otherwise accept decides.
    bool CheckHostKey(const CryptoPP::SecByteBlock& blob, const std::string& algorithm, bool reExchange) override
    {
        keys.push_back({algorithm, std::string(reinterpret_cast<const char*>(blob.data()), blob.size())});
        reExchanges.push_back(reExchange);
        return delegate != nullptr ? delegate->CheckHostKey(blob, algorithm, reExchange) : accept;
    }

    // The default returns true, so the loop leaves on its first session round.
    std::function<bool(SSH::TransportState&)> done = [](SSH::TransportState&) { return true; };
    bool accept = true;
    SSH::HostKeyHandler* delegate = nullptr;
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<bool> reExchanges;
    std::vector<std::string> hashes;

protected:
    unsigned GetOwnWaitObjectCount() const override { return 0; }
    uint32_t GetWaitTimeout() override { return 1000; }
    void OnSessionRound() override
    {
        // Throwing UserExit is the only planned way out of DoLoop, and Connect counts it as
        // success.
        if (done(Transport()))
            throw SSH::UserExit();
    }
    void OnKexCompleted(int, int) override
    {
        // Copies the exchange hash after each completed exchange, so tests can compare hashes
        // across re-exchanges.
        hashes.emplace_back(reinterpret_cast<const char*>(Transport().H.data()), Transport().H.size());
    }
};

struct Outcome {
    bool userExit = false;            // left through our own decision: the exchange and service went fine
    uint32_t reason = 0;              // otherwise the disconnect we raised
    std::string description;
    std::string otherError;
    SSH::NegotiatedAlgorithms algorithms;
    int kexCount = 0;
    bool authenticationStarted = false;
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<bool> reExchanges;
    std::vector<std::string> hashes;
    std::string sessionId;
};

// Runs one client connection to the loopback port until done or until an error, then collects
// transport and loop state into an Outcome. configure runs before connecting to adjust state or
// the loop.
Outcome Connect(int port, const std::function<void(SSH::TransportState&, RecordingLoop&)>& configure = {})
{
    Outcome outcome;
    CryptoPP::AutoSeededRandomPool rng;
    SSH::TransportState ts(rng);
    SSH::ClientDhKexHandler kex;
    NoAuthentication auth;
    RecordingLoop loop(ts, auth);
    kex.SetHostKeyHandler(&loop);
    ts.AddKexHandler(&kex);
    if (configure)
        configure(ts, loop);

    const int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) {
        outcome.otherError = "cannot connect";
        return outcome;
    }
    // Non-blocking, so the loop waits on the socket with its own timeout instead of blocking in
    // reads.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // true makes the Socket own fd, so it is closed when Connect returns.
    CryptoPP::Socket socket(fd, true);
    CryptoPP::SocketSource source(socket);
    CryptoPP::SocketSink sink(socket);
    try {
        // DoLoop returns only by throwing. Each catch records one kind of ending in the outcome.
        loop.DoLoop(socket, sink, source, BuildIdentificationLine("CorvaneSftpClient", false));
    } catch (const SSH::UserExit&) {
        outcome.userExit = true;
    } catch (const SSH::CauseToDisconnect& e) {
        outcome.reason = e.ReasonCode();
        outcome.description = e.Description();
    } catch (const SSH::RemoteDisconnect&) {
        outcome.otherError = "remote disconnect: " + loop.LastDisconnectDescription();
    } catch (const std::exception& e) {
        outcome.otherError = e.what();
    }
    // Negotiate needs the peer's KEXINIT. If it throws, algorithms stays default-constructed and
    // the caller's comparisons fail.
    if (ts.peerKexInitReceived || ts.kexCount > 0) {
        try {
            outcome.algorithms = ts.Negotiate();
        } catch (...) {
        }
    }
    outcome.kexCount = ts.kexCount;
    outcome.authenticationStarted = auth.started;
    outcome.keys = loop.keys;
    outcome.reExchanges = loop.reExchanges;
    outcome.hashes = loop.hashes;
    outcome.sessionId.assign(reinterpret_cast<const char*>(ts.sessionId.data()), ts.sessionId.size());
    return outcome;
}

std::string Base64Decode(const std::string& text)
{
    std::string out;
    // The decoder and sink are owned by the source chain, and pumping everything at once fills out
    // before return.
    CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return out;
}

// The server's public key of the algorithm, as the blob the exchange must show.
std::string ServerKey(const std::vector<testsupport::SHostKey>& keys, const std::string& algorithm)
{
    // Returns an empty string when no key matches, so the comparison with a received key fails.
    for (const auto& k : keys) {
        if (k.algorithm == algorithm)
            return Base64Decode(k.publicKeyBase64);
    }
    return "";
}

class SshdKeyExchange : public ::testing::Test {
protected:
    // Starts a fresh sshd with the given extra arguments; skips when the machine cannot run one.
    bool StartSshd(std::vector<std::string> arguments = {}, std::vector<std::string> lines = {})
    {
        // Replacing the pointer destroys any previous server before the new one starts.
        m_server = std::make_unique<testsupport::CSshdServer>();
        testsupport::SSshdOptions options;
        options.extraArguments = std::move(arguments);
        options.extraLines = std::move(lines);
        if (m_server->Start(options))
            return true;
        if (m_server->EnvironmentMissing())
            [&] { SKIP_OR_FAIL_UNDER_CI() << m_server->Error(); }();
        else
            ADD_FAILURE() << m_server->Error();
        return false;
    }
    std::unique_ptr<testsupport::CSshdServer> m_server;
};

TEST_F(SshdKeyExchange, LegacyServerAcceptsUsForUserAuthentication)
{
    if (!StartSshd())
        return;
    const Outcome o = Connect(m_server->Port());
    ASSERT_TRUE(o.userExit) << o.description << o.otherError << "\n" << m_server->LogTail();
    EXPECT_TRUE(o.authenticationStarted);
    EXPECT_EQ(o.kexCount, 1);
    EXPECT_EQ(o.algorithms.kex, "diffie-hellman-group14-sha1");
    EXPECT_EQ(o.algorithms.hostKey, "ssh-rsa");
    EXPECT_EQ(o.algorithms.cipherC2S, "aes256-cbc");
    EXPECT_EQ(o.algorithms.macS2C, "hmac-sha1");
    EXPECT_EQ(o.algorithms.compressionC2S, "none"); // sshd only has the delayed zlib@openssh.com
    ASSERT_EQ(o.keys.size(), 1u);
    EXPECT_EQ(o.keys[0].second, ServerKey(m_server->HostKeys(), "ssh-rsa"));
    EXPECT_EQ(o.reExchanges, std::vector<bool>{false});
    ASSERT_EQ(o.hashes.size(), 1u);
    // The session identifier is the hash of the first exchange.
    EXPECT_EQ(o.sessionId, o.hashes[0]);
}

TEST_F(SshdKeyExchange, EachMethodHostKeyCipherAndMacAloneCompletes)
{
    struct Case {
        std::string option;
        std::string value;
        std::function<std::string(const SSH::NegotiatedAlgorithms&)> negotiated;
    };
    const auto kex = [](const SSH::NegotiatedAlgorithms& n) { return n.kex; };
    const auto hostKey = [](const SSH::NegotiatedAlgorithms& n) { return n.hostKey; };
    const auto cipher = [](const SSH::NegotiatedAlgorithms& n) { return n.cipherS2C; };
    const auto mac = [](const SSH::NegotiatedAlgorithms& n) { return n.macC2S; };
    // Each case limits sshd to one algorithm through an -o option, so the negotiated value must
    // equal that one.
    const std::vector<Case> cases = {
        {"KexAlgorithms", "diffie-hellman-group14-sha1", kex},
        {"KexAlgorithms", "diffie-hellman-group-exchange-sha1", kex},
        {"KexAlgorithms", "diffie-hellman-group1-sha1", kex},
        {"HostKeyAlgorithms", "ssh-rsa", hostKey},
        {"HostKeyAlgorithms", "ssh-dss", hostKey},
        {"Ciphers", "aes128-cbc", cipher},
        {"Ciphers", "aes256-cbc", cipher},
        {"Ciphers", "3des-cbc", cipher},
        {"MACs", "hmac-sha1", mac},
        {"MACs", "hmac-sha1-96", mac},
        {"MACs", "hmac-md5", mac},
        {"MACs", "hmac-md5-96", mac},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + "=" + c.value);
        // A failed start returns from the test and skips the remaining cases.
        if (!StartSshd({"-o", c.option + "=" + c.value}))
            return;
        const Outcome o = Connect(m_server->Port());
        EXPECT_TRUE(o.userExit) << o.reason << " " << o.description << o.otherError << "\n" << m_server->LogTail();
        EXPECT_TRUE(o.authenticationStarted);
        EXPECT_EQ(c.negotiated(o.algorithms), c.value);
        if (c.option == "HostKeyAlgorithms") {
            ASSERT_EQ(o.keys.size(), 1u);
            EXPECT_EQ(o.keys[0].second, ServerKey(m_server->HostKeys(), c.value));
        }
        // Stopped before the next case starts a new server.
        m_server->Stop();
    }
}

TEST_F(SshdKeyExchange, RefusedHostKeyEndsWithReasonNine)
{
    if (!StartSshd())
        return;
    // The refusal comes back as our own disconnect, before authentication begins.
    const Outcome o = Connect(m_server->Port(), [](SSH::TransportState&, RecordingLoop& loop) { loop.accept = false; });
    EXPECT_FALSE(o.userExit);
    EXPECT_EQ(o.reason, 9u);
    EXPECT_EQ(o.description, "host key verification failed");
    EXPECT_FALSE(o.authenticationStarted);
}

TEST_F(SshdKeyExchange, KnownHostsTrustUnknownAcceptedAndChangedKeys)
{
    if (!StartSshd())
        return;
    char name[] = "/tmp/corvane-kx-known-XXXXXX";
    // mkdtemp fills in the XXXXXX of name in place and creates the directory.
    const std::string dir = mkdtemp(name);
    SSH::KnownHostsStore store(dir + "/known_hosts");
    const int port = m_server->Port();
    auto with = [&](SSH::KnownHostsKeyHandler& handler) {
        return Connect(port, [&](SSH::TransportState&, RecordingLoop& loop) { loop.delegate = &handler; });
    };

    // No prompt and no stored key, so the key is refused with reason 9. It is not marked changed,
    // because nothing was stored to differ.
    SSH::KnownHostsKeyHandler unanswered(store, "127.0.0.1", port);
    Outcome o = with(unanswered);
    EXPECT_EQ(o.reason, 9u);
    EXPECT_EQ(o.description, "host key verification failed");
    EXPECT_FALSE(unanswered.KeyChanged());

    std::string fingerprint;
    // The prompt receives the fingerprint and answers AcceptAlways, which lets the next handler
    // find the key in the store.
    SSH::KnownHostsKeyHandler answered(store, "127.0.0.1", port,
                                       [&](const std::string&, int, const std::string&, const std::string& f) {
                                           fingerprint = f;
                                           return SSH::HostKeyTrust::AcceptAlways;
                                       });
    o = with(answered);
    EXPECT_TRUE(o.userExit) << o.description << o.otherError;
    for (const auto& k : m_server->HostKeys()) {
        if (k.algorithm == "ssh-rsa") {
            EXPECT_EQ(fingerprint, k.sha256Fingerprint);
        }
    }

    // No prompt this time, so the connection succeeds only through the entry stored by the
    // previous run.
    SSH::KnownHostsKeyHandler known(store, "127.0.0.1", port);
    o = with(known);
    EXPECT_TRUE(o.userExit) << o.description << o.otherError;

    // The server's key changes (another key stored for it): refused, marked as changed.
    const std::string other = "not the server's key";
    // Stores a second ssh-rsa blob for the same host and port, so the server's real key no longer
    // matches the entry the handler finds.
    ASSERT_TRUE(store.Add("127.0.0.1", port, "ssh-rsa",
                          CryptoPP::SecByteBlock(reinterpret_cast<const CryptoPP::byte*>(other.data()), other.size())));
    SSH::KnownHostsKeyHandler changed(store, "127.0.0.1", port);
    o = with(changed);
    EXPECT_EQ(o.reason, 9u);
    EXPECT_TRUE(changed.KeyChanged());
    std::filesystem::remove_all(dir);
}

TEST_F(SshdKeyExchange, ServerWithoutCommonKexEndsWithReasonThree)
{
    // The server offers only a method the client does not offer, so negotiation fails with reason
    // 3.
    if (!StartSshd({"-o", "KexAlgorithms=curve25519-sha256"}))
        return;
    const Outcome o = Connect(m_server->Port());
    EXPECT_EQ(o.reason, 3u);
    EXPECT_EQ(o.description, "failed to negotiate key exchange algorithm");
}

class ProftpdKeyExchange : public ::testing::Test {
protected:
    bool StartProftpd(const std::function<void(testsupport::SProftpdOptions&)>& configure = {})
    {
        m_server = std::make_unique<testsupport::CProftpdServer>();
        testsupport::SProftpdOptions options;
        if (configure)
            configure(options);
        if (m_server->Start(options))
            return true;
        if (m_server->EnvironmentMissing())
            [&] { SKIP_OR_FAIL_UNDER_CI() << m_server->Error(); }();
        else
            ADD_FAILURE() << m_server->Error();
        return false;
    }
    std::unique_ptr<testsupport::CProftpdServer> m_server;
};

TEST_F(ProftpdKeyExchange, DefaultAlgorithmsWithZlibInBothDirections)
{
    if (!StartProftpd())
        return;
    // Connects to ProFTPD's SFTP port.
    const Outcome o = Connect(m_server->SftpPort());
    ASSERT_TRUE(o.userExit) << o.reason << " " << o.description << o.otherError << "\n" << m_server->LogTail();
    EXPECT_TRUE(o.authenticationStarted);
    EXPECT_EQ(o.algorithms.compressionC2S, "zlib");
    EXPECT_EQ(o.algorithms.compressionS2C, "zlib");
}

TEST_F(ProftpdKeyExchange, BlowfishAndCastWorkWithTheOnlyPeerThatHasThem)
{
    for (const char* cipher : {"blowfish-cbc", "cast128-cbc"}) {
        SCOPED_TRACE(cipher);
        if (!StartProftpd([&](testsupport::SProftpdOptions& o) { o.sftpCiphers = cipher; }))
            return;
        const Outcome o = Connect(m_server->SftpPort());
        EXPECT_TRUE(o.userExit) << o.reason << " " << o.description << o.otherError << "\n" << m_server->LogTail();
        EXPECT_EQ(o.algorithms.cipherC2S, cipher);
        m_server->Stop();
    }
}

// sshd answers a KEXINIT before user authentication with UNIMPLEMENTED, so re-exchanges without a
// login are shown against mod_sftp, which takes them at any time.
TEST_F(ProftpdKeyExchange, ReExchangesKeepTheSessionIdentifierAndPresentTheSameKey)
{
    if (!StartProftpd())
        return;
    const Outcome o = Connect(m_server->SftpPort(), [](SSH::TransportState&, RecordingLoop& loop) {
        // A one-second re-key interval makes the loop start re-exchanges. done waits for three
        // exchanges and a settled transport.
        loop.rekeySeconds = 1;
        loop.done = [](SSH::TransportState& ts) { return ts.kexCount >= 3 && ts.IsTransportSettled(); };
    });
    ASSERT_TRUE(o.userExit) << o.reason << " " << o.description << o.otherError << "\n" << m_server->LogTail();
    EXPECT_EQ(o.kexCount, 3);
    ASSERT_EQ(o.hashes.size(), 3u);
    // Each exchange yields a new hash, while the session identifier stays the first one.
    EXPECT_NE(o.hashes[0], o.hashes[1]);
    EXPECT_NE(o.hashes[1], o.hashes[2]);
    EXPECT_EQ(o.sessionId, o.hashes[0]);
    // Only the first host key check is flagged as not a re-exchange.
    EXPECT_EQ(o.reExchanges, (std::vector<bool>{false, true, true}));
    ASSERT_EQ(o.keys.size(), 3u);
    EXPECT_EQ(o.keys[0], o.keys[2]);
}

} // namespace
