// corvane-test: serial
// How a download job ends when the server cuts it: a scripted FTP peer serves a file of 5 MiB and
// ends the transfer after the first MiB in several ways. Only a transfer that brings every byte ends
// complete with the server's date; a cut one is repeated from the partial file within the
// reconnection budget and then fails, short and undated.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "../transfer/ftp_test_support.h"
#include "job_test_support.h"
#include "queue/file_transfer.h"
#include "support/server_records.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using jobtest::CFactoryScope;
using jobtest::CWindowRecorder;

constexpr std::uint64_t kFileSize = 5 << 20;
constexpr std::uint64_t kCut = 1 << 20;
constexpr time_t kServerTime = 1600000000;

// The served bytes: a pattern whose period (251) does not divide the cut, so that a resume at the
// wrong place shows in the content.
std::string Served()
{
    std::string bytes(kFileSize, '\0');
    for (std::uint64_t i = 0; i < kFileSize; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// Every file is 5 MiB ("SIZE" says so). How "RETR" ends, by the file's name:
//   cut-226     the bytes up to the first MiB, then "226"
//   cut-426     the bytes up to the first MiB, then "426"
//   cut-control the bytes up to the first MiB, then the control connection closes without a reply
//   cut-silent  the bytes up to the first MiB, then no reply at all
//   cut-once    the first "RETR" as cut-226; later ones honour "REST" and send the rest
std::string PeerScript()
{
    return R"PY(if 'retrieved' not in globals():
    retrieved = {}
    held = []  # connections kept open without a word (their reader keeps them open)
    served = (bytes(range(251)) * 20890)[:5 << 20]
send('220 scripted\r\n')
listener = None
rest = 0
while True:
    l = line()
    if not l:
        break
    cmd = l.strip()
    word = cmd.split(' ')[0].upper()
    arg = cmd[len(word) + 1:]
    name = arg.lstrip('/')
    if word == 'USER': send('331 password\r\n')
    elif word == 'PASS': send('230 in\r\n')
    elif word == 'FEAT': send('211-Features:\r\n SIZE\r\n REST STREAM\r\n211 End\r\n')
    elif word == 'TYPE': send('200 type\r\n')
    elif word == 'SIZE':
        send('213 %d\r\n' % len(served))
    elif word == 'REST':
        rest = int(arg); send('350 Restarting at %d\r\n' % rest)
    elif word == 'PASV':
        listener = socket.socket(); listener.bind(('127.0.0.1', 0)); listener.listen(1)
        p = listener.getsockname()[1]
        send('227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n' % (p // 256, p % 256))
    elif word == 'RETR':
        d, _ = listener.accept(); send('150 go\r\n')
        retrieved[name] = retrieved.get(name, 0) + 1
        whole = name == 'cut-once' and retrieved[name] > 1
        d.sendall(served[rest:] if whole else served[rest:1 << 20])
        d.close()
        rest = 0
        if name == 'cut-426': send('426 Connection closed; transfer aborted\r\n')
        elif name == 'cut-control':
            c.shutdown(socket.SHUT_RDWR); break
        elif name == 'cut-silent':
            held.append(f); break
        else: send('226 Transfer complete\r\n')
    elif word == 'QUIT':
        send('221 bye\r\n'); break
    else:
        send('500 unknown\r\n')
)PY";
}

TEST(DownloadEndings, OnlyATransferThatBringsEveryByteEndsCompleteWithTheServersDate)
{
    ftptest::CScriptedPeer peer(PeerScript());
    ASSERT_NE(peer.Port(), 0);
    CFactoryScope factory([](const CRegisteredFtpServer& server) {
        auto client = Ftp::CreateClientForServer(server);
        client->SetReconnectPause(100);
        return client;
    });
    const std::string served = Served();
    testsupport::CTempDir dir("corvane-endings");
    CRegisteredFtpServer record = testsupport::LoopbackRecord("scripted", peer.Port(), Ftp::PlainFtpText(), {"u", "p"});
    record.DataConnectionMode = L"Passive";
    record.Timeout = 2;  // seconds: a silent server costs each repeat this much

    struct Case {
        const char* name;
        int code;                 // the job's final code
        std::uint64_t localSize;  // the local file's size afterwards
    } const cases[] = {
        {"cut-226", Ftp::kConnectionLost, kCut},
        {"cut-426", Ftp::kConnectionLost, kCut},
        {"cut-control", Ftp::kConnectionLost, kCut},
        {"cut-silent", Ftp::kConnectionLost, kCut},
        {"cut-once", Ftp::kTransferComplete, kFileSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = dir.Path() / c.name;
        auto window = std::make_shared<CWindowRecorder>();
        auto job = jobtest::MakeFileJob(record, false, std::string("/") + c.name, target.string(), false, window, kFileSize);
        WIN32_FIND_DATAW entry = job->GetSourceEntry();
        entry.ftLastWriteTime = TimeTToFileTime(kServerTime);  // as the listing gave it
        job->SetSourceEntry(entry);

        const auto start = std::chrono::steady_clock::now();
        job->Start();
        ASSERT_TRUE(jobtest::WaitForEnd(job, 60s)) << job->GetStatus().GetText(true).ToUtf8();
        const auto status = job->GetStatus();
        EXPECT_EQ(status.result.code, c.code) << status.GetText(true).ToUtf8();
        const bool complete = c.code == Ftp::kTransferComplete;
        EXPECT_EQ(job->IsComplete(), complete);
        EXPECT_EQ(job->GetBytesTransferred(), c.localSize);
        ASSERT_TRUE(std::filesystem::exists(target));
        EXPECT_EQ(std::filesystem::file_size(target), c.localSize);
        EXPECT_TRUE(testsupport::ReadWholeFile(target) == served.substr(0, c.localSize)) << "the local bytes differ";
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec == kServerTime, complete) << "only a whole file carries the server's date";
        // Every repeat ended within the reply time-out (five repeats of at most 2 s, and the pauses).
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        job->Pause(false, false);
    }
}

}  // namespace
