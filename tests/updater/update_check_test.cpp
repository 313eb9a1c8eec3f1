// The update check: which feed item is offered, and what a check of a registered program fills in,
// with feeds served by the fixture server and installed programs stamped with known versions.
#include "updater/update_check.h"

#include "updater/http_client.h"

#include "base/xml_document.h"
#include "http_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace {

using namespace updatertest;
namespace fs = std::filesystem;

// One feed item as a select case writes it: version text, description and link, turned into a
// CFeedItem by MakeFeed.
struct SItem {
    const char* version;
    const char* description;
    const char* link;
};

// Builds a feed titled "Corvane Client" whose items keep the given order. The select cases depend
// on that order for ties and for which versions get logged on the way.
CUpdateFeed MakeFeed(std::initializer_list<SItem> items)
{
    CUpdateFeed feed;
    feed.Title = L"Corvane Client";
    for (const SItem& item : items)
        feed.Items.push_back({plib::TString(item.link), plib::TString(item.version), plib::TString(L"t"), plib::TString(item.description)});
    return feed;
}

// One SelectNewestFeedItem case; changeLog is the expected Description of the returned item, and
// empty strings mean no item was chosen.
struct SSelectCase {
    const char* name;
    CUpdateFeed feed;
    plib::CVersionInfo installed;
    const char* version;  // of the chosen item
    const char* link;
    const char* changeLog;
};

// Each case gives the feed, the installed version and what the chosen item must hold. The chosen
// item's Description is checked against a change log rather than its own text. The log has one
// "version :\ndescription" block for each item that beat both the installed version and the best
// so far, in feed order, with blocks joined by a blank line.
TEST(SelectNewestFeedItem, RanksVersionsByNumberAndLogsTheNewerOnesOnTheWay)
{
    const plib::CVersionInfo v1000(1, 0, 0, 0);
    const SSelectCase cases[] = {
        {"9 then 10", MakeFeed({{"1.0.0.9", "nine", "L9"}, {"1.0.0.10", "ten", "L10"}}), v1000, "1.0.0.10", "L10",
         "1.0.0.9 :\nnine\n\n1.0.0.10 :\nten"},
        {"10 then 9", MakeFeed({{"1.0.0.10", "ten", "L10"}, {"1.0.0.9", "nine", "L9"}}), v1000, "1.0.0.10", "L10", "1.0.0.10 :\nten"},
        {"rising", MakeFeed({{"1.1.0.0", "one", "L1"}, {"1.2.0.0", "two", "L2"}}), v1000, "1.2.0.0", "L2",
         "1.1.0.0 :\none\n\n1.2.0.0 :\ntwo"},
        {"falling", MakeFeed({{"1.2.0.0", "two", "L2"}, {"1.1.0.0", "one", "L1"}}), v1000, "1.2.0.0", "L2", "1.2.0.0 :\ntwo"},
        {"only older than installed", MakeFeed({{"1.1.0.0", "one", "L1"}, {"1.2.0.0", "two", "L2"}}), plib::CVersionInfo(1, 2, 0, 0),
         "1.2.0.0", "L2", ""},
        {"a tie keeps the earlier", MakeFeed({{"1.1.0.0", "first", "A"}, {"1.1.0.0", "second", "B"}}), v1000, "1.1.0.0", "A",
         "1.1.0.0 :\nfirst"},
        {"empty versions are never chosen", MakeFeed({{"", "none", "L0"}, {"1.0.0.1", "one", "L1"}, {"", "none", "L2"}}),
         plib::CVersionInfo(), "1.0.0.1", "L1", "1.0.0.1 :\none"},
        {"no version at all", MakeFeed({{"", "a", "L0"}, {"", "b", "L1"}}), plib::CVersionInfo(), "", "", ""},
        {"three parts first", MakeFeed({{"1.5.0", "short", "L5"}, {"1.0.0.1", "one", "L1"}}), plib::CVersionInfo(), "1.0.0.1", "L1",
         "1.0.0.1 :\none"},
        {"three parts later", MakeFeed({{"1.0.0.1", "one", "L1"}, {"1.5.0", "short", "L5"}}), plib::CVersionInfo(), "1.0.0.1", "L1",
         "1.0.0.1 :\none"},
        {"no items", MakeFeed({}), v1000, "", "", ""},
    };
    for (const SSelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs on a copy of the case's feed each time, so one case cannot leave state for the
        // next.
        const CFeedItem chosen = SelectNewestFeedItem(c.feed, c.installed);
        EXPECT_EQ(chosen.Version.ToUtf8(), c.version);
        EXPECT_EQ(chosen.Link.ToUtf8(), c.link);
        EXPECT_EQ(chosen.Description.ToUtf8(), c.changeLog);
    }
}

