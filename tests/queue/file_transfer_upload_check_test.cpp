// corvane-test: serial
// An upload job is complete only when the server holds what was sent, measured by the server's SIZE
// and (after MODE Z, and for a move) its XCRC of the whole file; a move's source goes only on that
// proof. A scripted FTP peer answers 226 and keeps fewer bytes, or other bytes of the same length,
// and offers SIZE and XCRC or not; under MODE Z some names are stored short or aborted with 451, as
// ProFTPD 1.3.8's mod_deflate does, and the client sends them once more in stream mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <zlib.h>

#include "../transfer/ftp_test_support.h"
#include "job_test_support.h"
#include "queue/file_transfer.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfer/clients/client_factory.h"
#include "transfer/ftp_client.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CWindowRecorder;

// The peer offers `features` (besides MODE Z, unless they hold "nomodez") and keeps each upload in
// `storeDir`, with every command it was sent appended to "commands" there. What it keeps of an upload
// goes by the name: "short..." 1000 bytes fewer, "other..." the middle byte changed, "zshort..." 1000
// bytes fewer under MODE Z only, "zabort..." the first 131072 bytes and a 451 under MODE Z only,
// "zother..." the middle byte changed under MODE Z only; any other name the bytes sent. In TYPE A it keeps text as a Unix server does, each CR LF as LF, but
// "crlf..." as sent, and "neither..." (under MODE Z only: "zneither...") with every CR dropped; like
// ProFTPD it refuses SIZE in TYPE A.
// `crcReply` is its answer to "XCRC", a Python format for the CRC-32 (ProFTPD's by default), whose
// lines after the first come `crcDelay` seconds after the command arrived (with `crcDelay` below 0:
// once the client has given up on them and closed the session).
std::string PeerScript(const std::string& storeDir, const std::string& features,
                       const std::string& crcReply = R"(250-Computing CRC32 digest\r\n250 %08X\r\n)",
                       double crcDelay = 0)
{
    return R"PY(import select, zlib
store = ')PY" + storeDir + R"PY('
features = ')PY" + features + R"PY('.split()
modez = 'nomodez' not in features
features = [f for f in features if f != 'nomodez']
ascii = False
crc_reply = ')PY" + crcReply + R"PY('
crc_delay = )PY" + std::to_string(crcDelay) + R"PY(
mode = 'S'
listener = None
send('220 scripted\r\n')
def kept(name):
    try:
        return open(store + '/' + name, 'rb').read()
    except Exception:
        return None
while True:
    l = line()
    if not l:
        break
    arrived = time.time()
    cmd = l.rstrip('\r\n')
    open(store + '/commands', 'a').write(cmd + '\n')
    word = cmd.split(' ')[0].upper()
    arg = cmd[len(word) + 1:]
    name = arg.split('"')[1] if arg.startswith('"') else arg.split(' ')[0] if word == 'XCRC' else arg
    name = name.lstrip('/')
    if word == 'USER': send('331 password\r\n')
    elif word == 'PASS': send('230 in\r\n')
    elif word == 'FEAT': send('211-Features:\r\n' + (' MODE Z\r\n' if modez else '') + ''.join(' %s\r\n' % f for f in features) + '211 End\r\n')
    elif word == 'TYPE':
        ascii = arg.upper() == 'A'; send('200 type\r\n')
    elif word == 'CWD': send('250 here\r\n')
    elif word == 'PWD': send('257 "/"\r\n')
    elif word == 'STAT': send('212-Status of /:\r\n drwxr-xr-x 2 u u 4096 Dec 14 04:49 .\r\n212 End of status\r\n')
    elif word == 'MODE' and (modez or arg.upper() == 'S'):
        mode = arg.upper(); send('200 mode\r\n')
    elif word == 'OPTS': send('501 unsupported MODE Z option: ENGINE\r\n')
    elif word == 'PASV':
        listener = socket.socket(); listener.bind(('127.0.0.1', 0)); listener.listen(1)
        p = listener.getsockname()[1]
        send('227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n' % (p // 256, p % 256))
    elif word in ('STOR', 'APPE'):
        d, _ = listener.accept(); send('150 go\r\n')
        parts = []
        while True:
            b = d.recv(65536)
            if not b: break
            parts.append(b)
        d.close()
        raw = b''.join(parts)
        data = zlib.decompress(raw) if mode == 'Z' else raw
        if ascii and not name.startswith('crlf'):
            neither = name.startswith('neither') or (name.startswith('zneither') and mode == 'Z')
            data = data.replace(b'\r', b'') if neither else data.replace(b'\r\n', b'\n')
        if name.startswith('zabort') and mode == 'Z':
            open(store + '/' + name, 'wb').write(data[:131072])
            send('451 Transfer aborted. Input/output error\r\n')
            continue
        if name.startswith('short') or (name.startswith('zshort') and mode == 'Z'):
            data = data[:-1000]
        elif name.startswith('other') or (name.startswith('zother') and mode == 'Z'):
            m = len(data) // 2
            data = data[:m] + bytes([data[m] ^ 1]) + data[m + 1:]
        send('226 stored\r\n')
        open(store + '/' + name, 'wb').write(data)
    elif word == 'SIZE' and 'SIZE' in features and ascii:
        send('550 SIZE not allowed in ASCII mode\r\n')
    elif word == 'SIZE' and 'SIZE' in features:
        k = kept(name)
        send('213 %d\r\n' % len(k) if k is not None else '550 no such file\r\n')
    elif word == 'XCRC' and 'XCRC' in features:
        k = kept(name)
        rest = arg.split('"')[2].split() if arg.startswith('"') else arg.split()[1:]
        if k is None:
            send('550 no such file\r\n')
        else:
            part = k[int(rest[0]):int(rest[1])] if len(rest) == 2 else k
            crc = zlib.crc32(part) & 0xffffffff
            text = crc_reply % crc if '%' in crc_reply else crc_reply
            cut = text.find('\r\n') + 2 if crc_delay else len(text)
            send(text[:cut])
            if cut < len(text):
                if crc_delay > 0:
                    time.sleep(max(0, arrived + crc_delay - time.time()))
                else:
                    deadline = time.time() + 300
                    while time.time() < deadline:
                        if select.select([c], [], [], 0.05)[0] and not c.recv(65536): break
                send(text[cut:])
    elif word == 'QUIT':
        send('221 bye\r\n'); break
    else:
        send('500 unknown\r\n')
)PY";
}

// The commands the peer was sent, in order.
std::vector<std::string> Commands(const testsupport::CTempDir& store)
{
    return ftptest::LoggedCommands((store.Path() / "commands").string());
}

using ftptest::CountStarting;

// One upload job of `content` to a scripted peer, as the queue runs it, up to its end: the job, its
// window's messages, the peer's store and the local source stay for the checks.
struct CUploadJobRun {
    testsupport::CTempDir store{"corvane-upload-check-store"};
    testsupport::CTempDir local{"corvane-upload-check-local"};
    std::unique_ptr<ftptest::CScriptedPeer> peer;
    std::shared_ptr<CWindowRecorder> window = std::make_shared<CWindowRecorder>();
    std::shared_ptr<CFileTransfer> job;
    std::filesystem::path source;

    // `script` makes the peer's script for the store's folder; `timeout`, the server record's reply
    // time-out in seconds (the record's own when 0).
    ::testing::AssertionResult Run(const std::function<std::string(const std::string&)>& script, const std::string& name,
                                   const std::string& content, bool move, int timeout = 0)
    {
        peer = std::make_unique<ftptest::CScriptedPeer>(script(store.Path().string()));
        if (peer->Port() == 0) return ::testing::AssertionFailure() << "the peer did not start";
        CRegisteredFtpServer record = testsupport::LoopbackRecord("scripted", peer->Port(), Ftp::PlainFtpText(), {"u", "p"});
        record.DataConnectionMode = L"Passive";
        if (timeout != 0) record.Timeout = timeout;
        local.WriteFile(name, content);
        source = local.Path() / name;
        job = jobtest::MakeFileJob(record, true, source.string(), "/" + name, move, window, content.size());
        job->Start();
        // A wait for the job's end, long enough for 192 MiB on a busy machine.
        return jobtest::WaitForEnd(job, 600s);
    }
    ~CUploadJobRun()
    {
        if (job) job->Pause(false, false);
    }
};

// Through the job, as the queue runs it: what the job reports, what the server keeps, the fate of the
// source, and what the client asked.
TEST(UploadChecks, AnUploadIsCompleteAndAMoveDeletesItsSourceOnlyWhenTheServersSizeOrChecksumShowsTheCopy)
{
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    const std::string content = testsupport::PatternBytes(200000, 31);
    const std::string shortened = content.substr(0, content.size() - 1000);
    const std::string sizeShort = "The server holds 199000 bytes of the 200000 sent";
    const std::string otherBytes = "The server holds other bytes than were sent";
    struct Case {
        const char* what;
        const char* features;
        const char* name;     // the kept bytes and the compression go by it (".zip" is sent plain)
        bool move;
        int code;             // the job's final code
        std::string failure;  // part of the failure's text
        bool sourceKept;
        bool stored;          // the server ends up with the source's bytes
        std::size_t sizes;      // "SIZE" commands sent
        std::size_t checksums;  // "XCRC" commands sent
        bool again;             // sent a second time, in stream mode
    };
    const Case cases[] = {
        {"a move, SIZE and XCRC show it", "SIZE XCRC", "good.zip", true, Ftp::kTransferComplete, "", false, true, 1, 1, false},
        {"a plain copy costs one SIZE, no XCRC", "SIZE XCRC", "good.zip", false, Ftp::kTransferComplete, "", true, true, 1, 0,
         false},
        {"SIZE short", "SIZE XCRC", "short.zip", true, Ftp::kError, sizeShort, true, false, 1, 0, false},
        {"SIZE short, a copy", "SIZE", "short.zip", false, Ftp::kError, sizeShort, true, false, 1, 0, false},
        {"XCRC differs, SIZE the same", "SIZE XCRC", "other.zip", true, Ftp::kError, otherBytes, true, false, 1, 1, false},
        {"XCRC differs, no SIZE", "XCRC", "other.zip", true, Ftp::kError, otherBytes, true, false, 0, 1, false},
        {"neither SIZE nor XCRC: unproven, the source stays", "", "good.zip", true, Ftp::kTransferComplete, "", true, true, 0,
         0, false},
        {"neither SIZE nor XCRC, short: unproven, the source stays", "", "short.zip", true, Ftp::kTransferComplete, "",
         true, false, 0, 0, false},
        {"MODE Z stored short: sent again in stream mode", "SIZE XCRC", "zshort.log", true, Ftp::kTransferComplete, "",
         false, true, 2, 1, true},
        {"MODE Z aborted with 451: sent again in stream mode", "SIZE XCRC", "zabort.log", true, Ftp::kTransferComplete, "",
         false, true, 1, 1, true},
        {"MODE Z, a copy: XCRC after the compressed upload", "SIZE XCRC", "good.log", false, Ftp::kTransferComplete, "",
         true, true, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUploadJobRun run;
        ASSERT_TRUE(run.Run([&](const std::string& store) { return PeerScript(store, c.features); }, c.name, content, c.move));
        const auto& job = run.job;
        const auto& window = run.window;
        const auto& store = run.store;
        const auto& local = run.local;
        const std::filesystem::path& source = run.source;
        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, c.code) << jobtest::DescribeStatus(status);
        EXPECT_NE(status.result.text.ToUtf8().find(c.failure), std::string::npos) << jobtest::DescribeStatus(status);
        EXPECT_EQ(job->IsComplete(), c.code == Ftp::kTransferComplete);
        EXPECT_EQ(std::filesystem::exists(source), c.sourceKept);
        if (c.sourceKept && c.move && c.code == Ftp::kTransferComplete) {
            EXPECT_TRUE(window->HasMessage("the source is kept"));
        }
        EXPECT_TRUE(testsupport::ReadWholeFile(local.Path() / c.name) == (c.sourceKept ? content : std::string()));
        const std::string held = testsupport::ReadWholeFile(store.Path() / c.name);
        EXPECT_EQ(held == content, c.stored) << "the server holds " << held.size() << " bytes";

        const std::vector<std::string> commands = Commands(store);
        EXPECT_EQ(CountStarting(commands, "SIZE"), c.sizes);
        EXPECT_EQ(CountStarting(commands, "XCRC"), c.checksums);
        EXPECT_EQ(CountStarting(commands, "STOR"), c.again ? 2u : 1u);
        // Stream mode again, after the first sending.
        const auto firstStor = std::find_if(commands.begin(), commands.end(),
                                            [](const std::string& command) { return command.rfind("STOR", 0) == 0; });
        EXPECT_EQ(std::find(firstStor, commands.end(), "MODE S") != commands.end(), c.again);
    }
}

// A text file as a mixed origin leaves it: LF line ends, every seventh one CR LF, and a lone CR in
// every eleventh line.
std::string MixedText(std::size_t lines)
{
    std::string text;
    for (std::size_t n = 0; n < lines; ++n) {
        text += "line " + std::to_string(n) + (n % 11 == 5 ? " carriage\rreturn" : " of text");
        text += n % 7 == 3 ? "\r\n" : "\n";
    }
    return text;
}

// A text-mode upload (TYPE A) is measured in TYPE I (the peer, like ProFTPD, refuses SIZE in TYPE A)
// against the file with LF line ends and as sent; MODE Z that fits neither goes once more in stream
// mode, and stream mode that fits neither fails naming both forms. Through the job.
TEST(UploadChecks, ATextUploadIsMeasuredAgainstItsLfAndItsSentForm)
{
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    const std::string content = MixedText(6000);
    const std::string lf = ftptest::LocalForm(content), sent = ftptest::WireForm(content);
    std::string noCr = content;
    noCr.erase(std::remove(noCr.begin(), noCr.end(), '\r'), noCr.end());
    ASSERT_NE(lf.size(), sent.size());
    ASSERT_NE(noCr.size(), lf.size());
    const std::string neither = "The server holds " + std::to_string(noCr.size()) +
                                " bytes of the text file, which has " + std::to_string(lf.size()) +
                                " bytes with LF line ends and " + std::to_string(sent.size()) + " as sent (CR LF)";
    enum EHeld { kLf, kSent, kNoCr, kOther };
    struct Case {
        const char* what;
        const char* features;
        const char* name;  // what the server keeps goes by it (see PeerScript)
        bool move;
        int code;
        std::string failure;
        bool sourceKept;
        EHeld held;
        bool again;  // sent a second time, in stream mode
    } const cases[] = {
        {"LF form, MODE Z, a move", "SIZE XCRC", "unix.txt", true, Ftp::kTransferComplete, "", false, kLf, false},
        {"as sent (CR LF), MODE Z, a move", "SIZE XCRC", "crlf.txt", true, Ftp::kTransferComplete, "", false, kSent, false},
        {"LF form, stream mode, a copy", "SIZE XCRC nomodez", "unix.txt", false, Ftp::kTransferComplete, "", true, kLf,
         false},
        {"LF form, no SIZE: its checksum", "XCRC", "unix.txt", true, Ftp::kTransferComplete, "", false, kLf, false},
        {"neither under MODE Z: again in stream mode", "SIZE XCRC", "zneither.txt", true, Ftp::kTransferComplete, "", false,
         kLf, true},
        {"neither in stream mode: fails naming both forms", "SIZE XCRC nomodez", "neither.txt", false, Ftp::kError, neither,
         true, kNoCr, false},
        {"the LF form's length, other bytes", "SIZE XCRC nomodez", "other.txt", true, Ftp::kError,
         "The server holds other bytes than were sent (its CRC-32 ", true, kOther, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUploadJobRun run;
        ASSERT_TRUE(run.Run([&](const std::string& store) { return PeerScript(store, c.features); }, c.name, content, c.move));
        const auto status = run.job->GetStatus();
        EXPECT_EQ(status.result.code, c.code) << jobtest::DescribeStatus(status);
        EXPECT_NE(status.result.text.ToUtf8().find(c.failure), std::string::npos) << jobtest::DescribeStatus(status);
        EXPECT_EQ(std::filesystem::exists(run.source), c.sourceKept);
        if (c.move && c.sourceKept && c.code == Ftp::kTransferComplete) {
            EXPECT_TRUE(run.window->HasMessage("the source is kept"));
        }
        const std::string held = testsupport::ReadWholeFile(run.store.Path() / c.name);
        switch (c.held) {
        case kLf: EXPECT_TRUE(held == lf) << "the server holds " << held.size() << " bytes"; break;
        case kSent: EXPECT_TRUE(held == sent) << "the server holds " << held.size() << " bytes"; break;
        case kNoCr: EXPECT_TRUE(held == noCr) << "the server holds " << held.size() << " bytes"; break;
        case kOther: EXPECT_EQ(held.size(), lf.size()); EXPECT_FALSE(held == lf); break;
        }

        const std::vector<std::string> commands = Commands(run.store);
        EXPECT_EQ(CountStarting(commands, "STOR"), c.again ? 2u : 1u);
        EXPECT_EQ(CountStarting(commands, "SIZE"), std::string(c.features).find("SIZE") != std::string::npos
                                                        ? (c.again ? 2u : 1u)
                                                        : 0u);
        ftptest::ExpectTextMeasuredInBinaryType(commands);
    }
}

// Servers write the checksum of "XCRC" in several forms; a reply that holds none is no checksum (it
// was read as 00000000, and a checksum on the first of two lines as 0000000E: an identical copy then
// went twice and failed). What the client sent and a server repeats is no checksum either: the range
// (a 20,000,000-byte file's "0 20000000" left the reply with three candidates, so a wrong MODE Z copy
// was complete) and the file's name (a file named 1a2b3c4d was read as its checksum beside the real,
// unpadded one, and a right copy failed twice); a reply that still leaves several candidates leaves
// the copy unproven, never failed. Through the job: with XCRC alone, the checksum decides a move;
// after MODE Z, a reply without one leaves a copy complete and sent once, and a checksum that differs
// sends it again in stream mode.
TEST(UploadChecks, AnXcrcReplyProvesACopyOnlyWithTheChecksumItHolds)
{
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    const std::string content = testsupport::PatternBytes(150000, 33);
    // A file of eight decimal digits' length, which are hexadecimal digits too.
    const std::string eightDigits = testsupport::PatternBytes(20000000, 36);
    // A file whose CRC-32 has fewer than eight hexadecimal digits, as an unpadded reply writes it.
    std::string unpadded;
    for (unsigned seed = 40; unpadded.empty() || crc32(0L, reinterpret_cast<const Bytef*>(unpadded.data()),
                                                        static_cast<uInt>(unpadded.size())) >= 0x10000000u;
         ++seed)
        unpadded = testsupport::PatternBytes(150000, seed);
    struct Case {
        const char* what;
        const char* features;
        const char* crcReply;  // Python format of the CRC-32
        const char* name;      // ".log" goes in MODE Z, ".zip" plain; "other..." is kept with a byte changed
        bool move;
        int code;
        bool sourceKept;
        std::size_t sends = 1;                   // 2: sent again in stream mode
        const std::string* source = nullptr;     // the content when not the 150000 bytes
    } const cases[] = {
        {"ProFTPD's two lines", "XCRC", R"(250-Computing CRC32 digest\r\n250 %08X\r\n)", "good.zip", true,
         Ftp::kTransferComplete, false},
        {"on the first of two lines", "XCRC", R"(250-XCRC %08X\r\n250 End\r\n)", "good.zip", true, Ftp::kTransferComplete,
         false},
        {"lower case after 0x", "XCRC", R"(250 0x%08x\r\n)", "good.zip", true, Ftp::kTransferComplete, false},
        {"among blanks, after the range asked", "XCRC", R"(250  0 150000   %08x  \r\n)", "good.zip", true,
         Ftp::kTransferComplete, false},
        {"no checksum: unproven, the source stays", "XCRC", R"(250 XCRC successful\r\n)", "good.zip", true,
         Ftp::kTransferComplete, true},
        {"no checksum on either line", "XCRC", R"(250-Computing CRC32 digest\r\n250 End\r\n)", "good.zip", true,
         Ftp::kTransferComplete, true},
        {"a checksum after 0x that differs", "XCRC", R"(250 0x%08x\r\n)", "other.zip", true, Ftp::kError, true},
        {"MODE Z, no checksum: complete, sent once", "SIZE XCRC", R"(250 XCRC successful\r\n)", "good.log", false,
         Ftp::kTransferComplete, true},
        {"MODE Z, the checksum on the first line", "SIZE XCRC", R"(250-XCRC %08X\r\n250 End\r\n)", "good.log", false,
         Ftp::kTransferComplete, true},
        {"MODE Z, the range repeated before the checksum, a right copy moved", "SIZE XCRC", R"(250 0 20000000 %08X\r\n)",
         "good.log", true, Ftp::kTransferComplete, false, 1, &eightDigits},
        {"MODE Z, the range repeated before the checksum, other bytes: again in stream mode", "SIZE XCRC",
         R"(250 0 20000000 %08X\r\n)", "zother.log", false, Ftp::kTransferComplete, true, 2, &eightDigits},
        {"an unpadded checksum beside a name of eight hexadecimal digits", "XCRC", R"(250 %X 1a2b3c4d\r\n)", "1a2b3c4d",
         true, Ftp::kTransferComplete, false, 1, &unpadded},
        {"two words that could be the checksum: unproven, the source stays", "XCRC", R"(250 ABC %08X\r\n)", "good.zip",
         true, Ftp::kTransferComplete, true},
        // The path "/ " written after the checksum: a name of one blank is no word to leave out (the
        // reader once spun on it for ever).
        {"the path after the checksum, a name of one blank", "XCRC", R"(250 %08X / \r\n)", " ", true,
         Ftp::kTransferComplete, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUploadJobRun run;
        const std::string& source = c.source ? *c.source : content;
        ASSERT_TRUE(run.Run([&](const std::string& store) { return PeerScript(store, c.features, c.crcReply); }, c.name,
                            source, c.move));
        const auto& job = run.job;
        const auto& window = run.window;
        const auto& store = run.store;
        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, c.code) << jobtest::DescribeStatus(status);
        if (c.code == Ftp::kError) {
            EXPECT_NE(status.result.text.ToUtf8().find("The server holds other bytes than were sent"), std::string::npos)
                << jobtest::DescribeStatus(status);
        }
        EXPECT_EQ(std::filesystem::exists(run.source), c.sourceKept);
        if (c.move && c.sourceKept && c.code == Ftp::kTransferComplete) {
            EXPECT_TRUE(window->HasMessage("the source is kept"));
        }
        if (c.code == Ftp::kTransferComplete) {
            EXPECT_TRUE(testsupport::ReadWholeFile(store.Path() / c.name) == source) << "the server holds other bytes";
        }
        const std::vector<std::string> commands = Commands(store);
        EXPECT_EQ(CountStarting(commands, "XCRC"), c.sends);
        EXPECT_EQ(CountStarting(commands, "STOR"), c.sends);
        // Stream mode again after the first sending only when the checksum showed other bytes.
        const auto firstStor = std::find_if(commands.begin(), commands.end(),
                                            [](const std::string& command) { return command.rfind("STOR", 0) == 0; });
        EXPECT_EQ(std::find(firstStor, commands.end(), "MODE S") != commands.end(), c.sends == 2);
    }
}

// After MODE Z the length proves nothing, and neither does it where the checksum a move asked for did
// not come: such a move completes as a copy and keeps its source. A checksum of a large file is awaited
// longer than the reply time-out (ProFTPD takes about a second for 256 MB), so that it still proves
// the copy. Through the job, with a reply time-out of four seconds; ten for the file of 384 MiB, whose
// store takes seconds on a busy machine and whose checksum is awaited 22 s (the time-out and a second
// for every 32 MiB): its last line comes 16 s after the command, 6 s past the one and 6 s within the
// other.
TEST(UploadChecks, AMoveWhoseChecksumDidNotComeKeepsItsSource)
{
    CFactoryScope factory([](const CRegisteredFtpServer& server) { return Ftp::CreateClientForServer(server); });
    const std::string small = testsupport::PatternBytes(150000, 34);
    const std::string large = testsupport::PatternBytes(384 * 1024 * 1024, 35);
    const char* const proftpd = R"(250-Computing CRC32 digest\r\n250 %08X\r\n)";
    const char* const refused = R"(500 XCRC not understood\r\n)";
    struct Case {
        const char* what;
        const char* features;
        const char* crcReply;
        double crcDelay;  // seconds before the reply's last line (below 0: once the client gave up on it)
        const char* name;  // ".log" goes in MODE Z, ".zip" plain; "zother..." is kept with a byte changed under MODE Z
        const std::string* content;
        bool sourceKept;
        bool stored;  // the server holds the source's bytes
        int timeout = 4;  // the reply time-out, in seconds
    } const cases[] = {
        {"MODE Z, XCRC refused, other bytes of the right length", "SIZE XCRC", refused, 0, "zother.log", &small, true, false},
        {"MODE Z, XCRC refused", "SIZE XCRC", refused, 0, "good.log", &small, true, true},
        {"MODE Z, no XCRC offered", "SIZE", proftpd, 0, "good.log", &small, true, true},
        {"stream mode, XCRC refused", "SIZE XCRC", refused, 0, "good.zip", &small, true, true},
        {"the checksum after the reply time-out", "SIZE XCRC", proftpd, -1, "good.zip", &small, true, true},
        {"a large file's checksum later than the reply time-out, in its own time", "SIZE XCRC", proftpd, 16, "large.zip",
         &large, false, true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUploadJobRun run;
        ASSERT_TRUE(run.Run([&](const std::string& store) { return PeerScript(store, c.features, c.crcReply, c.crcDelay); },
                            c.name, *c.content, true, c.timeout));
        const auto status = run.job->GetStatus();
        EXPECT_EQ(status.result.code, Ftp::kTransferComplete) << jobtest::DescribeStatus(status);
        EXPECT_EQ(std::filesystem::exists(run.source), c.sourceKept);
        if (c.sourceKept) {
            EXPECT_TRUE(run.window->HasMessage("the source is kept"));
        }
        const std::string held = testsupport::ReadWholeFile(run.store.Path() / c.name);
        EXPECT_EQ(held.size(), c.content->size());
        EXPECT_EQ(held == *c.content, c.stored);
        const std::vector<std::string> commands = Commands(run.store);
        EXPECT_EQ(CountStarting(commands, "STOR"), 1u);
        EXPECT_EQ(CountStarting(commands, "DELE"), 0u);
    }
}

// The client's log says why a compressed upload went again in stream mode; the proof then rests on
// the second sending.
TEST(UploadChecks, ACompressedUploadTheServerStoresWrongGoesAgainInStreamModeAndTheLogSaysWhy)
{
    const std::string content = testsupport::PatternBytes(300000, 32);
    struct Case {
        const char* name;
        const char* reason;  // in the log line
    } const cases[] = {
        {"zshort.log", "The server holds 299000 bytes of the 300000 sent"},
        {"zabort.log", "Transfer aborted. Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::CTempDir store("corvane-upload-check-store");
        testsupport::CTempDir local("corvane-upload-check-local");
        ftptest::CScriptedPeer peer(PeerScript(store.Path().string(), "SIZE XCRC"));
        ASSERT_NE(peer.Port(), 0);
        auto client = std::make_shared<Ftp::CFtpClient>();
        auto log = std::make_shared<ftptest::CLogCollector>();
        client->GetLogger()->SetWriter(log);
        client->SetDataConnectionMode(Ftp::CFtpClient::DataPassive);
        ASSERT_EQ(client->Connect(plib::CInetAddress(L"127.0.0.1", peer.Port()), L"u", L"p").code, 0);
        ASSERT_EQ(client->SetCompressionMode(Ftp::CFtpClient::CompressionZlib).code, 0);
        local.WriteFile(c.name, content);

        const Ftp::ErrorCode result = client->Upload(plib::TString::FromUtf8((local.Path() / c.name).string()),
                                                     plib::TString::FromUtf8(std::string("/") + c.name), 0);
        EXPECT_EQ(result.code, Ftp::kTransferComplete) << result.GetText(true).ToUtf8();
        EXPECT_TRUE(client->IsLastTransferProven());
        EXPECT_TRUE(log->Contains(std::string("The server did not store the compressed upload as sent (") + c.reason +
                                  "): sending it again from its start in stream mode (MODE S)"));
        EXPECT_EQ(client->GetCompressionMode(), Ftp::CFtpClient::CompressionNone);
        EXPECT_TRUE(testsupport::ReadWholeFile(store.Path() / c.name) == content);
    }
}

}  // namespace
