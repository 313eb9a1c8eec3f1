// Transfers against a small scripted FTP peer: the bzip2 engine (no packaged server offers it),
// broken compressed streams, a stalled data connection, and data connections from the wrong host.
#include <gtest/gtest.h>

#include <algorithm>

#include "transfer/ftp_client.h"
#include "ftp_test_support.h"

namespace {

using ftptest::CLogCollector;
using ftptest::CScriptedPeer;

// A peer that keeps uploaded files in memory (and in STORE_DIR) and serves them back, compressed as
// MODE Z and the chosen engine say. Special names: "corrupt" sends a zlib header and garbage, "cut"
// half a zlib stream, "stall" a few bytes and then nothing. In active mode it first connects from
// 127.0.0.2 with the wrong data, then from 127.0.0.1.
std::string PeerScript(const std::string& storeDir)
{
    // The script reads commands with line() and answers with send(). MODE resets the engine to
    // zlib and OPTS switches it to bzip2, so the engine follows the order of those two commands.
    // STOR also writes the first three raw bytes to NAME.wire, which lets a test see the encoding.
    // REST applies to the next RETR only. An XCRC whose argument starts with a quote gets 501; the
    // two-argument form checksums the first END bytes, or the whole file when END is absent.
    return R"PY(import bz2, zlib
store = {'plain': b'hello world ' * 1000}
mode = 'S'
engine = 'zlib'
listener = None
target = None
rest = 0
send('220 scripted\r\n')
def open_data():
    if listener is not None:
        d, _ = listener.accept()
        return d
    wrong = socket.socket()
    wrong.bind(('127.0.0.2', 0))
    try:
        wrong.connect(target)
        wrong.sendall(b'WRONG HOST DATA')
    except Exception:
        pass
    wrong.close()
    d = socket.socket()
    d.connect(target)
    return d
def pack(data):
    if mode != 'Z':
        return data
    return bz2.compress(data) if engine == 'bzip2' else zlib.compress(data)
while True:
    l = line()
    if not l:
        break
    cmd = l.strip()
    word = cmd.split(' ')[0].upper()
    arg = cmd[len(word) + 1:].lstrip('/')
    if word == 'USER': send('331 password\r\n')
    elif word == 'PASS': send('230 in\r\n')
    elif word == 'FEAT': send('211-Features:\r\n MODE Z\r\n211 End\r\n')
    elif word == 'TYPE': send('200 type\r\n')
    elif word == 'MODE':
        mode = arg.upper(); engine = 'zlib'; send('200 mode\r\n')
    elif word == 'OPTS':
        engine = 'bzip2'; send('200 OPTS MODE Z OK\r\n')
    elif word == 'PASV':
        listener = socket.socket(); listener.bind(('127.0.0.1', 0)); listener.listen(1)
        p = listener.getsockname()[1]
        send('227 Entering Passive Mode (10,0,0,5,%d,%d).\r\n' % (p // 256, p % 256))
    elif word == 'PORT':
        n = arg.split(','); target = ('.'.join(n[:4]), int(n[4]) * 256 + int(n[5])); listener = None
        send('200 port\r\n')
    elif word == 'STOR':
        d = open_data(); send('150 go\r\n')
        raw = b''
        while True:
            b = d.recv(65536)
            if not b: break
            raw += b
        d.close()
        data = raw
        if mode == 'Z':
            data = bz2.decompress(raw) if engine == 'bzip2' else zlib.decompress(raw)
        store[arg] = data
        open(')PY" + storeDir + R"PY(/' + arg, 'wb').write(data)
        open(')PY" + storeDir + R"PY(/' + arg + '.wire', 'wb').write(raw[:3])
        send('226 stored\r\n')
    elif word == 'RETR':
        d = open_data(); send('150 go\r\n')
        if arg == 'corrupt':
            d.sendall(b'\x78\x9c' + b'\xff' * 5000)
        elif arg == 'cut':
            z = zlib.compress(b'x' * 100000 + os.urandom(50000)); d.sendall(z[:len(z) // 2])
        elif arg == 'stall':
            d.sendall(b'\x78\x9c'); time.sleep(30)
        else:
            d.sendall(pack(store.get(arg, b'')[rest:]))
        rest = 0
        d.close()
        send('226 sent\r\n')
    elif word == 'XCRC':
        if arg.startswith('"'):
            send('501 Invalid number of parameters\r\n')
        else:
            name, _, end = arg.partition(' ')
            data = store.get(name, b'')
            send('250-Computing CRC32 digest\r\n250 %08X\r\n' % (zlib.crc32(data[:int(end)] if end else data) & 0xffffffff))
    elif word == 'REST':
        rest = int(arg); send('350 Restarting at %d\r\n' % rest)
    elif word == 'QUIT':
        send('221 bye\r\n'); break
    else:
        send('500 unknown\r\n')
)PY";
}

// Each case gets its own scripted peer, store directory and local directory, and a client that is
// already logged in.
class FtpTransfersWithScriptedPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The store directory is spliced into the script, so the peer writes uploads where m_Store
        // can read them back.
        m_Peer = std::make_unique<CScriptedPeer>(PeerScript(m_Store.Path().string()));
        // A zero port means the peer did not come up, and the case stops before the client tries
        // to connect.
        ASSERT_NE(m_Peer->Port(), 0);
        m_Client = std::make_shared<Ftp::CFtpClient>();
        m_Log = std::make_shared<CLogCollector>();
        m_Client->GetLogger()->SetWriter(m_Log);
        // This bounds every wait for a reply; the stall case lowers it later to shorten its own
        // wait.
        m_Client->SetReplyTimeout(2000);
        // The default is passive, so the peer's PASV branch opens the data connection; the
        // active-mode case switches modes.
        m_Client->SetDataConnectionMode(Ftp::CFtpClient::DataPassive);
        // The peer accepts any user and password.
        Ftp::ErrorCode connected = m_Client->Connect(plib::CInetAddress(L"127.0.0.1", m_Peer->Port()), L"u", L"p");
        ASSERT_EQ(connected.code, 0) << connected.GetText().ToUtf8();
    }
    plib::TString Local(const std::string& name) { return plib::TString::FromUtf8((m_Local.Path() / name).string()); }

    testsupport::CTempDir m_Store{"corvane-peer-store"};
    testsupport::CTempDir m_Local{"corvane-peer-local"};
    std::unique_ptr<CScriptedPeer> m_Peer;
    std::shared_ptr<Ftp::CFtpClient> m_Client;
    std::shared_ptr<CLogCollector> m_Log;
};

TEST_F(FtpTransfersWithScriptedPeer, Bzip2EngineCarriesBothDirections)
{
    // The peer turns to bzip2 only when OPTS arrives after MODE, so the wire check below depends
    // on the client sending both.
    Ftp::ErrorCode mode = m_Client->SetCompressionMode(Ftp::CFtpClient::CompressionBzip2);
    ASSERT_EQ(mode.code, 0) << mode.GetText().ToUtf8();
    EXPECT_EQ(m_Client->GetCompressionMode(), Ftp::CFtpClient::CompressionBzip2);
    std::string content;
    for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i * 7919 % 10007) + "\n";
    m_Local.WriteFile("up.txt", content);
    ASSERT_EQ(m_Client->Upload(Local("up.txt"), L"/up.txt", 0).code, 4);
    EXPECT_TRUE(m_Store.ReadFile("up.txt") == content);
    // The .wire file holds the first three raw bytes of the upload, and they are compared with the
    // bzip2 stream header.
    EXPECT_EQ(m_Store.ReadFile("up.txt.wire"), "BZh");  // really bzip2 on the wire
    // The peer compresses the download with the same engine, so this reads bzip2 back.
    ASSERT_EQ(m_Client->Download(Local("down.txt"), L"/up.txt").code, 4);
    EXPECT_TRUE(m_Local.ReadFile("down.txt") == content);
}

TEST_F(FtpTransfersWithScriptedPeer, BrokenCompressedStreamsAndStallsFailInsteadOfCompleting)
{
    ASSERT_EQ(m_Client->SetCompressionMode(Ftp::CFtpClient::CompressionZlib).code, 0);
    // Both names arrive through MODE Z as data that never inflates to a complete stream; each must
    // fail with -1 and the same message rather than report success.
    for (const char* name : {"corrupt", "cut"}) {
        SCOPED_TRACE(name);
        Ftp::ErrorCode result = m_Client->Download(Local(name), plib::TString::FromUtf8(std::string("/") + name));
        EXPECT_EQ(result.code, -1) << result.GetText().ToUtf8();
        EXPECT_NE(result.text.ToUtf8().find("corrupt or incomplete"), std::string::npos);
    }
    // The control connection stayed in step: a sound transfer still works.
    ASSERT_EQ(m_Client->Download(Local("plain"), L"/plain").code, 4);
    // This is the peer's built-in 'plain' entry: 'hello world ' repeated 1000 times, 12000 bytes.
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "hello world ";
    EXPECT_EQ(m_Local.ReadFile("plain"), expected);

    // With six time-outs of 200, the stall is detected long before the peer's 30-second sleep
    // ends.
    m_Client->SetReplyTimeout(200);  // the stall limit is six reply time-outs
    Ftp::ErrorCode stalled = m_Client->Download(Local("stall"), L"/stall");
    // These cases see code 7 for a stalled transfer, distinct from the -1 for a broken stream.
    EXPECT_EQ(stalled.code, 7) << stalled.GetText().ToUtf8();
    EXPECT_NE(stalled.text.ToUtf8().find("stalled"), std::string::npos);
}

TEST_F(FtpTransfersWithScriptedPeer, ActiveModeTakesDataOnlyFromTheControlPeerAndPassiveIgnoresTheReplyAddress)
{
    // Passive: the reply names 10.0.0.5, the connection goes to the control peer anyway.
    ASSERT_EQ(m_Client->Download(Local("passive"), L"/plain").code, 4);
    m_Client->SetDataConnectionMode(Ftp::CFtpClient::DataActive);
    Ftp::ErrorCode result = m_Client->Download(Local("active"), L"/plain");
    ASSERT_EQ(result.code, 4) << result.GetText().ToUtf8();
    // Equal files show that none of the wrong host's bytes were written.
    EXPECT_EQ(m_Local.ReadFile("active"), m_Local.ReadFile("passive"));
    EXPECT_TRUE(m_Log->Contains("Refused a data connection from 127.0.0.2"));
}

TEST_F(FtpTransfersWithScriptedPeer, ResumeCheckFallsBackToTheTwoArgumentXcrcAndReadsTheLastReplyLine)
{
    std::string whole;
    for (int i = 0; i < 1000; ++i) whole += "hello world ";
    // The local file is a 5000-byte part of the 12000-byte file. Traced: the quoted XCRC gets 501,
    // and the client retries as XCRC /plain 5000. The peer's CRC of the first 5000 bytes matches,
    // so REST 5000 makes RETR send the remaining 7000 bytes, after which the peer resets its
    // offset to 0.
    m_Local.WriteFile("plain", whole.substr(0, 5000));
    Ftp::ErrorCode result = m_Client->Download(Local("plain"), L"/plain");
    ASSERT_EQ(result.code, 4) << result.GetText().ToUtf8();
    EXPECT_EQ(m_Local.ReadFile("plain"), whole);
    EXPECT_TRUE(m_Log->Contains("Client> XCRC \"/plain\" 0 5000"));
    EXPECT_TRUE(m_Log->Contains("Client> XCRC /plain 5000"));
    EXPECT_TRUE(m_Log->Contains("matches local file, resuming transfer"));
    EXPECT_TRUE(m_Log->Contains("Client> REST 5000"));
    // Without the server's size the resumed file is proven by the checksum of the whole file.
    const std::vector<std::string> lines = m_Log->Lines();
    // The peer has no SIZE reply (it answers 500), so the whole-file check is the bare XCRC,
    // matched here as an exact log line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Client> XCRC /plain"), lines.end());
    EXPECT_TRUE(m_Log->Contains("matches the resumed local file"));
}

}  // namespace