TEST(ParseFeedChannel, ReadsTheFirstChannelsTitleAndItemsInOrder)
{
    plib::CXmlDocument document;
    ASSERT_TRUE(document.LoadXml(L"<rss version=\"2.0\"><channel><title>Corvane Client</title>"
                                 L"<item><title>A</title><link>http://x/a</link><version>1.0.0.1</version>"
                                 L"<description>first</description><signature>c2ln</signature><extra>x</extra></item>"
                                 L"<item><version>1.0.0.2</version></item></channel>"
                                 L"<channel><title>Other</title><item><version>9.0.0.0</version></item></channel></rss>"));
    // The reader starts at the rss root node, so ParseFeedChannel has to find the channel element
    // itself.
    plib::CXmlArchive archive = plib::CXmlArchive::CreateReader(plib::CXmlPosition(document.GetRootNode()));
    CUpdateFeed feed;
    ParseFeedChannel(archive, feed);
    EXPECT_EQ(feed.Title.ToUtf8(), "Corvane Client");
    ASSERT_EQ(feed.Items.size(), 2u);
    EXPECT_EQ(feed.Items[0].Title.ToUtf8(), "A");
    EXPECT_EQ(feed.Items[0].Link.ToUtf8(), "http://x/a");
    EXPECT_EQ(feed.Items[0].Version.ToUtf8(), "1.0.0.1");
    EXPECT_EQ(feed.Items[0].Description.ToUtf8(), "first");
    EXPECT_EQ(feed.Items[1].Version.ToUtf8(), "1.0.0.2");
    EXPECT_TRUE(feed.Items[1].Link.IsEmpty());
}

// Wraps the body in an XML declaration, an rss element and one channel. Leaving the title out of
// the body gives the "no channel title" cases.
std::string FeedText(const std::string& channelBody)
{
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel>" + channelBody + "</channel></rss>";
}

// Link, version and description go in as raw text with no escaping, so callers pass text that is
// already valid XML. The item title is always "Release".
std::string ItemText(const std::string& version, const std::string& link, const std::string& description)
{
    return "<item><title>Release</title><link>" + link + "</link><version>" + version + "</version><description>" + description +
           "</description></item>";
}

// One GetUpdateInfo case. exe is the program whose stamped version is read; result is the expected
// return value. installed and available are the versions' ToString text, which is "Unknown" when
// not known.
struct SCheckCase {
    const char* name;
    std::string exe;
    std::optional<std::string> feed;  // none: the feed is not on the server (404)
    bool result;
    const char* nameAfter;
    const char* installed;
    const char* available;
    const char* link;
    const char* changeLog;
    const char* registered;  // the name releases must be signed for
    const char* checkError;  // its beginning
};

