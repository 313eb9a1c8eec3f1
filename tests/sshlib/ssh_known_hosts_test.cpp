// corvane-test: sanitize tsan
// Host key trust: unknown keys go to the question, stored keys are accepted, changed keys are refused
// without a question, re-exchanges must show the first key; keys accepted for the run are not asked
// about again, and connections made at the same time put one question.
#include "sshlib/ssh_known_hosts.h"

#include "support/child_run.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

CryptoPP::SecByteBlock Key(const std::string& text)
{
    return CryptoPP::SecByteBlock(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
}

struct TempFolder {
    std::filesystem::path path;
    TempFolder()
    {
        char name[] = "/tmp/corvane-known-hosts-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

struct Question {
    SSH::HostKeyTrust answer = SSH::HostKeyTrust::Refuse;
    std::vector<std::string> asked;
    SSH::KnownHostsKeyHandler::TrustQuestion Fn()
    {
        return [this](const std::string& host, int port, const std::string& algorithm, const std::string& fingerprint) {
            asked.push_back(host + ":" + std::to_string(port) + " " + algorithm + " " + fingerprint);
            return answer;
        };
    }
};

TEST(SshHostKeyTrust, UnknownKeyFollowsTheAnswer)
{
    TempFolder dir;
    SSH::KnownHostsStore store((dir.path / "known_hosts").string());
    const CryptoPP::SecByteBlock key = Key("key-A");

    SSH::KnownHostsKeyHandler noQuestion(store, "example", 22);
    EXPECT_FALSE(noQuestion.CheckHostKey(key, "ssh-rsa", false));
    EXPECT_FALSE(noQuestion.KeyChanged());

    Question refuse;
    SSH::KnownHostsKeyHandler refused(store, "example", 22, refuse.Fn());
    EXPECT_FALSE(refused.CheckHostKey(key, "ssh-rsa", false));
    ASSERT_EQ(refuse.asked.size(), 1u);
    EXPECT_EQ(refuse.asked[0], "example:22 ssh-rsa " + SSH::HostKeyFingerprint(key));

    Question once;
    once.answer = SSH::HostKeyTrust::AcceptOnce;
    SSH::KnownHostsKeyHandler acceptedOnce(store, "example", 22, once.Fn());
    EXPECT_TRUE(acceptedOnce.CheckHostKey(key, "ssh-rsa", false));
    EXPECT_EQ(store.Find("example", 22, "ssh-rsa", key), SSH::KnownHostsStore::UNKNOWN); // not stored

    Question always;
    always.answer = SSH::HostKeyTrust::AcceptAlways;
    SSH::KnownHostsKeyHandler acceptedAlways(store, "example", 22, always.Fn());
    EXPECT_TRUE(acceptedAlways.CheckHostKey(key, "ssh-rsa", false));
    EXPECT_EQ(store.Find("example", 22, "ssh-rsa", key), SSH::KnownHostsStore::MATCH);
    struct stat st {};
    ASSERT_EQ(stat(store.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Next connection: no question for the stored key.
    Question later;
    SSH::KnownHostsKeyHandler next(store, "example", 22, later.Fn());
    EXPECT_TRUE(next.CheckHostKey(key, "ssh-rsa", false));
    EXPECT_TRUE(later.asked.empty());
}

TEST(SshHostKeyTrust, ChangedKeyIsRefusedWithoutAQuestion)
{
    TempFolder dir;
    SSH::KnownHostsStore store((dir.path / "known_hosts").string());
    ASSERT_TRUE(store.Add("example", 22, "ssh-rsa", Key("key-A")));
    Question q;
    q.answer = SSH::HostKeyTrust::AcceptAlways;
    SSH::KnownHostsKeyHandler handler(store, "example", 22, q.Fn());
    EXPECT_FALSE(handler.CheckHostKey(Key("key-B"), "ssh-rsa", false));
    EXPECT_TRUE(handler.KeyChanged());
    EXPECT_TRUE(q.asked.empty());
    EXPECT_EQ(store.Find("example", 22, "ssh-rsa", Key("key-A")), SSH::KnownHostsStore::MATCH);

    // Keys are kept per host, port and algorithm.
    EXPECT_EQ(store.Find("example", 2222, "ssh-rsa", Key("key-B")), SSH::KnownHostsStore::UNKNOWN);
    EXPECT_EQ(store.Find("example", 22, "ssh-dss", Key("key-B")), SSH::KnownHostsStore::UNKNOWN);
    EXPECT_EQ(store.Find("other", 22, "ssh-rsa", Key("key-B")), SSH::KnownHostsStore::UNKNOWN);
}

TEST(SshHostKeyTrust, ReExchangeMustShowTheFirstKey)
{
    TempFolder dir;
    SSH::KnownHostsStore store((dir.path / "known_hosts").string());
    ASSERT_TRUE(store.Add("example", 22, "ssh-rsa", Key("key-A")));
    ASSERT_TRUE(store.Add("example", 22, "ssh-dss", Key("key-D")));
    SSH::KnownHostsKeyHandler handler(store, "example", 22);
    EXPECT_TRUE(handler.CheckHostKey(Key("key-A"), "ssh-rsa", false));
    EXPECT_TRUE(handler.CheckHostKey(Key("key-A"), "ssh-rsa", true));
    // Even a key the store knows is refused when it is not the first exchange's.
    EXPECT_FALSE(handler.CheckHostKey(Key("key-D"), "ssh-dss", true));
    EXPECT_TRUE(handler.KeyChanged());
}

TEST(SshHostKeyTrust, StoreKeepsOtherLinesAndReplacesTheHostsKey)
{
    TempFolder dir;
    const std::string path = (dir.path / "known_hosts").string();
    {
        std::ofstream f(path);
        f << "# comment line\n[other]:22 ssh-rsa AAAA\n";
    }
    SSH::KnownHostsStore store(path);
    ASSERT_TRUE(store.Add("example", 22, "ssh-rsa", Key("key-A")));
    ASSERT_TRUE(store.Add("example", 22, "ssh-rsa", Key("key-B")));
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "# comment line");
    EXPECT_EQ(lines[1], "[other]:22 ssh-rsa AAAA");
    EXPECT_EQ(store.Find("example", 22, "ssh-rsa", Key("key-B")), SSH::KnownHostsStore::MATCH);
    EXPECT_EQ(SSH::HostKeyFingerprint(Key("")), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

// A FIFO in place of the store is never opened (an open would wait for a writer): its keys are
// unknown, and storing one puts a regular file in its place.
TEST(SshHostKeyTrust, AFifoInPlaceOfTheStoreIsNotOpened)
{
    TempFolder dir;
    const std::string path = (dir.path / "known_hosts").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    SSH::KnownHostsStore store(path);
    EXPECT_NE(store.Find("example", 22, "ssh-rsa", Key("key-A")), SSH::KnownHostsStore::MATCH);
    ASSERT_TRUE(store.Add("example", 22, "ssh-rsa", Key("key-A")));
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(store.Find("example", 22, "ssh-rsa", Key("key-A")), SSH::KnownHostsStore::MATCH);
}

// A handler over a store and the run's accepted keys, as one connection has it.
struct Connection {
    Question question;
    SSH::KnownHostsKeyHandler handler;
    Connection(SSH::KnownHostsStore& store, SSH::RunTrustedHostKeys& run, SSH::HostKeyTrust answer, int port = 22)
        : handler(store, "example", port, question.Fn())
    {
        question.answer = answer;
        handler.SetRunTrust(&run);
    }
};

TEST(SshRunTrustedHostKeys, AnAcceptedKeyIsNotAskedAgainDuringTheRunAndAnotherKeyIsRefused)
{
    TempFolder dir;
    SSH::KnownHostsStore store((dir.path / "known_hosts").string());
    SSH::RunTrustedHostKeys run;
    const CryptoPP::SecByteBlock key = Key("key-A");

    struct Case {
        const char* name;
        SSH::HostKeyTrust firstAnswer;
        bool storedInFile;
    };
    for (const Case& c : {Case{"once", SSH::HostKeyTrust::AcceptOnce, false},
                          Case{"always", SSH::HostKeyTrust::AcceptAlways, true}}) {
        SCOPED_TRACE(c.name);
        run.Clear();
        std::filesystem::remove(store.Path());

        Connection first(store, run, c.firstAnswer);
        EXPECT_TRUE(first.handler.CheckHostKey(key, "ssh-rsa", false));
        EXPECT_EQ(first.question.asked.size(), 1u);
        EXPECT_EQ(store.Find("example", 22, "ssh-rsa", key) == SSH::KnownHostsStore::MATCH, c.storedInFile);
        EXPECT_EQ(run.Find("example", 22, "ssh-rsa", SSH::HostKeyFingerprint(key)), SSH::KnownHostsStore::MATCH);

        // A second connection in the same run: no question, even with a handler that would refuse.
        Connection second(store, run, SSH::HostKeyTrust::Refuse);
        EXPECT_TRUE(second.handler.CheckHostKey(key, "ssh-rsa", false));
        EXPECT_TRUE(second.question.asked.empty());

        // Another key of that algorithm on that server: refused as changed, without a question.
        Connection changed(store, run, SSH::HostKeyTrust::AcceptAlways);
        EXPECT_FALSE(changed.handler.CheckHostKey(Key("key-B"), "ssh-rsa", false));
        EXPECT_TRUE(changed.handler.KeyChanged());
        EXPECT_TRUE(changed.question.asked.empty());
        EXPECT_NE(store.Find("example", 22, "ssh-rsa", Key("key-B")), SSH::KnownHostsStore::MATCH);

        // Another port is another server: asked.
        Connection otherPort(store, run, SSH::HostKeyTrust::AcceptOnce, 2222);
        EXPECT_TRUE(otherPort.handler.CheckHostKey(Key("key-B"), "ssh-rsa", false));
        EXPECT_EQ(otherPort.question.asked.size(), 1u);
    }

    // A refusal is not remembered; without the run's keys every connection asks.
    run.Clear();
    std::filesystem::remove(store.Path());
    Connection refused(store, run, SSH::HostKeyTrust::Refuse);
    EXPECT_FALSE(refused.handler.CheckHostKey(key, "ssh-rsa", false));
    EXPECT_FALSE(refused.handler.KeyChanged());
    EXPECT_EQ(run.Find("example", 22, "ssh-rsa", SSH::HostKeyFingerprint(key)), SSH::KnownHostsStore::UNKNOWN);
    Question q;
    q.answer = SSH::HostKeyTrust::AcceptOnce;
    SSH::KnownHostsKeyHandler withoutRun(store, "example", 22, q.Fn());
    SSH::KnownHostsKeyHandler withoutRunAgain(store, "example", 22, q.Fn());
    EXPECT_TRUE(withoutRun.CheckHostKey(key, "ssh-rsa", false));
    EXPECT_TRUE(withoutRunAgain.CheckHostKey(key, "ssh-rsa", false));
    EXPECT_EQ(q.asked.size(), 2u);
}

TEST(SshRunTrustedHostKeys, AKeyChangedAgainstTheFileIsRefusedEvenWhenTheRunAcceptedIt)
{
    TempFolder dir;
    SSH::KnownHostsStore store((dir.path / "known_hosts").string());
    ASSERT_TRUE(store.Add("example", 22, "ssh-rsa", Key("key-A")));
    SSH::RunTrustedHostKeys run;
    run.Add("example", 22, "ssh-rsa", SSH::HostKeyFingerprint(Key("key-B")));
    Connection c(store, run, SSH::HostKeyTrust::AcceptAlways);
    EXPECT_FALSE(c.handler.CheckHostKey(Key("key-B"), "ssh-rsa", false));
    EXPECT_TRUE(c.handler.KeyChanged());
    EXPECT_TRUE(c.question.asked.empty());
}

// A store that is there but cannot be read (mode 000, or root's file left by a run with sudo) is
// never written over: its keys still hold once it is readable again, an "always" answer holds for
// the rest of the run, and the log says which file and why.
TEST(SshRunTrustedHostKeys, AStoreTheUserCannotReadIsNeverWrittenOver)
{
    testsupport::ExpectUnprivilegedRunPasses("SshRunTrustedHostKeysUnreadableChildHalf.*");
}

TEST(SshRunTrustedHostKeysUnreadableChildHalf, AnAlwaysAnswerHoldsForTheRunAndTheFileStaysAsItWas)
{
    std::string error;
    if (!testsupport::DropToUnprivilegedUser(&error)) {
        ASSERT_TRUE(error.empty()) << error;
        GTEST_SKIP() << "runs only as the child of SshRunTrustedHostKeys";
    }
    TempFolder dir;
    const std::string path = (dir.path / "known_hosts").string();
    SSH::KnownHostsStore store(path);
    ASSERT_TRUE(store.Add("first", 22, "ssh-rsa", Key("key-F")));
    ASSERT_TRUE(store.Add("second", 2222, "ssh-rsa", Key("key-S")));
    std::string before;
    {
        std::ifstream in(path);
        before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    std::vector<std::string> logged;
    store.log = [&logged](const std::string& line) { logged.push_back(line); };

    SSH::RunTrustedHostKeys run;
    Connection always(store, run, SSH::HostKeyTrust::AcceptAlways);
    EXPECT_TRUE(always.handler.CheckHostKey(Key("key-A"), "ssh-rsa", false));
    EXPECT_EQ(always.question.asked.size(), 1u);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("The known-hosts file " + path + " cannot be read ([13] Permission denied)"),
              std::string::npos)
        << logged[0];
    // Kept for the run: the next connection is not asked.
    Connection next(store, run, SSH::HostKeyTrust::Refuse);
    EXPECT_TRUE(next.handler.CheckHostKey(Key("key-A"), "ssh-rsa", false));
    EXPECT_TRUE(next.question.asked.empty());

    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    std::string after;
    {
        std::ifstream in(path);
        after.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(store.Find("first", 22, "ssh-rsa", Key("key-F")), SSH::KnownHostsStore::MATCH);
    EXPECT_EQ(store.Find("second", 2222, "ssh-rsa", Key("key-S")), SSH::KnownHostsStore::MATCH);
    // Nothing beside it but its (empty) lock file: no temporary file was left.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"known_hosts", "known_hosts.lock"}));
}

TEST(SshRunTrustedHostKeys, ConnectionsAtTheSameTimePutOneQuestion)
{
    TempFolder dir;
    SSH::KnownHostsStore store((dir.path / "known_hosts").string());
    SSH::RunTrustedHostKeys run;
    const CryptoPP::SecByteBlock key = Key("key-A");
    std::atomic<int> asked{0};
    auto slowOnce = [&](const std::string&, int, const std::string&, const std::string&) {
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));   // the user reads the question
        return SSH::HostKeyTrust::AcceptOnce;
    };
    constexpr int kConnections = 4;
    std::atomic<int> trusted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i)
        threads.emplace_back([&] {
            SSH::KnownHostsKeyHandler handler(store, "example", 22, slowOnce);
            handler.SetRunTrust(&run);
            if (handler.CheckHostKey(key, "ssh-rsa", false))
                ++trusted;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(trusted.load(), kConnections);
}

} // namespace
