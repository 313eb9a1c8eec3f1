// corvane-test: sanitize
// The copy hook as the shell meets it: the harness plays the shell, a copy of the channel tests'
// stand-in program named "CorvaneClient" plays the client and records what it receives.
#include "base/message_channel.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/runtime_folder.h"
#include "base/version_info.h"
#include "support/stand_in.h"
#include "tests/base/channel_wire.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using channeltest::Hex;
using plib::TString;
using testsupport::CStandIn;
namespace fs = std::filesystem;
namespace Registry = plib::Registry;

namespace {

// This is the placeholder path the harness passes as a source. It is matched case-sensitively: the
// lower-case spelling in the operations test gets result 6 and no hand-over.
const char kPlaceholder[] = "/tmp/corvane-drag/Corvane-DropToExplorer-Temp";
// These are the exact texts the harness prints after "TEXT " for each way a hand-over fails.
const char kNoProcess[] = "Error: Could not find Corvane Client process";
const char kNoWindow[] = "Error: Could not find Corvane Client main window";
const char kTooLong[] = "Error: The folder paths are too long to hand over to Corvane Client";
const char kRefused[] = "Error: Corvane Client refused the drop (its log says why)";

// Result stays -1 when the harness prints no RESULT line, and Text stays empty when it prints no
// TEXT line.
struct CAnswer {
    int Result = -1;
    std::string Text;
};

class CopyHook : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stale endpoint path in NoClientOrAClientThatDoesNotAnswer is built from the runtime
        // folder, so it must be known.
        ASSERT_FALSE(plib::GetRuntimeFolder().IsEmpty());
        // The harness and the library are copied into the same "shell" folder of the isolated
        // home.
        m_Harness = m_Home.CopyProgram("copyhook-harness", "shell", "copyhook-harness");
        m_Library = m_Home.CopyProgram("libCorvaneCopyHook.so", "shell", "libCorvaneCopyHook.so");
    }

    // Runs the harness (a process of its own, as the shell is) and reads its answer.
    CAnswer Shell(const std::vector<std::string>& arguments)
    {
        std::vector<TString> command{TString(m_Harness.c_str())};
        for (const std::string& argument : arguments)
            command.push_back(TString(argument));
        plib::CProcess harness(command);
        // The harness must exit 0 even when the hook reports an error, because errors reach the
        // test only as RESULT and TEXT lines.
        EXPECT_TRUE(harness.WaitForExit(30000));
        EXPECT_EQ(harness.GetExitCode(), 0);
        const std::vector<char> bytes = harness.ReadOutput();
        std::istringstream output(std::string(bytes.begin(), bytes.end()));
        CAnswer answer;
        std::string line;
        while (std::getline(output, line)) {
            // Lines are matched by prefix, and a later line of the same kind overwrites an earlier
            // one. The substr offsets skip "RESULT " and "TEXT ".
            if (line.rfind("RESULT ", 0) == 0) answer.Result = std::stoi(line.substr(7));
            if (line.rfind("TEXT ", 0) == 0) answer.Text = line.substr(5);
        }
        return answer;
    }

    // A stand-in client listening on the channel.
    std::unique_ptr<CStandIn> Client(const std::string& folder, std::vector<TString> arguments = {})
    {
        // Each client is a copy of the helper named "CorvaneClient" in a folder of its own, so two
        // clients are separate programs with the same name.
        const fs::path program = m_Home.CopyProgram("corvane-channel-helper", folder, "CorvaneClient");
        auto client = std::make_unique<CStandIn>(program, std::move(arguments));
        // Any drop sent before the helper prints READY could not be counted, so every test waits
        // for it.
        EXPECT_TRUE(client->WaitFor("\nREADY ")) << client->Output();
        return client;
    }

    static std::string DropFields(const std::string& source, const std::string& destination)
    {
        // Both paths are hex-encoded, so line feeds and non-UTF-8 bytes in them still match the
        // helper's output exactly.
        return "\nFIELD " + Hex(source) + "\nFIELD " + Hex(destination) + "\n";
    }

    testsupport::CIsolatedHome m_Home;
    fs::path m_Harness, m_Library;
};