// Serves feeds from the fixture's server and gives each test its own temporary and runtime
// folders, so the check's leftover files can be counted.
class UpdateCheck : public CHttpFixtureTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first so that Server() is ready for the test body.
        CHttpFixtureTest::SetUp();
        // The feed's temporary file goes to the updater's private temporary folder in a runtime
        // folder of the test's own, which must be empty after; the temporary folder stays empty.
        fs::create_directories(m_temp.Path() / "tmp");
        // Only "tmp" is made here. The check's private folder below "run" is left to the check,
        // and FilesLeft copes when it does not exist.
        m_env.Set("TMPDIR", (m_temp.Path() / "tmp").string());
        m_env.Set("XDG_RUNTIME_DIR", (m_temp.Path() / "run").string());
    }

    // The files the check left, in its private temporary folder and the temporary folder.
    std::vector<fs::path> FilesLeft() const
    {
        std::vector<fs::path> files;
        // A folder that does not exist sets error, so its loop runs zero times and it counts as
        // holding no files.
        for (const fs::path& folder : {m_temp.Path() / "run" / "corvane" / "skylift" / "temp", m_temp.Path() / "tmp"}) {
            std::error_code error;
            // increment(error) is used instead of ++ so that a failure during listing ends the
            // loop rather than throwing.
            for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
                files.push_back(it->path());
        }
        return files;
    }

    // Declared before m_env, so m_env is destroyed first.
    testsupport::CTempDir m_temp{"corvane-update-check"};
    testsupport::CScopedEnv m_env;
};

