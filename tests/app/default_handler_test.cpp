// corvane-test: sanitize
// Taking the URL schemes over at start-up and giving them back, on the desktop's own files: the
// question and its stored answers, mimeapps.list with the previous entries in the backup files,
// the default-application lookup, and the desktop entry of a client installed under a path with
// blanks, started by the desktop with a URL that holds a blank.
#include "app/default_handler_check.h"
#include "language/client_resources.h"
#include "language/language_file.h"
#include "url_handlers/default_handler.h"
#include "url_handlers/desktop_associations.h"
#include "base/test_answers.h"
#include "../uikit/kit_test_app.h"
#include "support/tstring_printer.h"
#include "../url_handlers/url_handler_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using plib::TString;

namespace {

// Index i names the same scheme here as in kSchemes (ftp for "FTP", sftp for "SFTP", and so on),
// and the take-over test pairs the two arrays by index, so both must keep the same order.
const char* const kMimeTypes[] = {"x-scheme-handler/ftp", "x-scheme-handler/sftp", "x-scheme-handler/ftpsx",
                                  "x-scheme-handler/ftpsi"};
// The scheme names in the mixed case that the take-over and give-back functions and the session's
// Backup accept.
const std::vector<std::string> kSchemes = {"FTP", "SFTP", "FTPSx", "FTPSi"};

// The user's mimeapps.list before each test. Of the four schemes, only ftp has a previous default
// (other-ftp.desktop), so only its backup names an entry. The comment, the text/plain line and the
// Added Associations group must come through a take-over unchanged, and tests that expect no write
// compare the whole file against this text.
const std::string kSeededList = "# kept as it is\n"
                                "[Default Applications]\n"
                                "text/plain=editor.desktop\n"
                                "x-scheme-handler/ftp=other-ftp.desktop\n"
                                "\n"
                                "[Added Associations]\n"
                                "x-scheme-handler/ftp=other-ftp.desktop;\n";

// A session whose user list names other-ftp.desktop (installed) for ftp, with the client's desktop
// entry installed and the questions answered by the test's own rule.
class DefaultHandler : public ::testing::Test {
protected:
    // The application and the client's resources come first. The two other applications are
    // installed before the list names them, because the lookup skips entries that are not
    // installed.
    void SetUp() override
    {
        kittest::EnsureApplication();
        RegisterClientResources();
        m_Session.InstallOtherApplication("other-ftp.desktop");
        m_Session.InstallOtherApplication("other-sftp.desktop");
        // This seeded list replaces whatever mimeapps.list the session started with, so every test
        // begins from kSeededList.
        ASSERT_TRUE(testsupport::WriteWholeFile(m_Session.UserList(), kSeededList));
        // Only questions of kind "task" are recorded and answered with m_Answer, which each test
        // sets before calling CheckDefaultHandler. For any other kind the hook returns nullopt.
        plib::SetTestAnswerFunction([this](const plib::CTestQuestion& question) -> std::optional<TString> {
            if (question.Kind != TString(L"task")) return std::nullopt;
            m_Questions.push_back(question);
            return m_Answer;
        });
    }
    // The hook captures this, so it is cleared before the fixture goes away.
    void TearDown() override { plib::SetTestAnswerFunction({}); }

    // Reads the backup the session keeps for one scheme, named as in kSchemes.
    std::string Backup(const std::string& scheme) const { return testsupport::ReadWholeFile(m_Session.Backup(scheme)); }
    std::string UserList() const { return testsupport::ReadWholeFile(m_Session.UserList()); }