TEST_F(CopyHook, TheShellsOperationsOnAndBesideThePlaceholder)
{
    auto client = Client("client");
    const std::string placeholder = std::string(kPlaceholder);
    struct Case {
        const char* operation;
        std::string source, destination;
        int result;
        bool handedOver;
    } cases[] = {
        {"delete", placeholder, "", 6, false},
        {"copy", "/home/user/Documents", "/home/user/Desktop/Documents", 6, false},
        {"move", "/home/user/Documents", "/home/user/Desktop/Documents", 6, false},
        {"copy", "/tmp/corvane-drag/corvane-droptoexplorer-temp", "/home/user/Desktop/x", 6, false},
        {"copy", placeholder, "/home/user/My Folder/a*b", 7, true},
        {"move", placeholder + "/inner", "/home/user/Desktop/Corvane-DropToExplorer-Temp", 7, true},
        {"rename", placeholder, "/tmp/corvane-drag/New Folder", 7, true},
        {"copy", placeholder, "/home/user/\xff\xfe raw", 7, true},
    };
    // handedOver counts the drops expected so far. Comparing it with the client's count after
    // every case catches both a missed drop and an extra one.
    int handedOver = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.source + " -> " + c.destination);
        const CAnswer answer = Shell({c.operation, c.source, c.destination});
        EXPECT_EQ(answer.Result, c.result);
        // The text is empty for both results. For 6 nobody is asked, and for 7 the running client
        // took the drop.
        EXPECT_EQ(answer.Text, "") << "a client took the drop, or nobody was asked";
        if (c.handedOver) {
            ++handedOver;
            EXPECT_TRUE(client->WaitFor(DropFields(c.source, c.destination))) << client->Output();
        }
        EXPECT_EQ(client->Count("\nGOT DROP "), handedOver) << client->Output();
    }
    // "GOT " counts every message the client received, so equality with the drop count shows no
    // other kind was sent.
    EXPECT_EQ(client->Count("\nGOT "), handedOver) << "nothing but the drops reached the client";
}

TEST_F(CopyHook, NoClientOrAClientThatDoesNotAnswer)
{
    // Nobody runs.
    CAnswer answer = Shell({"copy", kPlaceholder, "/home/user/Desktop"});
    EXPECT_EQ(answer.Result, 7);
    EXPECT_EQ(answer.Text, kNoProcess);

    // An endpoint left behind by a client that ended.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string stale = plib::GetRuntimeFolder().ToAnsi() + "CorvaneClient." + std::to_string(ended) + ".sock";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
        // bind creates the socket file. Closing the descriptor leaves the file with no listener
        // behind it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    answer = Shell({"copy", kPlaceholder, "/home/user/Desktop"});
    EXPECT_EQ(answer.Result, 7);
    EXPECT_EQ(answer.Text, kNoProcess);
    // The hook must remove the endpoint it could not reach, not only skip it.
    EXPECT_FALSE(fs::exists(stale));

    // A client that hangs: the hook gives it 5 s.
    auto client = Client("client");
    ASSERT_TRUE(client->Output().find("\nREADY ") != std::string::npos) << "the client never listened";
    // The stopped client keeps its endpoint, but nothing answers on it, so the hook can only give
    // up after its wait.
    ASSERT_TRUE(testsupport::StopProcess(static_cast<pid_t>(client->Pid())));
    const auto start = std::chrono::steady_clock::now();
    answer = Shell({"copy", kPlaceholder, "/home/user/Desktop"});
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ::kill(static_cast<pid_t>(client->Pid()), SIGCONT);
    EXPECT_EQ(answer.Result, 7);
    EXPECT_EQ(answer.Text, kNoWindow);
    // The 100 ms below 5 s allow for timer slack. The upper bound catches a hook that waits far
    // longer than it should.
    EXPECT_GE(waited, 4900);
    EXPECT_LT(waited, 20000);
    std::printf("the hook gave up on a stopped client after %lld ms\n", static_cast<long long>(waited));
}