TEST_F(UpdateCheck, FillsTheRecordOfARegisteredProgram)
{
    const std::string newer = ItemText("1.1.0.0", "http://dl.example/1.1.run", "Old") +
                              ItemText("1.3.0.0", "http://dl.example/1.3.run", "Faster transfers");
    // A success sets Name to the feed's folded title and RegisteredName to the entry's AppName. A
    // failure keeps Name as "Registered", leaves RegisteredName empty and both versions "Unknown".
    // "missing program" still succeeds with installed "Unknown", while "equal" fails but fills
    // both versions. Folding turns runs of white space and control characters into one space and
    // trims the ends, and drops format and ignorable characters without a gap. A title left empty
    // after folding is an error.
    const SCheckCase cases[] = {
        {"newer", CORVANE_STAMPED_1_2_0_0, FeedText("<title>Corvane Client</title>" + newer), true, "Corvane Client", "1.2.0.0",
         "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"numeric ranking", CORVANE_STAMPED_1_0_0_9, FeedText("<title>Corvane Client</title>" + ItemText("1.0.0.10", "http://dl.example/10", "Ten")),
         true, "Corvane Client", "1.0.0.9", "1.0.0.10", "http://dl.example/10", "1.0.0.10 :\nTen", "Registered", ""},
        {"equal", CORVANE_STAMPED_1_2_0_0, FeedText("<title>Corvane Client</title>" + ItemText("1.2.0.0", "http://dl.example/1.2.run", "Same")),
         false, "Corvane Client", "1.2.0.0", "1.2.0.0", "", "", "Registered", ""},
        {"missing program", "/nonexistent/corvane-client", FeedText("<title>Corvane Client</title>" + ItemText("1.0.0.0", "http://dl.example/1.0", "First")),
         true, "Corvane Client", "Unknown", "1.0.0.0", "http://dl.example/1.0", "1.0.0.0 :\nFirst", "Registered", ""},
        {"title without items", CORVANE_STAMPED_1_2_0_0, FeedText("<title>Corvane Client</title>"), false, "Corvane Client", "1.2.0.0",
         "Unknown", "", "", "Registered", ""},
        {"feed not found", CORVANE_STAMPED_1_2_0_0, std::nullopt, false, "Registered", "Unknown", "Unknown", "", "", "",
         "File not found: /static/"},
        {"feed not XML", CORVANE_STAMPED_1_2_0_0, std::string("<html><body>Maintenance"), false, "Registered", "Unknown", "Unknown", "",
         "", "", "The update feed is not XML"},
        {"no channel title", CORVANE_STAMPED_1_2_0_0, FeedText(ItemText("9.0.0.0", "http://dl.example/9", "Nine")), false, "Registered",
         "Unknown", "Unknown", "", "", "", "The update feed has no channel title"},
        // A pretty-printed title keeps its line ends and indents in the XML text; the name is one line.
        {"title on its own lines", CORVANE_STAMPED_1_2_0_0, FeedText("<title>\n  Corvane Client\n</title>" + newer), true,
         "Corvane Client", "1.2.0.0", "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"title with a trailing line end", CORVANE_STAMPED_1_2_0_0, FeedText("<title>Corvane Client\r\n</title>" + newer), true,
         "Corvane Client", "1.2.0.0", "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"title broken inside", CORVANE_STAMPED_1_2_0_0, FeedText("<title>\tCorvane\n\t\tClient  Pro </title>" + newer), true,
         "Corvane Client Pro", "1.2.0.0", "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"title of white space only", CORVANE_STAMPED_1_2_0_0, FeedText("<title>\n   \n</title>" + newer), false, "Registered",
         "Unknown", "Unknown", "", "", "", "The update feed has no channel title"},
        // Every other Unicode white space and every control character folds the same way, as the
        // feed's UTF-8 or as a character reference.
        {"title after a line separator", CORVANE_STAMPED_1_2_0_0, FeedText("<title>\u2028Corvane Client</title>" + newer), true,
         "Corvane Client", "1.2.0.0", "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"next line and vertical tab inside", CORVANE_STAMPED_1_2_0_0, FeedText("<title>Corvane\xC2\x85" "Client&#xB;Pro</title>" + newer),
         true, "Corvane Client Pro", "1.2.0.0", "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"spaces of every width", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>\u3000\u00A0Corvane\u2000\u200A\u202F\u205F\u1680Client\u2003\u2029</title>" + newer), true, "Corvane Client",
         "1.2.0.0", "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"control characters inside", CORVANE_STAMPED_1_2_0_0, FeedText("<title>&#x1;Corvane&#x1F;&#x7F;&#x9F;Client&#xC;</title>" + newer),
         true, "Corvane Client", "1.2.0.0", "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"title of no-break spaces only", CORVANE_STAMPED_1_2_0_0, FeedText("<title>\u00A0\u00A0&#xA0;\u202F</title>" + newer), false,
         "Registered", "Unknown", "Unknown", "", "", "", "The update feed has no channel title"},
        {"title of a paragraph separator only", CORVANE_STAMPED_1_2_0_0, FeedText("<title>&#x2029;</title>" + newer), false, "Registered",
         "Unknown", "Unknown", "", "", "", "The update feed has no channel title"},
        {"title of separators and controls only", CORVANE_STAMPED_1_2_0_0, FeedText("<title>\u2028\xC2\x85&#xB;\u3000&#x1B;</title>" + newer),
         false, "Registered", "Unknown", "Unknown", "", "", "", "The update feed has no channel title"},
        // Format characters show nothing and take no room: they go without a gap. Letters that show
        // as blank space stay in a name, but a title of nothing else is no title.
        {"format characters in a name", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>\u202ECorvane\u200B Cli\u00ADent\u2069&#xFEFF;&#x200D;</title>" + newer), true, "Corvane Client", "1.2.0.0",
         "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"title of format characters only", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>\u200B\u200C\u200D\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2060\u2061\u2062\u2063\u2064"
                  "\u2066\u2067\u2068\u2069\uFEFF\u00AD</title>" + newer),
         false, "Registered", "Unknown", "Unknown", "", "", "", "The update feed has no channel title"},
        {"title of format character references and blanks", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title> &#x200B; &#xFEFF;&#xAD;\n&#x2066;</title>" + newer), false, "Registered", "Unknown", "Unknown", "", "", "",
         "The update feed has no channel title"},
        // Every default-ignorable character goes the same way: the Arabic letter mark, the combining
        // grapheme joiner, the Mongolian variation selectors and vowel separator, the deprecated
        // format characters, variation selectors (and their supplement), tag characters, the
        // musical formatting characters, and code points held for ignorable characters to come.
        {"ignorable characters in a name", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>&#x61C;Cor&#x34F;vane&#x180E; &#xFE0F;Client&#xE0001;&#xE0043;&#xE007F;&#x1D173;</title>" + newer), true,
         "Corvane Client", "1.2.0.0", "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"title of an Arabic letter mark and a combining grapheme joiner", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>&#x61C;\u034F&#x61C;</title>" + newer), false, "Registered", "Unknown", "Unknown", "", "", "",
         "The update feed has no channel title"},
        {"title of Mongolian selectors and the vowel separator", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>&#x180B;&#x180C;&#x180D;\u180E</title>" + newer), false, "Registered", "Unknown", "Unknown", "", "", "",
         "The update feed has no channel title"},
        {"title of deprecated format characters", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>\u206A\u206B\u206C\u206D\u206E\u206F</title>" + newer), false, "Registered", "Unknown", "Unknown", "",
         "", "", "The update feed has no channel title"},
        {"title of variation selectors", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>&#xFE00;\uFE0F &#xE0100;\U000E01EF</title>" + newer), false, "Registered", "Unknown", "Unknown", "", "", "",
         "The update feed has no channel title"},
        {"title of tag characters", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>&#xE0001;&#xE0020;\U000E0041&#xE007E;&#xE007F;</title>" + newer), false, "Registered", "Unknown", "Unknown",
         "", "", "", "The update feed has no channel title"},
        {"title of musical formatting characters", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>&#x1D173;\U0001D177&#x1D17A;</title>" + newer), false, "Registered", "Unknown", "Unknown", "", "", "",
         "The update feed has no channel title"},
        {"title of code points held for ignorable characters", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>&#x2065;&#xFFF0;&#xE0000;&#xE0FFF;</title>" + newer), false, "Registered", "Unknown", "Unknown", "", "", "",
         "The update feed has no channel title"},
        // Letters that merely look blank are no ignorable characters: beside a visible one they stay.
        {"Hangul fillers and a Braille cell beside letters", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>\u3164Corvane\u2800Client\u1160</title>" + newer), true, "\u3164Corvane\u2800Client\u1160", "1.2.0.0",
         "1.3.0.0", "http://dl.example/1.3.run", "1.3.0.0 :\nFaster transfers", "Registered", ""},
        {"title of Hangul fillers", CORVANE_STAMPED_1_2_0_0, FeedText("<title>\u3164\u3164</title>" + newer), false, "Registered",
         "Unknown", "Unknown", "", "", "", "The update feed has no channel title"},
        {"title of blank Braille cells", CORVANE_STAMPED_1_2_0_0, FeedText("<title>&#x2800;</title>" + newer), false, "Registered",
         "Unknown", "Unknown", "", "", "", "The update feed has no channel title"},
        {"title of blank-looking letters, blanks and format characters", CORVANE_STAMPED_1_2_0_0,
         FeedText("<title>\u3164 \u200B\u2800\u00A0\u115F\u1160\uFFA0</title>" + newer), false, "Registered", "Unknown", "Unknown",
         "", "", "", "The update feed has no channel title"},
    };
    // Numbering gives each case its own feed file and URL, so no case can read an earlier case's
    // feed.
    int n = 0;
    for (const SCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string feedName = "feed" + std::to_string(++n) + ".xml";
        // With no feed the file is never put, so the request gets a 404.
        if (c.feed) Server().PutFile(feedName, *c.feed);
        CSkyliftConfigEntry entry;
        // The entry's name differs from every feed title, so the test can tell which name ended up
        // in info.Name.
        entry.AppName = L"Registered";
        entry.ExeName = plib::TString(c.exe);
        entry.RSSUrl = plib::TString(Server().HttpUrl("/static/" + feedName));
        CUpdateInfo info;
        // Preset as the caller would set it; a failure must leave this value in place.
        info.Name = entry.AppName;

        // A fresh capture for each case, so Contains sees only this check's messages.
        testsupport::CLogCapture log;
        EXPECT_EQ(GetUpdateInfo(entry, info, plib::TString()), c.result);
        EXPECT_EQ(info.Name.ToUtf8(), c.nameAfter);
        EXPECT_EQ(info.InstalledVersion.ToString().ToUtf8(), c.installed);
        EXPECT_EQ(info.AvailableVersion.ToString().ToUtf8(), c.available);
        EXPECT_EQ(info.Link.ToUtf8(), c.link);
        EXPECT_EQ(info.ChangeLog.ToUtf8(), c.changeLog);
        EXPECT_EQ(info.RegisteredName.ToUtf8(), c.registered);
        // Compared as a prefix because the full text can carry more, such as the path after
        // "/static/".
        EXPECT_EQ(info.CheckError.ToUtf8().substr(0, std::string(c.checkError).size()), c.checkError);
        // An empty expected prefix matches any text, so this line also requires CheckError to be
        // empty exactly when no error is expected.
        EXPECT_EQ(info.CheckError.IsEmpty(), std::string(c.checkError).empty());
        // ExeName is checked only in the cases where the check succeeded.
        if (std::string(c.nameAfter) == "Corvane Client") {
            EXPECT_EQ(info.ExeName.ToUtf8(), c.exe);
        }
        // The download failure is logged only when the feed is absent, not when it arrived but
        // failed to parse.
        EXPECT_EQ(log.Contains("CSkyliftConfigEntry::GetUpdateInfo Client.DownloadUrl(RssFile, this->RssUrl ).IsOk()", 5), !c.feed.has_value());
        // Checked after every case, successes and failures alike.
        EXPECT_EQ(FilesLeft(), std::vector<fs::path>{}) << "the feed's temporary file was left behind";
    }
}

