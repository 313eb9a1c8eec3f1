// corvane-test: serial
// The client program as real processes, each test with its own copy of CorvaneClient and its own
// HOME and XDG folders (shared by the processes of one test, as the processes of one user are):
// the URL hand-over to a running instance or to one it starts, activation of the running instance,
// the single-instance lock, the marker files, /uninstall, the language switch and crash reports.
#include "client_processes.h"

#include "support/child_run.h"
#include "support/scoped_env.h"

#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

namespace {

using namespace clienttest;

class ClientStart : public CClientProcesses {};

// Stands between the starts of a test and a running instance, to see what crosses the channel: the
// instance's socket is moved aside and a listener of the test takes its name, keeps each message
// and passes it on to the instance, whose reply it gives back.
class CChannelTap {
public:
    CChannelTap(fs::path socket, fs::path aside)
        : m_Socket(std::move(socket)), m_Aside(std::move(aside))
    {
        fs::rename(m_Socket, m_Aside);
        const plib::TString instance = plib::TString::FromUtf8(m_Aside.string());
        m_Listener.Start(
            [this, instance](const plib::CChannelMessage& message) {
                {
                    std::lock_guard<std::mutex> guard(m_Lock);
                    m_Messages.push_back(message);
                }
                return plib::SendChannelMessageTo(instance, message, 20000);
            },
            plib::TString::FromUtf8(m_Socket.string()));
    }
    // The instance's socket goes back to its name (when the instance still has it).
    ~CChannelTap()
    {
        m_Listener.Stop();
        std::error_code error;
        fs::rename(m_Aside, m_Socket, error);
    }
    CChannelTap(const CChannelTap&) = delete;
    CChannelTap& operator=(const CChannelTap&) = delete;

    std::vector<plib::CChannelMessage> Messages() const
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Messages;
    }

private:
    fs::path m_Socket;
    fs::path m_Aside;
    plib::CChannelListener m_Listener;
    mutable std::mutex m_Lock;
    std::vector<plib::CChannelMessage> m_Messages;
};

// Every regular file under `folder` (the program's copy and its language modules left out), joined.
std::string ReadEveryFile(const fs::path& folder, const fs::path& program)
{
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file() || entry.path().parent_path() == program.parent_path())
            continue;
        all += entry.path().string() + "\n" + testsupport::ReadWholeFile(entry.path()) + "\n";
    }
    return all;
}

// The fields of an OPEN message as one text, as the log names the arguments not opened.
std::string NotOpenedFields(const plib::CChannelMessage& message)
{
    std::string named;
    for (std::size_t i = 1; i < message.Fields.size(); ++i)
        named += (i > 1 ? " " : "") + message.Fields[i].ToUtf8();
    return named;
}

} // namespace