TEST_F(CopyHook, AHandOverThatIsNotTakenIsNeverSilent)
{
    // Paths too long for one message: nothing is sent.
    {
        auto client = Client("client");
        // 70 KiB of 'd' in the source path is more than one message can carry, so the client must
        // see no message at all.
        const std::string deep = std::string(kPlaceholder) + "/" + std::string(70 * 1024, 'd');
        const CAnswer answer = Shell({"copy", deep, "/home/user/Desktop"});
        EXPECT_EQ(answer.Result, 7);
        EXPECT_EQ(answer.Text, kTooLong);
        EXPECT_EQ(client->Count("\nGOT "), 0) << client->Output();
    }
    // A client that refuses what it got (it logs why): a line feed in a path that does not exist,
    // bytes that are not UTF-8.
    auto client = Client("refusing", {TString(L"--refuse")});
    // One source holds a line feed; the other holds the bytes 0xFF 0xFE.
    const std::string sources[] = {std::string(kPlaceholder) + "\nx", std::string(kPlaceholder) + "-\xff\xfe"};
    int sent = 0;
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        const CAnswer answer = Shell({"copy", source, "/home/user/Desktop"});
        EXPECT_EQ(answer.Result, 7);
        EXPECT_EQ(answer.Text, kRefused);
        ++sent;
        // The client receives both paths unchanged, so the refusal comes after delivery and the
        // harness reports kRefused.
        EXPECT_TRUE(client->WaitFor(DropFields(source, "/home/user/Desktop"))) << client->Output();
        EXPECT_EQ(client->Count("\nGOT DROP "), sent) << client->Output();
    }
}

TEST_F(CopyHook, OfTwoClientsExactlyOneReceives)
{
    auto first = Client("first");
    auto second = Client("second");
    const CAnswer answer = Shell({"copy", kPlaceholder, "/home/user/Desktop"});
    EXPECT_EQ(answer.Result, 7);
    EXPECT_EQ(answer.Text, "");
    // Only the client with the lower pid must receive the drop, and the sum below shows the other
    // got nothing.
    CStandIn& expected = first->Pid() < second->Pid() ? *first : *second;
    EXPECT_TRUE(expected.WaitFor(DropFields(kPlaceholder, "/home/user/Desktop")));
    EXPECT_EQ(first->Count("\nGOT DROP ") + second->Count("\nGOT DROP "), 1);
}

TEST_F(CopyHook, TheClientCallingTheHookItselfReceivesTheDrop)
{
    auto client = Client("client");
    // The helper gets a tab-separated command with the library path and the hook's arguments,
    // calls the hook from its own process and replies with a line starting "HOOK".
    const std::string reply =
        client->Command("copyhook\t" + m_Library.string() + "\t2\t" + kPlaceholder + "\t/home/user/Desktop", "HOOK");
    EXPECT_EQ(reply, "HOOK 7 ");
    // The pid in the GOT DROP line is the client's own, so the drop reached the process that
    // called the hook.
    EXPECT_TRUE(client->WaitFor("\nGOT DROP " + std::to_string(client->Pid()) + DropFields(kPlaceholder, "/home/user/Desktop")))
        << client->Output();
}