// A stop while the feed's download is held half-way (the server sent half and waits) ends the check
// at once, and its temporary file goes with it.
TEST_F(UpdateCheck, AStopDuringAHeldFeedDownloadEndsTheCheckAndLeavesNoFile)
{
    // A description of 20000 characters makes the feed big enough for the server to send part of
    // it and then hold.
    Server().PutFile("held.xml", FeedText("<title>Corvane Client</title>" + ItemText("1.3.0.0", "http://dl.example/1.3.run",
                                                                                     std::string(20000, 'n'))));
    CSkyliftConfigEntry entry;
    entry.AppName = L"Registered";
    entry.ExeName = plib::TString(CORVANE_STAMPED_1_2_0_0);
    entry.RSSUrl = plib::TString(Server().HttpUrl("/stall/held.xml"));
    CUpdateInfo info;
    plib::CEvent stop;
    // Starts as true, so a false afterwards proves the thread's call returned false.
    bool offered = true;
    // The thread captures by reference; it is joined before entry, info or offered is read.
    std::thread check([&] { offered = GetUpdateInfo(entry, info, plib::TString(), &stop); });

    // The download counts as begun once a non-empty regular file shows up in either watched
    // folder.
    const auto started = [&] {
        for (const fs::path& file : FilesLeft())
            if (fs::is_regular_file(file) && fs::file_size(file) > 0) return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!started() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The stop and join happen before the ASSERT. A failed ASSERT returns from the test, and
    // destroying a joinable std::thread would call std::terminate.
    const bool held = started();
    // The time is taken just before the stop, so the 5 s bound measures only how long the check
    // takes to react.
    const auto stopped = std::chrono::steady_clock::now();
    stop.Set();
    check.join();
    ASSERT_TRUE(held) << "the feed's download did not begin within 20 s";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5)) << "the stop did not end the held download";
    EXPECT_FALSE(offered);
    EXPECT_FALSE(info.CheckError.IsEmpty());
    EXPECT_TRUE(info.Link.IsEmpty());
    EXPECT_EQ(FilesLeft(), std::vector<fs::path>{}) << "the feed's temporary file was left behind";
}

