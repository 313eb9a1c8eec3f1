// corvane-test: sanitize
// The XML document, its nodes and the document archive: round trips of every value type through a
// settings file, defaults kept for missing keys, clear failures for broken files, the value text
// forms, selection paths, and atomic saving.
#include "base/logger.h"
#include "base/xml_archive.h"
#include "base/xml_document.h"
#include "platform/last_error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using plib::CXmlArchive;
using plib::CXmlDocument;
using plib::CXmlNode;
using plib::CXmlPosition;
using plib::TString;

namespace plib {
// Readable failure messages.
void PrintTo(const TString& text, std::ostream* out)
{
    *out << '"' << text.ToUtf8() << '"';
}
} // namespace plib

namespace {

// Element type for SerializeVector below; the defaulted == lets whole Settings values be compared
// after loading.
struct Bookmark {
    TString Name;
    TString Path;
    bool operator==(const Bookmark&) const = default;
};

// One function serves both reading and writing. The archive's direction decides whether the fields
// are filled from the document or written to it, which is why they are taken by reference.
void SerializeBookmark(CXmlArchive& archive, Bookmark& bookmark)
{
    archive.Serialize(L"Name", bookmark.Name);
    archive.Serialize(L"Path", bookmark.Path);
}

// The defaults 3 and true let the missing-key test see that absent nested keys are left alone.
struct Limits {
    int Retries = 3;
    bool Enabled = true;
    bool operator==(const Limits&) const = default;
};

// A record that holds every kind of value the archive knows.
struct Settings {
    TString Name = L"default name";
    int Timeout = 30;
    unsigned int Mask = 7;
    long long Offset = 5;
    unsigned long Big = 9;
    bool Passive = true;
    double Ratio = 0.5;
    // A non-empty default shows that loading replaces a list rather than appending to it.
    std::vector<TString> Extensions {L"txt"};
    Limits Nested;
    std::vector<Bookmark> Bookmarks;
    bool operator==(const Settings&) const = default;
};

// Element names and their order come from these calls, and Extension is written once per list
// entry. EndElement is called only when BeginElement succeeded, so the two stay paired; otherwise
// the nested fields are left as they were.
void SerializeSettings(CXmlArchive& archive, Settings& settings)
{
    archive.Serialize(L"Name", settings.Name);
    archive.Serialize(L"Timeout", settings.Timeout);
    archive.Serialize(L"Mask", settings.Mask);
    archive.Serialize(L"Offset", settings.Offset);
    archive.Serialize(L"Big", settings.Big);
    archive.Serialize(L"Passive", settings.Passive);
    archive.Serialize(L"Ratio", settings.Ratio);
    archive.Serialize(L"Extension", settings.Extensions);
    if (archive.BeginElement(L"Limits")) {
        archive.Serialize(L"Retries", settings.Nested.Retries);
        archive.Serialize(L"Enabled", settings.Nested.Enabled);
        archive.EndElement();
    }
    archive.SerializeVector(L"Bookmark", settings.Bookmarks, SerializeBookmark);
}

// Edge values: XML special characters, outer blanks, a tab, a newline and a character beyond 16
// bits in the name, INT_MIN, an all-ones mask, a value above the int range, and empty strings in
// both lists. -1234.25 is exact in binary, so it survives the six-decimal text form.
Settings Unusual()
{
    Settings s;
    s.Name = TString(L"  <Servers & \"friends\" 'quoted'>\tcaf\u00e9 \U0001F600 line\nbreak ");
    s.Timeout = INT_MIN;
    s.Mask = static_cast<unsigned int>(-1);
    s.Offset = INT64_MIN + 1;
    s.Big = 4000000000ul;
    s.Passive = false;
    s.Ratio = -1234.25;
    s.Extensions = {L"c", L"", L" ", L"h&pp"};
    s.Nested = {-1, false};
    s.Bookmarks = {{L"first", L"/a/b"}, {L"second <2>", L""}, {L"", L"/"}};
    return s;
}

// Keeps each entry's level and UTF-8 text for the log checks in the broken-file test.
class LogCapture : public plib::ILogEntryWriter {
public:
    LogCapture()
        : plib::ILogEntryWriter(0)
    {
    }
    void Write(const plib::CLogEntry& entry) override
    {
        Lines.emplace_back(entry.Level, entry.Text.ToUtf8());
    }
    std::vector<std::pair<int, std::string>> Lines;
};

// Asks xmllint whether the file is well-formed. Any nonzero exit counts as failure, including
// xmllint being absent. The single quotes keep a path with blanks as one argument.
bool PassesXmllint(const std::filesystem::path& file)
{
    std::string command = "xmllint --noout '" + file.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Loads into a default-constructed Settings, so keys the file lacks keep their defaults. ok is set
// only when a pointer is given; error is passed on as it is.
Settings LoadSettings(const std::filesystem::path& file, bool* ok = nullptr, TString* error = nullptr)
{
    Settings loaded;
    bool result = plib::LoadXmlFile(
        TString(file.string()), [&](CXmlArchive& ar) { SerializeSettings(ar, loaded); }, error);
    if (ok) *ok = result;
    return loaded;
}

} // namespace

// Both the defaults and the edge values are written, checked with xmllint and read back into fresh
// defaults. The defaulted == compares every field, lists and nested records included.
TEST(XmlArchive, EveryValueTypeRoundTripsThroughAWellFormedFile)
{
    testsupport::CTempDir dir;
    const auto file = dir.Path() / "Settings.xml";
    for (Settings original : {Settings(), Unusual()}) {
        ASSERT_TRUE(plib::SaveXmlFile(
            TString(file.string()), L"Root", [&](CXmlArchive& ar) { SerializeSettings(ar, original); }));
        EXPECT_TRUE(PassesXmllint(file)) << testsupport::ReadWholeFile(file);
        bool ok = false;
        Settings loaded = LoadSettings(file, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(loaded == original) << testsupport::ReadWholeFile(file);
    }
}

// Writes straight into a document, with no file. Elements appear in call order, the all-ones
// unsigned value as 4294967295, true as 1 and the double with six decimals. EndElement returns to
// Root, so After becomes Bookmark's sibling rather than its child.
TEST(XmlArchive, WrittenFileHasTheDocumentedShape)
{
    CXmlDocument document;
    CXmlArchive writer = CXmlArchive::CreateWriter(CXmlPosition(document.GetOrCreateNode(L"Root")));
    TString name = L"srv";
    int timeout = 10;
    unsigned int all = static_cast<unsigned int>(-1);
    bool on = true;
    double ratio = 2.5;
    writer.Write(L"Name", name);
    writer.Write(L"Timeout", timeout);
    writer.Write(L"Mask", all);
    writer.Write(L"On", on);
    writer.Write(L"Ratio", ratio);
    writer.BeginElement(L"Bookmark");
    writer.Write(L"Name", TString(L"b1"));
    writer.EndElement();
    writer.Write(L"After", TString(L"x"));

    // Compare without the indentation, which is the writer's choice.
    std::string text = document.ToUtf8Text();
    // Dropping blanks and newlines works here because no value written above contains one.
    std::string compact;
    for (char c : text) {
        if (c != '\n' && c != ' ') compact += c;
    }
    EXPECT_EQ(compact,
        "<Root><Name>srv</Name><Timeout>10</Timeout><Mask>4294967295</Mask><On>1</On>"
        "<Ratio>2.500000</Ratio><Bookmark><Name>b1</Name></Bookmark><After>x</After></Root>");
    // The text form carries no XML declaration.
    EXPECT_EQ(text.find("<?xml"), std::string::npos);
}

// Timeout and the nested Enabled are read, and the empty Passive reads as false. The unknown
// element is ignored. Every other field keeps its default, except Extensions, which takes the
// file's zero Extension elements.
TEST(XmlArchive, MissingKeysKeepTheirDefaultsAndPresentKeysAreRead)
{
    testsupport::CTempDir dir;
    const auto file = dir.Path() / "Partial.xml";
    // Only some keys, out of the usual company of others; an empty number reads as 0.
    dir.WriteFile("Partial.xml",
        "<Root><Timeout>99</Timeout><Passive></Passive><Limits><Enabled>0</Enabled></Limits>"
        "<Unknown>1</Unknown></Root>");
    bool ok = false;
    Settings loaded = LoadSettings(file, &ok);
    ASSERT_TRUE(ok);
    Settings expected;
    expected.Timeout = 99;
    expected.Passive = false;
    expected.Nested.Enabled = false;
    expected.Extensions.clear(); // a list is replaced by what the file holds, here nothing
    EXPECT_TRUE(loaded == expected);
    EXPECT_EQ(loaded.Name, TString(L"default name"));
    EXPECT_EQ(loaded.Nested.Retries, 3);
}

TEST(XmlArchive, BrokenFileFailsClearlyKeepsDefaultsAndIsNotOverwritten)
{
    const std::vector<std::string> broken = {
        "", // empty
        "just some words", // not XML at all
        "<Root><Timeout>99</Timeout>", // cut off
        "<Root><Timeout>99</Name></Root>", // mismatched tags
        "<Root><Timeout>1</Timeout></Root><Two/>", // two document elements
        "<?xml version=\"1.0\"?>", // no document element
        "<Root><Name a=1>x</Name></Root>", // unquoted attribute
        "<Root><Name>a < b</Name></Root>", // bare "<"
    };
    testsupport::CTempDir dir;
    // ok starts true, so a false result shows that loading set it. The error must begin with
    // "ErrNo(" and say more than that, and the file must stay byte for byte as it was.
    for (const std::string& content : broken) {
        SCOPED_TRACE(content);
        const auto file = dir.WriteFile("Broken.xml", content);
        bool ok = true;
        TString error;
        Settings loaded = LoadSettings(file, &ok, &error);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(loaded == Settings());
        EXPECT_EQ(error.Find(L"ErrNo("), 0) << error.ToUtf8();
        EXPECT_GT(error.Length(), 10);
        EXPECT_EQ(testsupport::ReadWholeFile(file), content);
    }
    // The reason also reaches the application log: a broken file as a warning, a missing one lower.
    auto capture = std::make_shared<LogCapture>();
    // One line is written to flush entries queued earlier, then the lines are cleared so that only
    // the two loads below are counted.
    plib::GetApplicationLogger()->SetWriter(capture);
    plib::GetApplicationLogger()->Write(0, L"capture starts"); // delivers what was queued before
    capture->Lines.clear();
    LoadSettings(dir.WriteFile("Broken.xml", "<Root>"));
    LoadSettings(dir.Path() / "Missing.xml");
    plib::GetApplicationLogger()->SetWriter(nullptr);
    // The broken file gives a level 2 line starting with its path and "\r\n" before the ErrNo
    // part; the missing file gives a level 1 line.
    ASSERT_EQ(capture->Lines.size(), 2u);
    EXPECT_EQ(capture->Lines[0].first, 2);
    EXPECT_EQ(capture->Lines[0].second.find(
                  "WARNING: Could not open file " + (dir.Path() / "Broken.xml").string() + "\r\nErrNo("),
        0u);
    EXPECT_EQ(capture->Lines[1].first, 1);

    // A failed load of a missing file keeps the defaults and creates no file.
    bool ok = true;
    TString error;
    Settings loaded = LoadSettings(dir.Path() / "Missing.xml", &ok, &error);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(loaded == Settings());
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "Missing.xml"));
}