TEST_F(CopyHook, RegistrationInTheClientsStore)
{
    // The registry store is pointed at the client's default file. The reset at the end of this
    // test leaves later tests without it.
    Registry::SetStoreFile(Registry::GetDefaultStoreFile(L"CorvaneClient"));
    const std::string store = Registry::GetStoreFile().ToAnsi();
    // The InprocServer32 value is compared against the library's canonical path.
    const TString module = TString(fs::canonical(m_Library).c_str());
    const TString classId = L"{27F9478A-E5D3-4788-9142-481EBECC55F7}";
    const TString classKey = TString(L"HKCR\\CLSID\\") + classId;
    const TString approved = L"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

    EXPECT_EQ(Shell({"register"}).Result, 0);
    struct Value {
        TString key, name, text;
    } const values[] = {
        {L"HKCR\\CorvaneCopyHook.CorvaneCopyHook.1", L"", L"CorvaneCopyHook Class"},
        {L"HKCR\\CorvaneCopyHook.CorvaneCopyHook.1\\CLSID", L"", classId},
        {L"HKCR\\CorvaneCopyHook.CorvaneCopyHook", L"", L"CorvaneCopyHook Class"},
        {L"HKCR\\CorvaneCopyHook.CorvaneCopyHook\\CLSID", L"", classId},
        {L"HKCR\\CorvaneCopyHook.CorvaneCopyHook\\CurVer", L"", L"CorvaneCopyHook.CorvaneCopyHook.1"},
        {classKey, L"", L"CorvaneCopyHook Class"},
        {classKey + TString(L"\\ProgID"), L"", L"CorvaneCopyHook.CorvaneCopyHook.1"},
        {classKey + TString(L"\\VersionIndependentProgID"), L"", L"CorvaneCopyHook.CorvaneCopyHook"},
        {classKey + TString(L"\\InprocServer32"), L"", module},
        {classKey + TString(L"\\InprocServer32"), L"ThreadingModel", L"Apartment"},
        {L"HKCR\\Directory\\ShellEx\\CopyHookHandlers\\CorvaneCopyHook", L"", classId},
        {approved, classId, L"CorvaneCopyHook"},
    };
    for (const Value& value : values)
        EXPECT_EQ(Registry::GetString(value.key, value.name, "missing"), value.text) << value.key.ToUtf8();
    EXPECT_TRUE(Registry::KeyExists(classKey + TString(L"\\Programmable")));
    DWORD size = 0;
    // Programmable must exist as a key, yet a query of its default value must fail because it
    // holds none.
    EXPECT_FALSE(Registry::QueryValue(L"", classKey + TString(L"\\Programmable"), nullptr, nullptr, &size))
        << "Programmable is an empty key";
    EXPECT_FALSE(Registry::KeyExists(L"HKCR\\CLSID\\{606D7037-ECCD-4699-93FC-A3DB4E70C991}"));

    const std::string once = testsupport::ReadWholeFile(store);
    EXPECT_EQ(Shell({"register"}).Result, 0);
    // The store file must be byte-for-byte the same after a second registration.
    EXPECT_EQ(testsupport::ReadWholeFile(store), once) << "a second registration changes nothing";

    EXPECT_EQ(Shell({"unregister"}).Result, 0);
    for (const TString& gone : {TString(L"HKCR\\CorvaneCopyHook.CorvaneCopyHook.1"),
                                TString(L"HKCR\\CorvaneCopyHook.CorvaneCopyHook"), classKey,
                                TString(L"HKCR\\Directory\\ShellEx\\CopyHookHandlers\\CorvaneCopyHook")})
        EXPECT_FALSE(Registry::KeyExists(gone)) << gone.ToUtf8();
    // Unregistering removes the hook's own keys, but keeps the parent keys they sat under and the
    // Approved key.
    for (const TString& kept : {TString(L"HKCR\\CLSID"), TString(L"HKCR\\Directory\\ShellEx\\CopyHookHandlers"), approved})
        EXPECT_TRUE(Registry::KeyExists(kept)) << kept.ToUtf8();
    Registry::SetStoreFile(TString());
}

TEST_F(CopyHook, TheLibraryShowsOnlyItsEntryPointsAndItsVersion)
{
    // nm -D --defined-only lists the dynamic symbols the library defines, each as an address, a
    // type and a name.
    plib::CProcess nm({L"nm", L"-D", L"--defined-only", TString(m_Library.c_str())});
    ASSERT_TRUE(nm.WaitForExit(30000));
    EXPECT_EQ(nm.GetExitCode(), 0);
    const std::vector<char> bytes = nm.ReadOutput();
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::set<std::string> symbols;
    std::string address, type, name;
    while (lines >> address >> type >> name)
        symbols.insert(name);
    // The set must equal these three names exactly, so any further exported symbol fails the test.
    EXPECT_EQ(symbols, (std::set<std::string>{"CorvaneCopyCallback", "DllRegisterServer", "DllUnregisterServer"}));

    const plib::CVersionInfo version = plib::CVersionInfo::Load(TString(m_Library.c_str()));
    EXPECT_FALSE(version.ToString() == TString(L"Unknown"));
    // The library's version must match the harness's, since both come from the same build.
    EXPECT_EQ(version.ToString(), plib::CVersionInfo::Load(TString(m_Harness.c_str())).ToString())
        << "the version of the build, as every program of it";
}

} // namespace