// A feed that arrives 2 bytes at a time is no reason to check for ever: at its time limit the check
// fails with the reason, and the feed's temporary file goes with it.
TEST_F(UpdateCheck, AFeedThatTakesLongerThanItsTimeLimitFailsTheCheck)
{
    Server().PutFile("trickled.xml", FeedText("<title>Corvane Client</title>" + ItemText("1.3.0.0", "http://dl.example/1.3.run", "notes")));
    CSkyliftConfigEntry entry;
    entry.AppName = L"Registered";
    entry.ExeName = plib::TString(CORVANE_STAMPED_1_2_0_0);
    entry.RSSUrl = plib::TString(Server().HttpUrl("/trickle/trickled.xml"));
    // One record comes back for each entry. No stop event is passed, so only the time limit can
    // end the trickled download.
    const std::vector<CUpdateInfo> records = CheckRegisteredPrograms({entry}, plib::TString(), nullptr, 1500);
    ASSERT_EQ(records.size(), 1u);
    // A timeout must report exactly the client's kTimedOutText, and like any failure it keeps the
    // entry's name.
    EXPECT_EQ(records[0].CheckError.ToUtf8(), plib::TString(Ftp::CHttpClient::kTimedOutText).ToUtf8());
    EXPECT_TRUE(records[0].Link.IsEmpty());
    EXPECT_EQ(records[0].Name.ToUtf8(), "Registered");
    EXPECT_EQ(FilesLeft(), std::vector<fs::path>{}) << "the feed's temporary file was left behind";
}