    // The desktop session whose user list, backups and config folders the tests read and write.
    urltest::CDesktopSession m_Session;
    // The answer the hook gives, as a button and box-state pair, for example "6,checked".
    TString m_Answer;
    // Each recorded question, so a test can count how often CheckDefaultHandler asked.
    std::vector<plib::CTestQuestion> m_Questions;
};

TEST_F(DefaultHandler, YesWithTheBoxTickedStoresOneAndTakesEverySchemeOver)
{
    // One question covers all four schemes: it must be asked once and list every scheme's URL
    // prefix.
    m_Answer = L"6,checked";
    CheckDefaultHandler();

    ASSERT_EQ(m_Questions.size(), 1u);
    EXPECT_EQ(m_Questions[0].Title, TString(L"Corvane Client"));
    EXPECT_EQ(m_Questions[0].MainInstruction, TString(L"Default file transfer handler"));
    bool listed = false;
    for (const TString& text : m_Questions[0].Texts)
        listed = listed || text.Find(L"the following URLs: ftp://, sftp://, ftpsx://, ftpsi://.") >= 0;
    EXPECT_TRUE(listed);

    // A ticked box stores the answer as DefaultHandler 1.
    EXPECT_EQ(CDefaultHandlerOptions().DefaultHandler, 1);
    for (std::size_t i = 0; i < kSchemes.size(); ++i) {
        SCOPED_TRACE(kSchemes[i]);
        EXPECT_TRUE(IsDefaultHandlerFor(TString(kSchemes[i])));
        EXPECT_EQ(urltest::CDesktopSession::XdgMimeDefault(kMimeTypes[i]), "corvane-client.desktop");
        // ftp's backup holds the entry it replaced. The other three schemes had no previous
        // default, so their backups read "none".
        EXPECT_EQ(Backup(kSchemes[i]), i == 0 ? "other-ftp.desktop\n" : "none\n");
    }
    // Every other line of the list stays.
    const std::string list = UserList();
    for (const char* line : {"# kept as it is\n", "text/plain=editor.desktop\n", "[Added Associations]\n",
                             "x-scheme-handler/ftp=other-ftp.desktop;\n"})
        EXPECT_NE(list.find(line), std::string::npos) << line;
    // No scheme is left unhandled after the take-over.
    EXPECT_TRUE(GetUnhandledSchemes().empty());

    // Handled schemes ask nothing more and keep their backups.
    CheckDefaultHandler();
    // Every scheme is handled now, so the second check asks nothing and leaves ftp's backup as it
    // was.
    EXPECT_EQ(m_Questions.size(), 1u);
    EXPECT_EQ(Backup("FTP"), "other-ftp.desktop\n");
}

TEST_F(DefaultHandler, NoStoresZeroOnlyWithTheBoxTicked)
{
    // Only with the box ticked is the answer stored. The stored answer keeps the second check from
    // asking again (1 question), while an unticked box asks again (2 questions).
    struct Case {
        const wchar_t* answer;
        bool stored;
        std::size_t questionsAfterSecondCheck;
    } cases[] = {
        {L"7,checked", true, 1},
        {L"7,unchecked", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TString(c.answer).ToUtf8());
        // Each case starts with no stored answer and no recorded questions, so the first case
        // cannot decide the second.
        fs::remove(GetDefaultHandlerFile().ToAnsi());
        m_Questions.clear();
        m_Answer = c.answer;
        CheckDefaultHandler();
        // The options file exists after the check only when the box was ticked.
        EXPECT_EQ(PathExists(GetDefaultHandlerFile()), c.stored);
        if (c.stored) {
            EXPECT_EQ(CDefaultHandlerOptions().DefaultHandler, 0);
            // The user's own, as the other files of the data folder.
            EXPECT_EQ(fs::status(GetDefaultHandlerFile().ToAnsi()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        CheckDefaultHandler();
        EXPECT_EQ(m_Questions.size(), c.questionsAfterSecondCheck);
        // Neither answer takes any scheme over: all four stay unhandled, the user list is
        // byte-for-byte the seed, and no ftp backup is written.
        EXPECT_EQ(GetUnhandledSchemes().size(), 4u);
        EXPECT_EQ(UserList(), kSeededList);
        EXPECT_FALSE(fs::exists(m_Session.Backup("FTP")));
    }
}

TEST_F(DefaultHandler, StoredChoiceDecidesWithoutAsking)
{
    // A stored file decides without a question. DefaultHandler 1 with no ProtocolsToHandle leaves
    // nothing to take over, 0 refuses, and 2 takes over only the listed FTP scheme, so SFTP is
    // never taken.
    struct Case {
        const char* file;
        bool takenOver;
    } cases[] = {
        {"<Root><DefaultHandler>1</DefaultHandler></Root>", false},  // no schemes to look after
        {"<Root><DefaultHandler>0</DefaultHandler><ProtocolsToHandle>FTP</ProtocolsToHandle></Root>", false},
        {"<Root><DefaultHandler>2</DefaultHandler><ProtocolsToHandle>FTP</ProtocolsToHandle></Root>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(testsupport::WriteWholeFile(GetDefaultHandlerFile().ToAnsi(), c.file));
        CheckDefaultHandler();
        EXPECT_TRUE(m_Questions.empty());
        EXPECT_EQ(IsDefaultHandlerFor(L"FTP"), c.takenOver);
        EXPECT_FALSE(IsDefaultHandlerFor(L"SFTP"));
        // The list is unchanged only where nothing was taken over. After a take-over it differs
        // from the seed.
        if (!c.takenOver) {
            EXPECT_EQ(UserList(), kSeededList);
        }
    }
}

TEST_F(DefaultHandler, OptionsFileRoundTripsAndABrokenFileKeepsTheDefaults)
{
    CDefaultHandlerOptions options;
    // A fresh options object without a readable file holds -1 and all four schemes.
    EXPECT_EQ(options.DefaultHandler, -1);
    EXPECT_EQ(options.ProtocolsToHandle, (std::vector<TString> {L"FTP", L"SFTP", L"FTPSx", L"FTPSi"}));

    options.DefaultHandler = 1;
    options.ProtocolsToHandle = {L"SFTP", L"FTP"};
    ASSERT_TRUE(options.Save());
    const std::string text = testsupport::ReadWholeFile(GetDefaultHandlerFile().ToAnsi());
    EXPECT_NE(text.find("<DefaultHandler>1</DefaultHandler>"), std::string::npos) << text;
    // ProtocolsToHandle is saved in its own order (SFTP before FTP) and loads back in that same
    // order.
    EXPECT_LT(text.find("<ProtocolsToHandle>SFTP</ProtocolsToHandle>"), text.find("<ProtocolsToHandle>FTP</ProtocolsToHandle>"));
    CDefaultHandlerOptions loaded;
    EXPECT_EQ(loaded.DefaultHandler, 1);
    EXPECT_EQ(loaded.ProtocolsToHandle, options.ProtocolsToHandle);

    ASSERT_TRUE(testsupport::WriteWholeFile(GetDefaultHandlerFile().ToAnsi(), "<Root><DefaultHandler>1</Def"));
    CDefaultHandlerOptions broken;
    EXPECT_EQ(broken.DefaultHandler, -1);
    EXPECT_EQ(broken.ProtocolsToHandle.size(), 4u);
}

TEST_F(DefaultHandler, GivingBackRestoresThePreviousEntriesAndLeavesOthersAlone)
{
    // Takes all four schemes over directly, without the question, writing a backup for each one.
    for (const std::string& scheme : kSchemes)
        ASSERT_TRUE(SetAsDefaultHandler(TString(scheme), TString()));
    // Another program takes sftp meanwhile, as the desktop's tool does it.
    ASSERT_EQ(testsupport::RunProgram({"xdg-mime", "default", "other-sftp.desktop", "x-scheme-handler/sftp"}), 0);
    const std::string sftpBackup = Backup("SFTP");

    for (const std::string& scheme : kSchemes) {
        SCOPED_TRACE(scheme);
        // Giving back succeeds for all four schemes, including sftp, whose current default is no
        // longer the client's.
        EXPECT_TRUE(RestorePreviousHandler(TString(scheme)));
    }
    EXPECT_EQ(urltest::CDesktopSession::XdgMimeDefault("x-scheme-handler/ftp"), "other-ftp.desktop");
    EXPECT_EQ(urltest::CDesktopSession::XdgMimeDefault("x-scheme-handler/sftp"), "other-sftp.desktop");
    const std::string list = UserList();
    EXPECT_NE(list.find("x-scheme-handler/ftp=other-ftp.desktop\n"), std::string::npos) << list;
    // No line names the client after the give-back. For FTPSx and FTPSi, whose backup read "none",
    // the client's entry is removed rather than replaced.
    EXPECT_EQ(list.find("corvane-client.desktop"), std::string::npos) << list;
    EXPECT_NE(list.find("text/plain=editor.desktop\n"), std::string::npos);
    // Used backups are deleted, except sftp's, which stays as it was because its entry was left
    // alone.
    for (const char* scheme : {"FTP", "FTPSx", "FTPSi"})
        EXPECT_FALSE(fs::exists(m_Session.Backup(scheme))) << scheme;
    // The scheme another program took was not touched, and its backup stays.
    EXPECT_EQ(Backup("SFTP"), sftpBackup);
}

TEST_F(DefaultHandler, GivingBackWithoutAUsableBackupChangesNothing)
{
    struct Case {
        const char* name;
        std::optional<std::string> backup;
    } cases[] = {
        {"no backup", std::nullopt},
        {"empty backup", ""},
        {"not an entry", "rm -rf $HOME\n"},
        {"an id with a path", "../../evil.desktop;\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case takes FTP over again first, then replaces the backup with the case's content
        // or deletes it.
        ASSERT_TRUE(SetAsDefaultHandler(L"FTP", TString()));
        if (c.backup)
            ASSERT_TRUE(testsupport::WriteWholeFile(m_Session.Backup("FTP"), *c.backup));
        else
            fs::remove(m_Session.Backup("FTP"));
        const std::string before = UserList();
        // Every kind of unusable backup makes the give-back fail with the list unchanged and the
        // client still the handler.
        EXPECT_FALSE(RestorePreviousHandler(L"FTP"));
        EXPECT_EQ(UserList(), before);
        EXPECT_TRUE(IsDefaultHandlerFor(L"FTP"));
        // A failed give-back does not touch the backup: it exists afterwards only if the case
        // wrote one.
        EXPECT_EQ(fs::exists(m_Session.Backup("FTP")), c.backup.has_value());
    }
}

TEST_F(DefaultHandler, SchemeNamesThatAreNoUrlSchemesAreRefused)
{
    // The names tried are empty, holding path parts, starting with a digit, and holding a newline.
    for (const wchar_t* scheme : {L"", L"../x", L"ftp/..", L"1ftp", L"ftp\nx"}) {
        SCOPED_TRACE(TString(scheme).ToUtf8());
        EXPECT_FALSE(SetAsDefaultHandler(scheme, L"d"));
        EXPECT_FALSE(RestorePreviousHandler(scheme));
        EXPECT_FALSE(IsDefaultHandlerFor(scheme));
    }
    // Refused names write nothing to the list, and no file with the .reg extension appears
    // anywhere under the config home.
    EXPECT_EQ(UserList(), kSeededList);
    // No backup was written, in the data folder or beside it.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_Session.ConfigHome()))
        EXPECT_NE(entry.path().extension(), fs::path(".reg")) << entry.path();
}

// The default application, looked up as the desktop does.
TEST_F(DefaultHandler, LookupFollowsTheListOrderAndSkipsMissingEntries)
{
    // Writes the client's desktop entry for this test program, so corvane-client.desktop counts as
    // installed for the lookup.
    ASSERT_TRUE(WriteHandlerDesktopFile(GetModulePath()));
    struct Case {
        const char* name;
        const char* desktop;
        // Paths are relative to the session's root. In the vendor case,
        // applications/vendor/app.desktop is found under the id vendor-app.desktop.
        std::vector<std::pair<std::string, std::string>> files;  // relative path, content
        const char* expected;
    } cases[] = {
        {"the user list first", nullptr,
         {{"home/.config/mimeapps.list", "[Default Applications]\nx-scheme-handler/ftp=corvane-client.desktop;\n"},
          {"etc-xdg/mimeapps.list", "[Default Applications]\nx-scheme-handler/ftp=other-ftp.desktop\n"}},
         "corvane-client.desktop"},
        {"an entry that is not installed is skipped", nullptr,
         {{"home/.config/mimeapps.list", "[Default Applications]\nx-scheme-handler/ftp=gone.desktop;corvane-client.desktop\n"}},
         "corvane-client.desktop"},
        {"the desktop's own list comes before the user list", "X-Test:Other",
         {{"home/.config/mimeapps.list", "[Default Applications]\nx-scheme-handler/ftp=corvane-client.desktop\n"},
          {"home/.config/x-test-mimeapps.list", "[Default Applications]\nx-scheme-handler/ftp=other-ftp.desktop\n"}},
         "other-ftp.desktop"},
        {"entries of other groups do not count", nullptr,
         {{"home/.config/mimeapps.list", "[Added Associations]\nx-scheme-handler/ftp=corvane-client.desktop\n"},
          {"usr-share/applications/mimeapps.list", "[Default Applications]\nx-scheme-handler/ftp=other-ftp.desktop\n"}},
         "other-ftp.desktop"},
        {"a vendor sub-folder", nullptr,
         {{"home/.config/mimeapps.list", "[Default Applications]\nx-scheme-handler/ftp=vendor-app.desktop\n"},
          {"home/.local/share/applications/vendor/app.desktop", "[Desktop Entry]\nType=Application\nName=A\nExec=/bin/true\n"}},
         "vendor-app.desktop"},
        {"nothing listed", nullptr, {}, ""},
    };
    // For "X-Test:Other", the desktop's own list is x-test-mimeapps.list, named after the first
    // desktop in the variable in lower case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::CScopedEnv env;
        env.Set("XDG_CURRENT_DESKTOP", c.desktop ? std::optional<std::string>(c.desktop) : std::nullopt);
        // The lists of earlier cases are removed so they cannot decide later ones. Desktop entries
        // written by earlier cases stay.
        for (const char* list : {"home/.config/mimeapps.list", "home/.config/x-test-mimeapps.list", "etc-xdg/mimeapps.list",
                                 "usr-share/applications/mimeapps.list"})
            fs::remove(m_Session.Root() / list);
        for (const auto& [path, content] : c.files)
            m_Session.WriteFile(path, content);
        // When no list names an installed entry, the lookup returns an empty string.
        EXPECT_EQ(GetDefaultApplication(L"x-scheme-handler/ftp"), TString(c.expected));
    }
    // A desktop list that keeps the scheme makes the take-over fail.
    testsupport::CScopedEnv env;
    // The X-Test list is read before the user list and keeps ftp, so a write to the user list
    // cannot make the client the default, and SetAsDefaultHandler reports failure.
    env.Set("XDG_CURRENT_DESKTOP", "X-Test");
    m_Session.WriteFile("home/.config/x-test-mimeapps.list", "[Default Applications]\nx-scheme-handler/ftp=other-ftp.desktop\n");
    EXPECT_FALSE(SetAsDefaultHandler(L"FTP", TString()));
}

TEST(DesktopExecLine, QuotesAndEscapesOnlyWhatTheRulesAsk)
{
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/corvane/corvane-client", "/opt/corvane/corvane-client %U"},
        {"/opt/Corvane Client/client", "\"/opt/Corvane Client/client\" %U"},
        {"/opt/100%/client", "/opt/100%%/client %U"},
        {"/opt/a\"b$c`d/client", "\"/opt/a\\\\\"b\\\\$c\\\\`d/client\" %U"},
        {"/opt/back\\slash/client", "\"/opt/back\\\\\\\\slash/client\" %U"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FormatDesktopExecLine(TString(c.path)), TString(c.exec));
    }
}

TEST(DesktopEntry, ClientUnderAPathWithBlanksIsStartedWithTheUrlAsOneArgument)
{
    for (const char* folder : {"Corvane Client", "it's \"quoted\" $HOME \\ `x`"}) {
        SCOPED_TRACE(folder);
        urltest::CDesktopSession session;
        // The helper program is copied under a folder holding blanks, or quotes, $, a backslash
        // and backquotes, so the installed Exec line needs quoting.
        const fs::path program = session.Home().CopyProgram("test_app_url_handler_helper", folder, "corvane-client");

        ASSERT_EQ(testsupport::RunProgram({program.string(), "/install"}), 0);
        const fs::path entry = session.DataHome() / "applications" / "corvane-client.desktop";
        ASSERT_TRUE(fs::exists(entry));
        std::string report;
        EXPECT_EQ(testsupport::RunProgram({"desktop-file-validate", entry.string()}, &report), 0) << report;
        // desktop-file-validate must succeed and print nothing, not even warnings.
        EXPECT_EQ(report, "");

        ASSERT_EQ(testsupport::RunProgram({"gio", "launch", entry.string(), "ftp://h/a b"}, &report), 0) << report;
        // The helper writes its arguments here, separated by NUL bytes, with the program path
        // first.
        const fs::path record = session.Root() / "home" / "launched-args";
        // gio returns once the program has started; the record follows.
        std::string arguments;
        // Polls for up to 500 × 20 ms = 10 s until the URL shows up in the record.
        for (int i = 0; i < 500 && arguments.find("ftp://") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            arguments = testsupport::ReadWholeFile(record);
        }
        // The URL with the blank arrives as one argument after the program path.
        EXPECT_EQ(arguments, program.string() + std::string(1, '\0') + "ftp://h/a b");

        // Several URLs start one process that receives them all, in order (which opens the first
        // and names the others): never one process per URL, the last of which would win.
        fs::remove(record);
        ASSERT_EQ(testsupport::RunProgram({"gio", "launch", entry.string(), "ftp://h/a b", "sftp://h2/", "ftpsx://h3/"}, &report), 0)
            << report;
        const std::string all = program.string() + std::string(1, '\0') + "ftp://h/a b" + std::string(1, '\0') + "sftp://h2/"
                                + std::string(1, '\0') + "ftpsx://h3/";
        // The record was deleted before this launch, so the loop waits until it holds exactly all
        // three URLs.
        for (int i = 0; i < 500 && arguments != all; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            arguments = testsupport::ReadWholeFile(record);
        }
        EXPECT_EQ(arguments, all);

        // Uninstalling removes the desktop entry that /install wrote.
        ASSERT_EQ(testsupport::RunProgram({program.string(), "/uninstall"}), 0);
        EXPECT_FALSE(fs::exists(entry));
    }
}

} // namespace

// The choices of Language.xml and DefaultHandler.xml hold no password: a file of either that is there
// keeps its mode when it is written again (0644, 0666 as the user left it), and a new one is the
// user's own (0600).
TEST(SettingsFilesModes, AnExistingFileKeepsItsModeAndANewOneIsTheUsers)
{
    // Each settings file is given as a path getter and a writer that goes through the code under
    // test.
    const struct {
        const char* file;
        std::function<TString()> path;
        std::function<void()> write;
    } files[] = {
        {"Language.xml", [] { return GetLanguageFilePath(); }, [] { WriteLanguageFile(L"RUS"); }},
        {"DefaultHandler.xml", [] { return GetDefaultHandlerFile(); },
         [] {
             CDefaultHandlerOptions options;
             options.DefaultHandler = 0;
             EXPECT_TRUE(options.Save());
         }},
    };
    // A new file must come out as 0600. An existing file keeps the mode set before the write,
    // whatever it was.
    const struct {
        const char* what;
        bool exists;
        fs::perms before;
        fs::perms after;
    } modes[] = {
        {"new", false, fs::perms::none, fs::perms::owner_read | fs::perms::owner_write},
        {"0644", true, fs::perms(0644), fs::perms(0644)},
        {"0666", true, fs::perms(0666), fs::perms(0666)},
        {"0600", true, fs::perms(0600), fs::perms(0600)},
    };
    for (const auto& file : files) {
        for (const auto& mode : modes) {
            SCOPED_TRACE(testing::Message() << file.file << ", " << mode.what);
            // The path is read again in each iteration from the code under test.
            const fs::path path(file.path().ToUtf8());
            fs::remove(path);
            if (mode.exists) {
                // The data folder may not exist yet, so it is created before the existing file is
                // placed there.
                fs::create_directories(path.parent_path());
                std::ofstream(path) << "<Root/>";
                // The mode is set after the file is written, so it does not depend on the process
                // umask.
                fs::permissions(path, mode.before);
            }
            file.write();
            ASSERT_TRUE(fs::exists(path));
            // Masking with perms::all compares only the nine read, write and execute bits.
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, mode.after);
            fs::remove(path);
        }
    }
}