TEST_F(ClientStart, UrlIsHandedToTheRunningInstanceWithoutItsPassword)
{
    plib::CProcess& first = Start();
    ASSERT_TRUE(WaitUntilListening(first.GetProcessId()));
    // Port 1: quick connect tries the URL and nothing listens there.
    const std::string url = "ftp://tester:secret@127.0.0.1:1/";

    const int handedOver = WaitForEnd(Start({url}), kProcessEndWait);
    EXPECT_TRUE(EndedWithZero(handedOver)) << handedOver;
    // The running instance logs the URL as it opens it: before it answers, or, while a dialog of
    // its own is open, once that is answered. Wait (with a limit) for its line.
    WaitFor([&] { return Logs().find("Open URL: ftp://tester:***@127.0.0.1:1/") != std::string::npos; }, kProcessEndWait);
    EXPECT_NE(Logs().find("Open URL: ftp://tester:***@127.0.0.1:1/"), std::string::npos) << Logs();
    EXPECT_EQ(Logs().find("secret"), std::string::npos);

    // Without arguments the second start only brings the first to the front.
    EXPECT_TRUE(EndedWithZero(WaitForEnd(Start(), kProcessEndWait)));
    EXPECT_NE(Logs().find("Another instance is already running, activating it's main window and terminating the "
                          "second instance."),
              std::string::npos);
    EXPECT_EQ(ListeningInstances(), std::vector<pid_t>{first.GetProcessId()});

    EXPECT_EQ(Send(first.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(EndedWithZero(WaitForEnd(first, kProcessEndWait)));
}

// Each argument is one URL: the first is handed over alone, the others are named in the log and to
// the user as not opened. No password reaches a log or a log file's name, whatever it holds and
// wherever the URL stands in its argument (after a quote, a bracket, "name=" or another word), and
// only the first URL's crosses the channel to the running instance. An argument that holds two URLs
// is two arguments; a password that the shell cut at a blank is hidden across the cut; a password
// with an unescaped '@' and "://" is hidden whole; "user:password@host:port" without a scheme too.
// At the end no file of the test's world holds a password.
TEST_F(ClientStart, PasswordsOfHandedOverUrlsStayOutOfTheLogsWhateverTheyHold)
{
    // The message that names the arguments not opened is answered (OK) from the answer file.
    testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|Only the first URL of the command line was opened=1\n");
    testsupport::CScopedEnv env;
    env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
    plib::CProcess& first = Start();
    ASSERT_TRUE(WaitUntilListening(first.GetProcessId()));
    // Port 1: quick connect tries each URL that reads and nothing listens there. Each password
    // holds a secret of its own, which no log line and no log file's name may hold.
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;
        std::string Logged;                // the first argument as the log shows it
        std::string NotOpened;             // the others as the log shows them; empty when none
        std::vector<std::string> Secrets;
        std::string Sent = {};             // the URL handed over when it is not the first argument whole
    };
    const std::vector<Case> cases = {
        {"'#'", {"ftp://dave:Zq#1secret@127.0.0.1:1/"}, "ftp://dave:***@127.0.0.1:1/", "", {"1secret"}},
        {"'?'", {"ftp://dave:Zq?2secret@127.0.0.1:1/pub/"}, "ftp://dave:***@127.0.0.1:1/pub/", "", {"2secret"}},
        {"'/'", {"sftp://dave:Zq/3secret@127.0.0.1:1/"}, "sftp://dave:***@127.0.0.1:1/", "", {"3secret"}},
        {"%23", {"ftp://dave:Zq%234secret@127.0.0.1:1/"}, "ftp://dave:***@127.0.0.1:1/", "", {"4secret"}},
        {"'@'", {"ftp://dave:Zq@5secret@127.0.0.1:1/"}, "ftp://dave:***@127.0.0.1:1/", "", {"5secret"}},
        {"a port-like start and '#'", {"ftp://dave:21#6secret@127.0.0.1:1/"}, "ftp://dave:***@127.0.0.1:1/", "",
         {"6secret"}},
        {"no password", {"ftp://dave@127.0.0.1:1/"}, "ftp://dave@127.0.0.1:1/", "", {}},
        {"no user", {"ftp://127.0.0.1:1/pub/"}, "ftp://127.0.0.1:1/pub/", "", {}},
        // A URL that does not begin its argument.
        {"in double quotes", {"\"ftp://dave:Qt1secret@127.0.0.1:1/\""}, "\"ftp://dave:***@127.0.0.1:1/\"", "",
         {"Qt1secret"}},
        {"after name=", {"url=ftp://erin:Qt2secret@127.0.0.1:1/"}, "url=ftp://erin:***@127.0.0.1:1/", "", {"Qt2secret"}},
        {"in angle brackets", {"<ftp://fay:Qt3secret@127.0.0.1:1/>"}, "<ftp://fay:***@127.0.0.1:1/>", "", {"Qt3secret"}},
        {"in single quotes", {"'sftp://ivy:Qt4secret@127.0.0.1:1/'"}, "'sftp://ivy:***@127.0.0.1:1/'", "", {"Qt4secret"}},
        // A word and ':' before a URL may as well be a user name whose password holds "://": all
        // from the first ':' to the last '@' is hidden.
        {"after another word", {"see:ftpsx://joe:Qt5#secret@127.0.0.1:1/"}, "see:***@127.0.0.1:1/", "",
         {"Qt5#secret", "5#secret"}},
        // Several URLs: the first is opened, the others are named, every URL's password hidden.
        {"two URLs with passwords",
         {"ftp://dave:Kb1secret@127.0.0.1:1/", "ftp://erin:Kb2secret@127.0.0.1:1/"},
         "ftp://dave:***@127.0.0.1:1/", "ftp://erin:***@127.0.0.1:1/",
         {"Kb1secret", "Kb2secret"}},
        {"a URL without a password, then one with",
         {"ftp://dave@127.0.0.1:1/", "sftp://erin:Kb3#secret@127.0.0.1:1/pub/"},
         "ftp://dave@127.0.0.1:1/", "sftp://erin:***@127.0.0.1:1/pub/",
         {"Kb3#secret", "3#secret"}},
        {"three URLs of three schemes",
         {"ftpsx://dave:Kb4secret@127.0.0.1:1/", "ftp://127.0.0.1:1/pub/", "ftpsi://erin:Kb5/secret@127.0.0.1:1/"},
         "ftpsx://dave:***@127.0.0.1:1/", "ftp://127.0.0.1:1/pub/ ftpsi://erin:***@127.0.0.1:1/",
         {"Kb4secret", "Kb5/secret", "5/secret"}},
        {"a password with a blank in the second URL",
         {"ftp://dave:Kb6secret@127.0.0.1:1/", "ftp://erin:Kb7 secret@127.0.0.1:1/"},
         "ftp://dave:***@127.0.0.1:1/", "ftp://erin:***@127.0.0.1:1/",
         {"Kb6secret", "Kb7"}},
        {"quoted URLs after the first",
         {"sftp://dave:Kb8secret@127.0.0.1:1/", "\"'ftpsi://gus:Kb9secret@127.0.0.1:1/'\"", "x=ftp://hal:Kc1secret@127.0.0.1:1/"},
         "sftp://dave:***@127.0.0.1:1/", "\"'ftpsi://gus:***@127.0.0.1:1/'\" x=ftp://hal:***@127.0.0.1:1/",
         {"Kb8secret", "Kb9secret", "Kc1secret"}},
        // One argument that holds two URLs (a quoted pair, a script's "$*") is two arguments.
        {"two URLs in one argument",
         {"ftp://dave:Kd1secret@127.0.0.1:1/pub sftp://erin:Kd2%23secret@127.0.0.1:1/"},
         "ftp://dave:***@127.0.0.1:1/pub", "sftp://erin:***@127.0.0.1:1/",
         {"Kd1secret", "Kd2", "2#secret"}, "ftp://dave:Kd1secret@127.0.0.1:1/pub"},
        {"three URLs in two arguments",
         {"ftpsx://dave@127.0.0.1:1/ \"ftp://erin:Kd3secret@127.0.0.1:1/\"", "sftp://fay:Kd4secret@127.0.0.1:1/"},
         "ftpsx://dave@127.0.0.1:1/", "\"ftp://erin:***@127.0.0.1:1/\" sftp://fay:***@127.0.0.1:1/",
         {"Kd3secret", "Kd4secret"}, "ftpsx://dave@127.0.0.1:1/"},
        // A password that the shell cut at a blank, in the first argument and in a later one.
        {"a password cut at a blank", {"ftp://zed:Sp1half", "Sp2half@127.0.0.1:1/"}, "ftp://zed:***",
         "***@127.0.0.1:1/", {"Sp1half", "Sp2half"}},
        {"a later password cut at blanks", {"ftp://dave@127.0.0.1:1/", "sftp://zed:Sp3half", "Sp4", "half@127.0.0.1:1/"},
         "ftp://dave@127.0.0.1:1/", "sftp://zed:*** *** ***@127.0.0.1:1/", {"Sp3half", "Sp4", "half@"}},
        // An unescaped '@' that a scheme and "://" follow: all of it is password.
        {"'@' and '://'", {"ftp://dave:Pq@ss://x9secret@127.0.0.1:1/"}, "ftp://dave:***@127.0.0.1:1/", "",
         {"Pq@ss", "x9secret"}},
        // No scheme: "user:password@host:port".
        {"no scheme", {"amy:Ns1secret@127.0.0.1:1"}, "amy:***@127.0.0.1:1", "", {"Ns1secret"}},
        {"no scheme after a URL", {"ftp://dave@127.0.0.1:1/", "amy:Ns2secret@127.0.0.1:1/pub"}, "ftp://dave@127.0.0.1:1/",
         "amy:***@127.0.0.1:1/pub", {"Ns2secret"}},
        // No scheme, cut by the shell at a blank: first and later.
        {"no scheme, cut at a blank", {"alice:NsC8a", "NsC8b@127.0.0.1:1"}, "alice:***", "***@127.0.0.1:1",
         {"NsC8a", "NsC8b"}},
        {"no scheme, cut at a blank later", {"ftp://dave@127.0.0.1:1/", "bob:NsC8c", "NsC8d@127.0.0.1:1"},
         "ftp://dave@127.0.0.1:1/", "bob:*** ***@127.0.0.1:1", {"NsC8c", "NsC8d"}},
        // A user name with an unencoded '@' (an e-mail log-in).
        {"an e-mail user name", {"ftp://bob@example.com:EmC9tok@127.0.0.1:1/"}, "ftp://bob@example.com:***@127.0.0.1:1/",
         "", {"EmC9tok"}},
        {"an e-mail user name after a URL", {"ftp://dave@127.0.0.1:1/", "ftp://bob@example.com:EmC9tak@127.0.0.1:1/"},
         "ftp://dave@127.0.0.1:1/", "ftp://bob@example.com:***@127.0.0.1:1/", {"EmC9tak"}},
        // No scheme, a user name that is not a plain word: an e-mail log-in, a domain, a blank.
        {"no scheme, an e-mail user name", {"bob@example.com:EmD1tok@127.0.0.1:1"}, "bob@example.com:***@127.0.0.1:1", "",
         {"EmD1tok"}},
        {"no scheme, an e-mail user name, cut at a blank", {"bob@example.com:EmD2a", "EmD2b@127.0.0.1:1"},
         "bob@example.com:***", "***@127.0.0.1:1", {"EmD2a", "EmD2b"}},
        {"no scheme, a domain user name", {"dom/alice:DmD3tok@127.0.0.1:1"}, "dom/alice:***@127.0.0.1:1", "",
         {"DmD3tok"}},
        {"no scheme, a user name with a blank", {"a b:BlD4tok@127.0.0.1:1"}, "a b:***@127.0.0.1:1", "", {"BlD4tok"}},
        // No scheme, a password that holds "://", whole and cut by the shell before and after it.
        {"no scheme, '://' in the password", {"alice:Sc1a://Sc1b@127.0.0.1:1"}, "alice:***@127.0.0.1:1", "",
         {"Sc1a", "Sc1b"}},
        {"no scheme, an e-mail user name, '://' in the password", {"bob@example.com:Sc2a://Sc2b@127.0.0.1:1"},
         "bob@example.com:***@127.0.0.1:1", "", {"Sc2a", "Sc2b"}},
        {"no scheme, '://' in the password, cut after it", {"alice:Sc3a://Sc3b", "Sc3c@127.0.0.1:1"}, "alice:***",
         "***@127.0.0.1:1", {"Sc3a", "Sc3b", "Sc3c"}},
        {"no scheme, an e-mail user name, '://' in the password, cut before it",
         {"bob@example.com:Sc4a", "Sc4b://Sc4c@127.0.0.1:1"}, "bob@example.com:***", "***@127.0.0.1:1",
         {"Sc4a", "Sc4b", "Sc4c"}},
    };
    const std::string answered = "Test answer: task \"Corvane Client\" \"\" -> 1\r\n";
    std::size_t questions = 0;
    CChannelTap tap(SocketOf(first.GetProcessId()), m_Home.Path() / "instance.sock");
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        const std::size_t sentBefore = tap.Messages().size();
        EXPECT_TRUE(EndedWithZero(WaitForEnd(Start(testCase.Arguments), kProcessEndWait)));
        // What crossed the channel: the first URL as given, the others hidden as the log names them.
        const std::vector<plib::CChannelMessage> sent = tap.Messages();
        ASSERT_EQ(sent.size(), sentBefore + 1);
        ASSERT_EQ(sent.back().Verb, plib::ChannelVerb::Open);
        ASSERT_FALSE(sent.back().Fields.empty());
        EXPECT_EQ(sent.back().Fields[0].ToUtf8(), testCase.Sent.empty() ? testCase.Arguments[0] : testCase.Sent);
        EXPECT_EQ(NotOpenedFields(sent.back()), testCase.NotOpened);
        // The handing start's line, then the running instance's, which it writes before it answers.
        EXPECT_NE(Logs().find("Handed the command line over to the running instance: " + testCase.Logged + "\r\n"),
                  std::string::npos)
            << Logs();
        const std::string opened = "Open URL: " + testCase.Logged + "\r\n";
        EXPECT_TRUE(WaitFor([&] { return Logs().find(opened) != std::string::npos; }, kProcessEndWait)) << Logs();
        if (!testCase.NotOpened.empty()) {
            const std::string named = "Only the first URL of the command line was opened; not opened: " + testCase.NotOpened + "\r\n";
            EXPECT_TRUE(WaitFor([&] { return Logs().find(named) != std::string::npos; }, kProcessEndWait)) << Logs();
            // The user is told too (the answer file answers the message).
            ++questions;
            EXPECT_TRUE(WaitFor([&] { return CountInLogs(answered) == questions; }, kProcessEndWait)) << Logs();
        }
    }
    EXPECT_EQ(Send(first.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(EndedWithZero(WaitForEnd(first, kProcessEndWait)));

    const std::string logs = Logs();
    EXPECT_EQ(logs.find("unanswered"), std::string::npos) << logs;
    const std::string world = ReadEveryFile(m_Home.Path(), Program());
    for (const Case& testCase : cases)
        for (const std::string& secret : testCase.Secrets)
            EXPECT_EQ(world.find(secret), std::string::npos) << testCase.Name << ": " << secret;
    std::string names;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(DataFolder() / "Logs", error))
        names += entry.path().filename().string() + "\n";
    EXPECT_NE(names.find("CorvaneClient.log"), std::string::npos) << names;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        for (const std::string& secret : testCase.Secrets) {
            EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in\n" << logs;
            EXPECT_EQ(names.find(secret), std::string::npos) << secret << " in\n" << names;
        }
    }
}