// Each Read of a name takes the next element of that name at the current level. B does not disturb
// the count, Sub's inner A counts on its own, and after LeaveElement the outer count resumes at
// the second A. The last, failing read leaves value at 3.
TEST(XmlArchive, ReadingANameRepeatedlyWalksItsElementsInOrderPerLevel)
{
    CXmlDocument document(L"<Root><A>1</A><B>x</B><A>2</A><Sub><A>inner</A></Sub><A>3</A></Root>");
    CXmlArchive reader = CXmlArchive::CreateReader(CXmlPosition(document.GetRootNode()));
    int value = 0;
    ASSERT_TRUE(reader.Read(L"A", value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(reader.EnterElement(L"Sub"));
    TString inner;
    ASSERT_TRUE(reader.Read(L"A", inner)); // the inner level counts on its own
    EXPECT_EQ(inner, TString(L"inner"));
    EXPECT_FALSE(reader.Read(L"A", inner));
    reader.LeaveElement();
    ASSERT_TRUE(reader.Read(L"A", value));
    EXPECT_EQ(value, 2);
    ASSERT_TRUE(reader.Read(L"A", value));
    EXPECT_EQ(value, 3);
    EXPECT_FALSE(reader.Read(L"A", value));
    EXPECT_EQ(value, 3);

    // A copy carries its own counters.
    CXmlArchive fresh = CXmlArchive::CreateReader(CXmlPosition(document.GetRootNode()));
    // The copy reads the first A, and fresh then still reads the first A, giving 1.
    CXmlArchive copy = fresh;
    ASSERT_TRUE(copy.Read(L"A", value));
    ASSERT_TRUE(fresh.Read(L"A", value));
    EXPECT_EQ(value, 1);

    // "./*" takes the children by position, whatever their names.
    CXmlArchive any = CXmlArchive::CreateReader(CXmlPosition(document.GetRootNode()));
    std::vector<TString> names;
    while (any.EnterElement(L"./*")) {
        names.push_back(any.GetCurrentNode().GetName());
        any.LeaveElement();
    }
    EXPECT_EQ(names, (std::vector<TString> {L"A", L"B", L"A", L"Sub", L"A"}));
}

TEST(XmlArchive, SelectionPathsCountPositionsFromZero)
{
    CXmlDocument feed(L"<rss><channel><title>first</title><item><title>i0</title></item><item><title>i1</"
                      L"title></item></channel>"
                      L"<channel><title>second</title></channel></rss>");
    struct Case {
        const wchar_t* path;
        const wchar_t* text; // null: no node
    };
    const Case cases[] = {
        {L"//channel[0]/title", L"first"},
        {L"//channel[1]/title", L"second"},
        {L"//channel[2]/title", nullptr},
        {L"/rss/channel[0]/item[1]/title[0]", L"i1"},
        {L"//item[@x='[0]']", nullptr}, // brackets inside quotes are text
        {L"//title[", nullptr}, // not a valid path
        {L"/*", L"firsti0i1second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TString(c.path).ToUtf8());
        CXmlNode node = feed.SelectNode(c.path);
        EXPECT_EQ(node.IsValid(), c.text != nullptr);
        if (c.text) {
            EXPECT_EQ(node.GetText(), TString(c.text));
        }
    }
    CXmlArchive reader = CXmlArchive::CreateReader(CXmlPosition(feed.GetRootNode()));
    std::vector<TString> items;
    reader.Serialize(L"//channel[0]/item", items);
    EXPECT_EQ(items, (std::vector<TString> {L"i0", L"i1"}));
}

// One string constructor takes either XML text or a file path. An empty document has no root and
// no error text; a missing file gives no root and an error starting with "ErrNo(".
TEST(XmlArchive, DocumentSourceIsXmlTextAFilePathOrNothing)
{
    testsupport::CTempDir dir;
    const auto file = dir.WriteFile("Doc.xml", "<FromFile>f</FromFile>");

    CXmlDocument fromText(L"<FromText>t</FromText>");
    EXPECT_EQ(fromText.GetRootNode().GetName(), TString(L"FromText"));
    CXmlDocument fromFile {TString(file.string())};
    EXPECT_EQ(fromFile.GetRootNode().GetText(), TString(L"f"));
    CXmlDocument empty;
    EXPECT_FALSE(empty.GetRootNode().IsValid());
    EXPECT_EQ(empty.GetParseErrorText(), TString());
    CXmlDocument missing {TString((dir.Path() / "none.xml").string())};
    EXPECT_FALSE(missing.GetRootNode().IsValid());
    EXPECT_EQ(missing.GetParseErrorText().Find(L"ErrNo("), 0);

    // Characters 1 to 4 in XML text load as blanks.
    CXmlDocument controls(TString(L"<R>a\x01"
                                  L"b\x02"
                                  L"c\x03"
                                  L"d\x04"
                                  L"e</R>"));
    // The literal is split after each escape because a hex escape runs on through the hex digits
    // after it: "\x01b" would be a single character.
    ASSERT_TRUE(controls.GetRootNode().IsValid());
    EXPECT_EQ(controls.GetRootNode().GetText(), TString(L"a b c d e"));
}

// "../" makes AppendElement climb to Root first, so Sibling lands beside Child. With "."
// SetChildText sets the node's own text and returns that node; with a name it creates a child and
// returns the child. An invalid name gives an invalid node, and the calls on an invalid node shown
// here give an invalid node or empty text.
TEST(XmlArchive, NodesAppendSetTextAndClimb)
{
    CXmlDocument document;
    CXmlNode root = document.GetOrCreateNode(L"Root");
    CXmlNode child = root.AppendElement(L"Child", TString(L"one"));
    CXmlNode sibling = child.AppendElement(L"../Sibling"); // "../" climbs before appending
    EXPECT_EQ(sibling.GetParent().GetName(), TString(L"Root"));
    root.AppendElement(L"Child", TString(L"two")); // never reuses an existing element
    CXmlNode leaf = root.AppendElement(L"Leaf");
    EXPECT_EQ(leaf.SetChildText(L".", TString(L"own")).GetName(), TString(L"Leaf"));
    EXPECT_EQ(leaf.GetText(), TString(L"own"));
    EXPECT_EQ(leaf.SetChildText(L"Below", TString(L"b")).GetParent().GetName(), TString(L"Leaf"));
    EXPECT_EQ(root.SelectNode(L"Child[1]").GetText(), TString(L"two"));
    // A change made through the child node is seen through a fresh selection from the document.
    child.SetText(L"changed");
    EXPECT_EQ(document.SelectNode(L"/Root/Child[0]").GetText(), TString(L"changed"));
    EXPECT_FALSE(root.AppendElement(L"bad name").IsValid());

    CXmlNode invalid = root.SelectNode(L"Nothing");
    EXPECT_FALSE(invalid.IsValid());
    EXPECT_FALSE(invalid.SelectNode(L"x").IsValid());
    EXPECT_FALSE(invalid.SetChildText(L"x", TString(L"y")).IsValid());
    EXPECT_EQ(invalid.GetText(), TString());
}

// Integers and bools are written in decimal and doubles always with six decimals, so 1/3 loses
// digits and -0.0 keeps its sign; strings are written exactly as given.
TEST(XmlValueText, ValuesAreWrittenInTheirTextForms)
{
    EXPECT_EQ(plib::ValueToText(-1), TString(L"-1"));
    EXPECT_EQ(plib::ValueToText(static_cast<unsigned int>(-1)), TString(L"4294967295"));
    EXPECT_EQ(plib::ValueToText(static_cast<long long>(INT64_MIN)), TString(L"-9223372036854775808"));
    EXPECT_EQ(plib::ValueToText(true), TString(L"1"));
    EXPECT_EQ(plib::ValueToText(false), TString(L"0"));
    EXPECT_EQ(plib::ValueToText(1.5), TString(L"1.500000"));
    EXPECT_EQ(plib::ValueToText(-0.0), TString(L"-0.000000"));
    EXPECT_EQ(plib::ValueToText(1.0 / 3), TString(L"0.333333"));
    EXPECT_EQ(plib::ValueToText(TString(L" as is ")), TString(L" as is "));
}

// An integer is read from its leading digits after optional blanks and sign. No digits, blanks
// only, or a number beyond int keep the old value, yet empty text sets 0: "12abc" over 7 gives 12,
// while "99999999999" leaves 7.
TEST(XmlValueText, NumbersAreReadAsFarAsTheyGoOrKeptWhenUnreadable)
{
    struct IntCase {
        const wchar_t* text;
        int before;
        int after;
    };
    const IntCase ints[] = {
        {L"12abc", 7, 12},
        {L"abc", 7, 7},
        {L"", 7, 0},
        {L"  -3", 7, -3},
        {L"  ", 7, 7},
        {L"+5", 7, 5},
        {L"99999999999", 7, 7},
    };
    for (const IntCase& c : ints) {
        int value = c.before;
        plib::TextToValue(c.text, value);
        EXPECT_EQ(value, c.after) << TString(c.text).ToUtf8();
    }
    struct BoolCase {
        const wchar_t* text;
        bool before;
        bool after;
    };
    // For bools, "1yes" reads as true, "x" keeps the old value, and "" sets false just as "0"
    // does.
    const BoolCase bools[] = {{L"1", false, true}, {L"0", true, false}, {L"", true, false},
        {L"x", true, true}, {L"2", false, false}, {L"1yes", false, true}};
    for (const BoolCase& c : bools) {
        bool value = c.before;
        plib::TextToValue(c.text, value);
        EXPECT_EQ(value, c.after) << TString(c.text).ToUtf8();
    }
    unsigned int mask = 0;
    // Unsigned and long long reads cover their full ranges. A double is read from its leading
    // number after blanks, and text it cannot read keeps the old value.
    plib::TextToValue(L"4294967295", mask);
    EXPECT_EQ(mask, 0xFFFFFFFFu);
    long long big = 0;
    plib::TextToValue(L"-9223372036854775807", big);
    EXPECT_EQ(big, -9223372036854775807LL);
    double ratio = 9;
    plib::TextToValue(L" 2.25xyz", ratio);
    EXPECT_EQ(ratio, 2.25);
    plib::TextToValue(L"nothing", ratio);
    EXPECT_EQ(ratio, 2.25);
    TString text = L"old";
    plib::TextToValue(L"  kept exactly ", text);
    EXPECT_EQ(text, TString(L"  kept exactly "));
}

// Saving over a file keeps its mode 0640, and a new file gets the mode passed to Save. Afterwards
// the folder holds just the two files, so no temporary file remains.
TEST(XmlDocumentSave, ReplacesTheFileWholeAndKeepsItsPermissions)
{
    testsupport::CTempDir dir;
    const auto file = dir.WriteFile("Opts.xml", "<Old/>");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    CXmlDocument document;
    document.GetOrCreateNode(L"New").AppendElement(L"Key", TString(L"v"));
    ASSERT_TRUE(document.Save(TString(file.string())));
    CXmlDocument reread {TString(file.string())};
    EXPECT_EQ(reread.GetRootNode().GetName(), TString(L"New"));
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // A new file gets the mode asked for.
    const auto secret = dir.Path() / "Secret.xml";
    ASSERT_TRUE(document.Save(TString(secret.string()), 0600));
    ASSERT_EQ(::stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Only the files themselves are left: no temporary files.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2);
}

TEST(XmlDocumentSave, FailureReportsAnErrorAndLeavesTheOldFileAlone)
{
    testsupport::CTempDir dir;
    CXmlDocument document;
    document.GetOrCreateNode(L"Root");
    // The error is cleared first so that a code left from earlier calls cannot satisfy the check;
    // a missing parent folder gives ENOENT.
    SetLastError(0);
    EXPECT_FALSE(document.Save(TString((dir.Path() / "no" / "such" / "folder.xml").string())));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));

    // A folder in the way: the rename fails, the folder and its content stay, no temporary file is left.
    const auto inTheWay = dir.WriteFile("Taken.xml/inside", "x").parent_path();
    // Taken.xml is a folder holding one file; after the failed save the temporary folder holds
    // only that folder.
    EXPECT_FALSE(document.Save(TString(inTheWay.string())));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(testsupport::ReadWholeFile(inTheWay / "inside"), "x");
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    // A read-only parent folder gives EACCES and leaves the old file untouched. The folder's
    // permissions are restored afterwards so its content can be removed.
    if (::geteuid() != 0) { // root writes into read-only folders
        const auto file = dir.WriteFile("ro/Keep.xml", "<Keep/>");
        ASSERT_EQ(::chmod((dir.Path() / "ro").c_str(), 0500), 0);
        EXPECT_FALSE(document.Save(TString(file.string())));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
        EXPECT_EQ(testsupport::ReadWholeFile(file), "<Keep/>");
        ::chmod((dir.Path() / "ro").c_str(), 0700);
    }
}