// Each case gives the text, the most lines and the most characters to keep. A cut adds "…" after
// trailing blanks are dropped.
TEST(CutTextForDisplay, KeepsWhatAPersonReadsAndMarksTheCut)
{
    const std::wstring longLine(3000, L'x');
    std::wstring manyLines;
    // 50 lines of five characters each, "line" plus its line end.
    for (int i = 0; i < 50; ++i)
        manyLines += L"line\n";
    const struct {
        const char* name;
        std::wstring text;
        std::size_t lines;
        std::size_t length;
        std::wstring shown;
    } cases[] = {
        {"short text unchanged", L"1.2.0.0 :\nFixes", 30, 2000, L"1.2.0.0 :\nFixes"},
        {"exactly at the length", std::wstring(2000, L'x'), 30, 2000, std::wstring(2000, L'x')},
        {"one long line", longLine, 30, 2000, std::wstring(2000, L'x') + L"\u2026"},
        {"many lines", manyLines, 30, 2000, manyLines.substr(0, 30 * 5 - 1) + L"\u2026"},
        {"a name on one line", L"Corvane\nClient", 1, 100, L"Corvane\u2026"},
        {"blanks before the cut go", L"word   \nnext", 1, 100, L"word\u2026"},
        {"empty", L"", 1, 100, L""},
    };
    // An empty text stays empty and gets no "…".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CutTextForDisplay(plib::TString(c.text), c.lines, c.length).ToStdWString(), c.shown);
    }
}

TEST_F(UpdateCheck, EveryRegisteredProgramIsChecked)
{
    testsupport::CTempDir data("corvane-update-data");
    // Points the configuration at a folder of the test's own, so SaveAll writes
    // CorvaneUpdater/Config.xml under it.
    m_env.Set("XDG_DATA_HOME", data.Path().string());
    Server().PutFile("client.xml", FeedText("<title>Corvane Client</title>" + ItemText("1.3.0.0", "http://dl.example/c", "New")));
    Server().PutFile("admin.xml", FeedText("<title>Corvane Admin</title>" + ItemText("1.2.0.0", "http://dl.example/a", "Same")));
    std::vector<CSkyliftConfigEntry> registered(2);
    registered[0].AppName = L"Corvane Client";
    registered[0].ExeName = plib::TString(CORVANE_STAMPED_1_2_0_0);
    registered[0].RSSUrl = plib::TString(Server().HttpUrl("/static/client.xml"));
    registered[1].AppName = L"Corvane Admin";
    registered[1].ExeName = plib::TString(CORVANE_STAMPED_1_2_0_0);
    registered[1].RSSUrl = plib::TString(Server().HttpUrl("/static/admin.xml"));
    // Saved and then read back through GetSkyliftConfigEntries, so the check runs on the stored
    // entries and not on the vector in memory.
    ASSERT_TRUE(CSkyliftConfigEntry::SaveAll(registered));
    EXPECT_TRUE(fs::exists(data.Path() / "CorvaneUpdater" / "Config.xml"));

    const std::vector<CSkyliftConfigEntry> entries = GetSkyliftConfigEntries();
    ASSERT_EQ(entries.size(), 2u);
    std::vector<std::pair<std::string, bool>> outcomes;
    for (const CSkyliftConfigEntry& entry : entries) {
        CUpdateInfo info;
        const bool newer = GetUpdateInfo(entry, info, plib::TString());
        outcomes.emplace_back(info.Name.ToUtf8(), newer);
    }
    // The expected order lists Corvane Admin first, although it was saved second.
    EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, bool>>{{"Corvane Admin", false}, {"Corvane Client", true}}));
}

}  // namespace