// However long the command line, its first URL goes over the channel at once: what stands for the
// arguments not opened is shortened (a long one to its beginning, and those that do not fit one
// message are counted), never refused for a minute with nothing opened. The start ends long
// before the hand-over's minute would have run out.
TEST_F(ClientStart, TheFirstUrlGoesOverHoweverLongTheArgumentsAfterIt)
{
    testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|Only the first URL of the command line was opened=1\n");
    testsupport::CScopedEnv env;
    env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
    plib::CProcess& first = Start();
    ASSERT_TRUE(WaitUntilListening(first.GetProcessId()));

    std::vector<std::string> many{"ftp://dave:Ln1secret@127.0.0.1:1/many/"};
    for (int i = 0; i < 2500; ++i)
        many.push_back("sftp://u" + std::to_string(i) + ":Ln2secret@127.0.0.1:1/folder/");
    const std::string path(70000, 'p');
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        std::string Logged;   // the first as the log shows it
    } cases[] = {
        {"a later URL with a 70,000-character path",
         {"ftp://dave:Ln3secret@127.0.0.1:1/long/", "ftp://erin:Ln4secret@127.0.0.1:1/" + path},
         "ftp://dave:***@127.0.0.1:1/long/"},
        {"2,500 later URLs", many, "ftp://dave:***@127.0.0.1:1/many/"},
    };
    CChannelTap tap(SocketOf(first.GetProcessId()), m_Home.Path() / "instance.sock");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::size_t sentBefore = tap.Messages().size();
        const auto started = Clock::now();
        EXPECT_TRUE(EndedWithZero(WaitForEnd(Start(row.Arguments), kProcessEndWait)));
        EXPECT_LT(ElapsedMilliseconds(started), kProcessEndWait);
        const std::vector<plib::CChannelMessage> sent = tap.Messages();
        ASSERT_EQ(sent.size(), sentBefore + 1);
        ASSERT_GE(sent.back().Fields.size(), 2u);
        EXPECT_EQ(sent.back().Fields[0].ToUtf8(), row.Arguments[0]);
        EXPECT_LE(plib::GetChannelMessageSize(sent.back()), plib::kMaxChannelFrame);

        const std::string opened = "Open URL: " + row.Logged + "\r\n";
        EXPECT_TRUE(WaitFor([&] { return Logs().find(opened) != std::string::npos; }, kProcessEndWait)) << opened;
        // The log names what crossed: each later argument hidden and cut to its beginning, then how
        // many more there were; together they are every later argument.
        const std::string named = "Only the first URL of the command line was opened; not opened: " + NotOpenedFields(sent.back()) + "\r\n";
        EXPECT_TRUE(WaitFor([&] { return Logs().find(named) != std::string::npos; }, kProcessEndWait));
        std::size_t shown = sent.back().Fields.size() - 1;
        std::size_t more = 0;
        const std::string last = sent.back().Fields.back().ToUtf8();
        if (last.rfind("and ", 0) == 0) {
            more = std::stoul(last.substr(4));
            --shown;
        }
        EXPECT_EQ(shown + more, row.Arguments.size() - 1);
        for (std::size_t i = 1; i <= shown; ++i) {
            const std::string field = sent.back().Fields[i].ToUtf8();
            EXPECT_EQ(field.find("secret"), std::string::npos) << field.substr(0, 300);
            EXPECT_EQ(field.find(":***@127.0.0.1:1/"), field.find(':', 6)) << field.substr(0, 300);
            EXPECT_LE(sent.back().Fields[i].Length(), 201);
        }
    }
    EXPECT_EQ(Send(first.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(EndedWithZero(WaitForEnd(first, kProcessEndWait)));
    const std::string world = ReadEveryFile(m_Home.Path(), Program());
    for (const char* secret : {"Ln1secret", "Ln2secret", "Ln3secret", "Ln4secret"})
        EXPECT_EQ(world.find(secret), std::string::npos) << secret;
}

TEST_F(ClientStart, UrlWithoutARunningInstanceStartsOneAndHandsItTheUrl)
{
    const std::string url = "sftp://tester:hidden@127.0.0.1:1/pub/";
    const int handedOver = WaitForEnd(Start({url}), kProcessEndWait);
    EXPECT_TRUE(EndedWithZero(handedOver)) << handedOver;
    const std::vector<pid_t> instances = ListeningInstances();
    ASSERT_EQ(instances.size(), 1u);
    // The instance it started logs the URL as it opens it: a dialog of its own open at that moment
    // holds the URL until it is answered. Wait (with a limit) for its line.
    WaitFor([&] { return Logs().find("Open URL: sftp://tester:***@127.0.0.1:1/pub/") != std::string::npos; }, kProcessEndWait);
    EXPECT_NE(Logs().find("Open URL: sftp://tester:***@127.0.0.1:1/pub/"), std::string::npos) << Logs();
    EXPECT_EQ(Logs().find("hidden"), std::string::npos);
    EXPECT_EQ(Send(instances[0], plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    // Not our child: wait for the process to end (and end it when it stays).
    EXPECT_TRUE(WaitForOtherEnd(instances[0], kProcessEndWait));
}

TEST_F(ClientStart, InstanceLockHeldElsewhereEndsTheNewStartAfterTenSeconds)
{
    fs::create_directories(ChannelFolder());
    fs::permissions(ChannelFolder().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(ChannelFolder(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path lockFile = ChannelFolder() / "corvane-The_CorvaneClient_Application.lock";
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    const auto started = Clock::now();
    plib::CProcess& client = Start();
    const int status = WaitForEnd(client, 10000 + kProcessEndWait);
    const long elapsed = ElapsedMilliseconds(started);
    ::close(lock);
    EXPECT_TRUE(EndedWithZero(status)) << status;
    // It gave up after its ten seconds, not at once and not only when the lock went.
    EXPECT_GE(elapsed, 9500);
    EXPECT_TRUE(ListeningInstances().empty());
}

TEST_F(ClientStart, MarkerFilesCloseOrEndTheClient)
{
    for (const std::string suffix : {".close", ".terminate"}) {
        SCOPED_TRACE(suffix);
        plib::CProcess& client = Start();
        ASSERT_TRUE(WaitUntilListening(client.GetProcessId()));
        Touch(suffix);
        const int status = WaitForEnd(client, kProcessEndWait);
        EXPECT_TRUE(EndedWithZero(status)) << status;
        fs::remove(Program().string() + suffix);
    }
}

TEST_F(ClientStart, MarkersLeftFromBeforeTheStartAreRemovedUnread)
{
    Touch(".close");
    Touch(".terminate");
    plib::CProcess& client = Start();
    ASSERT_TRUE(WaitUntilListening(client.GetProcessId()));
    EXPECT_EQ(WaitForEnd(client, 7000), kNotEnded);
    EXPECT_FALSE(fs::exists(Program().string() + ".close"));
    EXPECT_FALSE(fs::exists(Program().string() + ".terminate"));
    EXPECT_EQ(Send(client.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(EndedWithZero(WaitForEnd(client, kProcessEndWait)));
}

TEST_F(ClientStart, InstallRegistersAndUninstallUnregistersAndClosesTheRunningInstance)
{
    const fs::path desktopEntry = DataHome() / "applications" / "corvane-client.desktop";
    EXPECT_TRUE(EndedWithZero(WaitForEnd(Start({"/install"}), kProcessEndWait)));
    EXPECT_TRUE(fs::exists(desktopEntry));
    const fs::path updaterFile = DataHome() / "CorvaneUpdater" / "Config.xml";
    EXPECT_NE(testsupport::ReadWholeFile(updaterFile).find("Corvane Client"), std::string::npos);
    EXPECT_TRUE(ListeningInstances().empty());

    plib::CProcess& client = Start();
    ASSERT_TRUE(WaitUntilListening(client.GetProcessId()));
    EXPECT_TRUE(EndedWithZero(WaitForEnd(Start({"/uninstall"}), kProcessEndWait)));
    EXPECT_TRUE(EndedWithZero(WaitForEnd(client, kProcessEndWait)));
    EXPECT_FALSE(fs::exists(desktopEntry));
    EXPECT_EQ(testsupport::ReadWholeFile(updaterFile).find("Corvane Client"), std::string::npos);
}

// The files a run opens to write besides its stores (its log, the lock files beside the stores and
// the updater's registration file) are never written or made through what stands at their names: a
// link to a file elsewhere got the log's lines, a dangling link at the updater's lock had its target
// made by "/install", a FIFO at the log's name held the start for ever.
TEST_F(ClientStart, NoFileIsOpenedToWriteThroughWhatStandsAtItsName)
{
    const fs::path elsewhere = m_Home.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path victim = elsewhere / "victim.txt";
    const fs::path missing = elsewhere / "made.txt";
    const fs::path log = DataFolder() / "Logs" / "CorvaneClient.log";
    const fs::path updaterLock = DataHome() / "CorvaneUpdater" / "Config.xml.lock";
    const fs::path storeLock = DataFolder() / "Registry.reg.lock";
    enum EKind { kLinkToAFile, kDanglingLink, kFifo };
    struct SRow {
        const char* name;
        fs::path at;
        EKind kind;
        bool install;   // "/install"; otherwise a start and a close
    } const rows[] = {
        {"the log a link to a file elsewhere", log, kLinkToAFile, false},
        {"the log a dangling link", log, kDanglingLink, false},
        {"the log a FIFO", log, kFifo, false},
        {"the log a link to a file elsewhere, /install", log, kLinkToAFile, true},
        {"the updater's lock a dangling link, /install", updaterLock, kDanglingLink, true},
        {"the store's lock a dangling link", storeLock, kDanglingLink, false},
        {"the store's lock a link to a file elsewhere, /install", storeLock, kLinkToAFile, true},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(DataFolder() / "Logs");
        fs::remove(storeLock);
        fs::remove(updaterLock);
        fs::remove(missing);
        testsupport::WriteWholeFile(victim, "not the client's");
        fs::create_directories(row.at.parent_path());
        if (row.kind == kFifo)
            ASSERT_EQ(::mkfifo(row.at.c_str(), 0600), 0);
        else
            fs::create_symlink(row.kind == kLinkToAFile ? victim : missing, row.at);
        if (row.install) {
            EXPECT_TRUE(EndedWithZero(WaitForEnd(Start({"/install"}), kProcessEndWait)));
        } else {
            plib::CProcess& client = Start();
            ASSERT_TRUE(WaitUntilListening(client.GetProcessId())) << Logs();
            EXPECT_EQ(Send(client.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
            EXPECT_TRUE(EndedWithZero(WaitForEnd(client, kProcessEndWait)));
        }
        EXPECT_EQ(testsupport::ReadWholeFile(victim), "not the client's");
        EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
        // What stood there stays.
        const fs::file_status standing = fs::symlink_status(row.at);
        EXPECT_EQ(standing.type(), row.kind == kFifo ? fs::file_type::fifo : fs::file_type::symlink);
        if (row.at == storeLock) {
            // Said once, in words, however many changes of the store the run made.
            EXPECT_EQ(CountInLogs("The lock file " + storeLock.string() + " cannot be opened (a link stands there)"), 1u)
                << Logs();
        }
        fs::remove(row.at);
    }
}

// A folder at a store's name holds no store: the window says so at the start as it says an
// unreadable one, the close's failed save is said in the log once, and the copy of an earlier
// damage ("Registry.reg.broken") is kept as it was, never replaced by an empty one.
TEST_F(ClientStart, AFolderAtAStoresNameIsSaidAndKeepsTheCopyOfAnEarlierDamage)
{
    const fs::path answers = m_Home.Path() / "answers.txt";
    testsupport::CScopedEnv env;
    env.Set("CORVANE_TEST_ANSWERS", answers.string());
    const fs::path rows[] = {DataFolder() / "Registry.reg", DataFolder() / "UILayout.xml"};
    for (const fs::path& store : rows) {
        SCOPED_TRACE(store.string());
        fs::remove_all(DataFolder() / "Logs");
        fs::remove_all(store);   // the run before wrote it
        fs::create_directories(store / "inside");
        const fs::path earlier = store.string() + ".broken";
        const std::string damage = "[HKEY_NOWHERE\\Earlier]\n";
        ASSERT_TRUE(testsupport::WriteWholeFile(earlier, damage));
        // The message is answered only where it names the folder and why.
        testsupport::WriteWholeFile(answers, "task|" + store.string() + " ([21] Is a directory)=1\n");

        plib::CProcess& client = Start();
        ASSERT_TRUE(WaitUntilListening(client.GetProcessId())) << Logs();
        EXPECT_EQ(Send(client.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
        EXPECT_TRUE(EndedWithZero(WaitForEnd(client, kProcessEndWait))) << Logs();

        EXPECT_EQ(CountInLogs("Test answer: task"), 1u) << Logs();
        EXPECT_EQ(CountInLogs("-> 1"), 1u) << Logs();
        EXPECT_TRUE(fs::is_directory(store / "inside"));
        EXPECT_EQ(testsupport::ReadWholeFile(earlier), damage);
        EXPECT_FALSE(fs::exists(store.string() + ".broken-2"));
        EXPECT_EQ(Logs().find("a copy is kept"), std::string::npos) << Logs();
        if (store.filename() == "Registry.reg") {
            EXPECT_EQ(CountInLogs("The registry store " + store.string() + " could not be saved ([21] Is a directory)"), 1u)
                << Logs();
        }
        fs::remove_all(store);
        fs::remove(earlier);
    }
}

// "/install" ends with a code other than 0 when a store refused its registration: a damaged store
// whose copy cannot be kept (a folder stands at its ".broken" name) is not written, so the
// registration is not there. Such a run once ended with 0 as if it had registered.
TEST_F(ClientStart, InstallEndsWithAFailureWhenAStoreRefusedItsRegistration)
{
    struct SCase {
        const char* name;
        fs::path store;  // empty: every store sound
        std::string damaged;
    } const cases[] = {
        {"every store sound", {}, {}},
        {"the updater's list damaged", DataHome() / "CorvaneUpdater" / "Config.xml", "<Items><Item><AppName>Other"},
        {"the registry store damaged", DataFolder() / "Registry.reg", "[HKEY_NOWHERE\\X]\n\"C\"=\"3\"\n"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path broken = c.store.string() + ".broken";
        if (!c.store.empty()) {
            fs::create_directories(c.store.parent_path());
            ASSERT_TRUE(testsupport::WriteWholeFile(c.store, c.damaged));
            fs::create_directory(broken);
        }
        const int code = WaitForEnd(Start({"/install"}), kProcessEndWait);
        EXPECT_NE(code, kNotEnded);
        EXPECT_EQ(EndedWithZero(code), c.store.empty()) << code;
        if (!c.store.empty()) {
            EXPECT_EQ(testsupport::ReadWholeFile(c.store), c.damaged);
            fs::remove(c.store);
            fs::remove(broken);
        }
    }
}

TEST_F(ClientStart, LanguageSwitchAloneStartsOneInstance)
{
    plib::CProcess& client = Start({"/language=RUS"});
    ASSERT_TRUE(WaitUntilListening(client.GetProcessId()));
    EXPECT_EQ(ListeningInstances(), std::vector<pid_t>{client.GetProcessId()});
    EXPECT_NE(testsupport::ReadWholeFile(DataFolder() / "Language.xml").find("RUS"), std::string::npos);
    EXPECT_EQ(Logs().find("/language"), std::string::npos);
    EXPECT_EQ(Send(client.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(EndedWithZero(WaitForEnd(client, kProcessEndWait)));
}

// "/language" keeps only a language the client has; any other value (a URL that followed the bare
// switch, a typing error) is not kept, is said in the log and to the user, and is taken as a URL
// like any other argument. The language file is the user's own (0600) and never holds a URL.
TEST_F(ClientStart, TheLanguageSwitchKeepsOnlyALanguageOfTheClient)
{
    // Once Russian is kept, the starts that follow ask in Russian.
    testsupport::WriteWholeFile(m_Home.Path() / "answers.txt",
                                "task|names no language of the client=1\ntask|указан не язык клиента=1\n");
    testsupport::CScopedEnv env;
    env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
    plib::CProcess& first = Start();
    ASSERT_TRUE(WaitUntilListening(first.GetProcessId()));
    const fs::path file = DataFolder() / "Language.xml";
    auto mode = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        const char* Kept;        // the language the file holds afterwards (null: no file)
        bool Refused;
        std::string Logged;      // the URL opened, as the log shows it
    } cases[] = {
        {"a URL after the bare switch", {"/language", "ftp://tg:Lg1secret@127.0.0.1:1/"}, nullptr, true,
         "ftp://tg:***@127.0.0.1:1/"},
        {"a URL as the switch's value", {"/language=sftp://tg:Lg2secret@127.0.0.1:1/"}, nullptr, true,
         "sftp://tg:***@127.0.0.1:1/"},
        {"a language, then a URL", {"/language", "RUS", "ftp://127.0.0.1:1/pub/"}, "RUS", false, "ftp://127.0.0.1:1/pub/"},
        {"an address as the switch's value", {"/language=127.0.0.1:1"}, "RUS", true, "127.0.0.1:1"},
    };
    const std::string refusal = "is not one of the program's languages (ENU, RUS, UKR); the language stays as it was.";
    const std::string answered = "Test answer: task \"Corvane Client\" \"\" -> 1\r\n";
    std::size_t refused = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        EXPECT_TRUE(EndedWithZero(WaitForEnd(Start(row.Arguments), kProcessEndWait)));
        if (row.Refused)
            ++refused;
        EXPECT_EQ(CountInLogs(refusal), refused) << Logs();
        EXPECT_EQ(CountInLogs(answered), refused) << Logs();
        const std::string opened = "Open URL: " + row.Logged + "\r\n";
        EXPECT_TRUE(WaitFor([&] { return Logs().find(opened) != std::string::npos; }, kProcessEndWait)) << Logs();
        if (!row.Kept) {
            EXPECT_FALSE(fs::exists(file));
            continue;
        }
        EXPECT_NE(testsupport::ReadWholeFile(file).find(std::string("<LanguageId>") + row.Kept + "</LanguageId>"),
                  std::string::npos)
            << testsupport::ReadWholeFile(file);
        EXPECT_EQ(mode(file), 0600);
    }
    EXPECT_EQ(Send(first.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(EndedWithZero(WaitForEnd(first, kProcessEndWait)));
    const std::string world = ReadEveryFile(m_Home.Path(), Program());
    for (const char* secret : {"Lg1secret", "Lg2secret"})
        EXPECT_EQ(world.find(secret), std::string::npos) << secret;
}

// A first start in Russian, as the language module is installed beside the program: the first-start
// question comes in Russian, its headline and its text (the answer file's rule matches the Russian
// text only, and the log names the headline of the question it answered).
TEST_F(ClientStart, AFirstStartInRussianAsksTheHandlerQuestionInRussian)
{
    fs::remove(DataFolder() / "DefaultHandler.xml");
    fs::copy_file(BuiltProgram().parent_path() / "CorvaneClient_RUS.lang",
                  Program().parent_path() / "CorvaneClient_RUS.lang");
    testsupport::WriteWholeFile(m_Home.Path() / "answers.txt",
                                "task|Corvane сейчас не является программой передачи файлов по умолчанию=7\n");
    testsupport::CScopedEnv env;
    env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());

    plib::CProcess& client = Start({"/language=RUS"});
    ASSERT_TRUE(WaitUntilListening(client.GetProcessId()));
    const std::string answered = "\"Программа передачи файлов по умолчанию\" -> 7";
    EXPECT_TRUE(WaitFor([&] { return Logs().find(answered) != std::string::npos; }, 30000)) << Logs();
    EXPECT_EQ(Logs().find("Default file transfer handler"), std::string::npos) << Logs();
    EXPECT_EQ(Logs().find("-> unanswered"), std::string::npos) << Logs();
    EXPECT_EQ(Send(client.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(EndedWithZero(WaitForEnd(client, kProcessEndWait)));
}

TEST_F(ClientStart, FatalSignalLeavesAPrivateReportWithBacktraceAndStamp)
{
    plib::CProcess& client = Start();
    ASSERT_TRUE(WaitUntilListening(client.GetProcessId()));
    ASSERT_EQ(::kill(client.GetProcessId(), SIGSEGV), 0);
    const int status = WaitForEnd(client, kProcessEndWait);
    ASSERT_NE(status, kNotEnded);
    EXPECT_EQ(status, 128 + SIGSEGV);

    std::vector<fs::path> reports;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(DataFolder() / "Crashes", error))
        reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(reports[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string report = testsupport::ReadWholeFile(reports[0]);
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(Build: [A-Z][a-z]{2} [ 0-9]\d \d{4} \d{2}:\d{2}:\d{2}\n)")))
        << report;
    EXPECT_NE(report.find("Signal: 11 (SEGV)"), std::string::npos) << report;
    const std::size_t backtrace = report.find("Backtrace:\n");
    ASSERT_NE(backtrace, std::string::npos);
    // At least the handler's own frames and the frame it interrupted.
    const std::string frames = report.substr(backtrace);
    EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 3) << report;
    EXPECT_NE(frames.find("CorvaneClient"), std::string::npos) << report;
}

TEST_F(ClientStart, DamagedDockingStateIsResetAfterOneRestart)
{
    // A first run leaves a docking state behind; a damaged one takes its place.
    plib::CProcess& first = Start();
    ASSERT_TRUE(WaitUntilListening(first.GetProcessId()));
    EXPECT_EQ(Send(first.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    ASSERT_TRUE(EndedWithZero(WaitForEnd(first, kProcessEndWait)));
    const fs::path store = DataFolder() / "Registry.reg";
    std::string text = testsupport::ReadWholeFile(store);
    const std::regex state(R"("DockState"="[^"]*")");
    ASSERT_TRUE(std::regex_search(text, state)) << text;
    testsupport::WriteWholeFile(store, std::regex_replace(text, state, R"("DockState"="bm90IGEgZG9jayBzdGF0ZQ==")"));

    // The start that meets it deletes it, starts the program again and ends.
    plib::CProcess& damaged = Start();
    EXPECT_TRUE(EndedWithZero(WaitForEnd(damaged, kProcessEndWait)));
    std::vector<pid_t> instances;
    const auto started = Clock::now();
    while (instances.empty() && ElapsedMilliseconds(started) < kProcessEndWait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        instances = ListeningInstances();
    }
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_NE(instances[0], damaged.GetProcessId());
    ASSERT_TRUE(WaitUntilListening(instances[0]));
    // The new process found no state and reset the layout, once.
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Couldn't load UI state, resetting layout"), std::string::npos) << logs;
    EXPECT_EQ(Send(instances[0], plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    EXPECT_TRUE(WaitForOtherEnd(instances[0], kProcessEndWait));
    // It saved a sound state again; the store as it was before the damaged state went is kept aside.
    EXPECT_EQ(testsupport::ReadWholeFile(store).find("bm90IGEgZG9jayBzdGF0ZQ=="), std::string::npos);
    EXPECT_TRUE(std::regex_search(testsupport::ReadWholeFile(store), state));
    EXPECT_NE(testsupport::ReadWholeFile(DataFolder() / "Registry.reg.broken").find("bm90IGEgZG9jayBzdGF0ZQ=="), std::string::npos);
    EXPECT_NE(logs.find("a copy is kept as " + (DataFolder() / "Registry.reg.broken").string()), std::string::npos) << logs;
}

// A FIFO in place of a settings file or store is not opened (an open would wait for a writer for
// good): the client starts, listens and closes as with the file missing. Each once hung the start.
TEST_F(ClientStart, AFifoInPlaceOfASettingsFileIsNotOpened)
{
    const char* const files[] = {"Registry.reg", "GeneralOptions.xml", "TransferOptions.xml", "TextFilesOptions.xml",
                                 "DoNotFilesOptions.xml", "LoggingOptions.xml", "Language.xml", "DefaultHandler.xml",
                                 "UILayout.xml", "CorvaneClientServers.xml"};
    // Unread, DefaultHandler.xml leaves the start-up question to ask: it is answered "No" (7).
    testsupport::WriteWholeFile(m_Home.Path() / "answers.txt", "task|Default file transfer handler=7\n");
    testsupport::CScopedEnv env;
    env.Set("CORVANE_TEST_ANSWERS", (m_Home.Path() / "answers.txt").string());
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const fs::path path = DataFolder() / file;
        const std::string handler = testsupport::ReadWholeFile(DataFolder() / "DefaultHandler.xml");
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        plib::CProcess& client = Start();
        EXPECT_TRUE(WaitUntilListening(client.GetProcessId(), 30000)) << Logs();
        EXPECT_EQ(Send(client.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
        EXPECT_TRUE(EndedWithZero(WaitForEnd(client, kProcessEndWait))) << Logs();
        if (client.GetExitCode() == STILL_ACTIVE)
            ::kill(client.GetProcessId(), SIGKILL);
        fs::remove(path);
        if (std::string(file) == "DefaultHandler.xml")
            testsupport::WriteWholeFile(path, handler);
    }
}

// A link at the layout file's name (the transfer records hold passwords) is replaced at the close
// by the user's own file of mode 0600; what it pointed to keeps its mode and content: another file
// of the user's readable by all, or a device (a private copy of /dev/zero; a run as root once made
// such a device 0600 and so locked every other user out of it).
TEST_F(ClientStart, ALinkAtTheLayoutFilesNameIsReplacedAndWhatItPointsToStaysAsItWas)
{
    plib::CProcess& first = Start();
    ASSERT_TRUE(WaitUntilListening(first.GetProcessId()));
    ASSERT_EQ(Send(first.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    ASSERT_TRUE(EndedWithZero(WaitForEnd(first, kProcessEndWait)));
    const fs::path layout = DataFolder() / "UILayout.xml";
    const fs::path target = m_Home.Path() / "elsewhere";
    const std::string sound = testsupport::ReadWholeFile(layout);
    ASSERT_FALSE(sound.empty());

    struct SRow {
        const char* name;
        bool device;
    };
    const SRow rows[] = {
        {"a link to a file readable by all", false},
        {"a link to a character device", true},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.device && ::geteuid() != 0)
            continue;
        fs::remove(layout);
        fs::remove(target);
        if (row.device) {
            ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
        } else {
            testsupport::WriteWholeFile(target, sound);
        }
        ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
        fs::create_symlink(target, layout);
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);

        plib::CProcess& client = Start();
        ASSERT_TRUE(WaitUntilListening(client.GetProcessId())) << Logs();
        EXPECT_EQ(Send(client.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
        EXPECT_TRUE(EndedWithZero(WaitForEnd(client, kProcessEndWait)));

        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (!row.device) {
            EXPECT_EQ(testsupport::ReadWholeFile(target), sound);
        }
        struct stat written {};
        ASSERT_EQ(::lstat(layout.c_str(), &written), 0);
        EXPECT_TRUE(S_ISREG(written.st_mode));
        EXPECT_EQ(written.st_mode & 07777, 0600u);
        EXPECT_FALSE(testsupport::ReadWholeFile(layout).empty());
    }
    fs::remove(target);
}

// A settings file or store that the user cannot read (mode 000; what a run with sudo leaves is
// root's file in the user's folder) is never written over: the client starts and closes with what
// it could read, and the log names the file and why. (The stores that a user's action changes are
// in the settings stores' table.)
TEST(ClientStartUnreadableFiles, ASettingsFileTheUserCannotReadIsNeverWrittenOver)
{
    testsupport::ExpectUnprivilegedRunPasses("ClientStartUnreadableChildHalf.*");
}

class ClientStartUnreadableChildHalf : public CClientProcesses {};

TEST_F(ClientStartUnreadableChildHalf, EachFileStaysAsItWasThroughAStartAndAClose)
{
    std::string error;
    if (!testsupport::DropToUnprivilegedUser(&error)) {
        ASSERT_TRUE(error.empty()) << error;
        GTEST_SKIP() << "runs only as the child of ClientStartUnreadableFiles";
    }
    // A first run writes the files that every run writes: the layout at the close, the store with
    // the window's place and docking state.
    plib::CProcess& first = Start();
    ASSERT_TRUE(WaitUntilListening(first.GetProcessId())) << Logs();
    ASSERT_EQ(Send(first.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    ASSERT_TRUE(EndedWithZero(WaitForEnd(first, kProcessEndWait))) << Logs();

    const fs::path files[] = {
        DataFolder() / "UILayout.xml",
        DataFolder() / "Registry.reg",
    };
    // The window says it once at the start, naming the file and why: the message is answered only
    // where it names them.
    const fs::path answers = DataFolder().parent_path() / "answers.txt";
    testsupport::CScopedEnv env;
    env.Set("CORVANE_TEST_ANSWERS", answers.string());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const std::string saved = testsupport::ReadWholeFile(file);
        ASSERT_FALSE(saved.empty());
        ASSERT_EQ(::chmod(file.c_str(), 0), 0);
        fs::remove_all(DataFolder() / "Logs");
        testsupport::WriteWholeFile(answers, "task|" + file.string() + " ([13] Permission denied)=1\n");

        plib::CProcess& client = Start();
        ASSERT_TRUE(WaitUntilListening(client.GetProcessId())) << Logs();
        EXPECT_EQ(Send(client.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
        EXPECT_TRUE(EndedWithZero(WaitForEnd(client, kProcessEndWait))) << Logs();

        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0u) << "the file is the one that stood there";
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        EXPECT_EQ(testsupport::ReadWholeFile(file), saved);
        EXPECT_FALSE(fs::exists(file.string() + ".broken"));
        EXPECT_NE(Logs().find(file.string()), std::string::npos) << Logs();
        EXPECT_NE(Logs().find("[13] Permission denied"), std::string::npos) << Logs();
        // Once, however often the run tried to change it.
        EXPECT_EQ(CountInLogs("The file " + file.string() + " cannot be read ([13] Permission denied)"), 1u) << Logs();
        EXPECT_EQ(CountInLogs("Test answer: task"), 1u) << Logs();
        EXPECT_EQ(CountInLogs("-> 1"), 1u) << Logs();
    }
}

// Files that hold a password are the user's own whatever they were before, and so is the data
// folder: a restored folder (0755) is narrowed to 0700 at the start, and the layout file (its
// transfer records hold the servers' passwords), old (0644) or new, is 0600 after the close; an
// old copy of a damaged one (0644) is 0600 once the damaged file is kept aside in it.
TEST_F(ClientStart, FilesThatHoldPasswordsAndTheirFolderAreTheUsersOwn)
{
    // A sound layout from a first run, with a record that holds a password.
    plib::CProcess& first = Start();
    ASSERT_TRUE(WaitUntilListening(first.GetProcessId()));
    ASSERT_EQ(Send(first.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
    ASSERT_TRUE(EndedWithZero(WaitForEnd(first, kProcessEndWait)));
    const fs::path layout = DataFolder() / "UILayout.xml";
    const fs::path broken = DataFolder() / "UILayout.xml.broken";
    const std::string sound = testsupport::ReadWholeFile(layout);
    ASSERT_FALSE(sound.empty());

    auto mode = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    struct SRow {
        const char* name;
        int folderMode;     // the data folder's mode before the start
        int layoutMode;     // the layout file's before (-1: none)
        int brokenMode;     // an old copy of a damaged layout (-1: none; the layout is then sound)
    };
    const SRow rows[] = {
        {"an old 0644 file in a 0755 folder", 0755, 0644, -1},
        {"a new file in a 0755 folder", 0755, -1, -1},
        {"a damaged file, an old 0644 copy of one", 0700, 0644, 0644},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(layout);
        fs::remove(broken);
        if (row.layoutMode >= 0) {
            testsupport::WriteWholeFile(layout, row.brokenMode >= 0 ? sound.substr(0, sound.size() / 2 & ~std::size_t{1}) : sound);
            ASSERT_EQ(::chmod(layout.c_str(), static_cast<mode_t>(row.layoutMode)), 0);
        }
        if (row.brokenMode >= 0) {
            testsupport::WriteWholeFile(broken, "an older copy");
            ASSERT_EQ(::chmod(broken.c_str(), static_cast<mode_t>(row.brokenMode)), 0);
        }
        ASSERT_EQ(::chmod(DataFolder().c_str(), static_cast<mode_t>(row.folderMode)), 0);
        plib::CProcess& client = Start();
        ASSERT_TRUE(WaitUntilListening(client.GetProcessId())) << Logs();
        EXPECT_EQ(mode(DataFolder()), 0700);
        if (row.brokenMode >= 0) {
            // The older copy is never written over: the new one goes beside it, the user's own.
            const fs::path second = broken.string() + "-2";
            EXPECT_EQ(testsupport::ReadWholeFile(broken), "an older copy");
            EXPECT_EQ(mode(second), 0600);
            EXPECT_NE(testsupport::ReadWholeFile(second), "an older copy");
            fs::remove(second);
        }
        EXPECT_EQ(Send(client.GetProcessId(), plib::ChannelVerb::Close), plib::ChannelReply::Ok);
        EXPECT_TRUE(EndedWithZero(WaitForEnd(client, kProcessEndWait)));
        EXPECT_EQ(mode(layout), 0600);
    }
}
