// corvane-test: sanitize
// The streaming XML archive: the exact line format, round trips of every value type, values that
// once could inject records, missing keys, lists and nested records, damaged streams, and the
// grid hook.
#include "base/fast_xml_archive.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using plib::CFastXmlArchive;
using plib::CSerializer;
using plib::TString;

namespace plib {
void PrintTo(const TString& text, std::ostream* out)
{
    *out << '"' << text.ToUtf8() << '"';
}
} // namespace plib

namespace {

struct Bookmark {
    TString Name;
    TString RemotePath;
    bool operator==(const Bookmark&) const = default;
};

void Serialize(CFastXmlArchive& archive, Bookmark& bookmark)
{
    archive.Serialize(L"Name", bookmark.Name);
    archive.Serialize(L"RemotePath", bookmark.RemotePath);
}

// A record with every value type, a list of records and a nested record (found by its member).
struct Result {
    int Code = -1;
    TString Description = L"none";
    void Serialize(CFastXmlArchive& archive)
    {
        archive.Serialize(L"Code", Code);
        archive.Serialize(L"Description", Description);
    }
    bool operator==(const Result& other) const
    {
        return Code == other.Code && Description == other.Description;
    }
};

struct Server {
    TString Name = L"default";
    int Timeout = 30;
    unsigned long Port = 21;
    unsigned int Mask = 1;
    long long Offset = 0;
    bool Passive = true;
    double Width = 100.5;
    std::vector<Bookmark> Bookmarks;
    Result Last;
    bool operator==(const Server&) const = default;
};

void Serialize(CFastXmlArchive& archive, Server& server)
{
    archive.Serialize(L"Name", server.Name);
    archive.Serialize(L"Timeout", server.Timeout);
    archive.Serialize(L"Port", server.Port);
    archive.Serialize(L"Mask", server.Mask);
    archive.Serialize(L"Offset", server.Offset);
    archive.Serialize(L"Passive", server.Passive);
    archive.Serialize(L"Width", server.Width);
    archive.SerializeVector(L"Bookmark", server.Bookmarks);
    archive.SerializeObject(L"ErrorCode", server.Last);
}

// A file of the streaming format in a temporary folder, opened for writing or reading.
class FastXmlFile {
public:
    FastXmlFile()
        : m_Path(m_Dir.Path() / "Layout.xml")
    {
    }

    std::shared_ptr<FILE*> Open(const char* mode)
    {
        FILE* file = std::fopen(m_Path.c_str(), mode);
        EXPECT_NE(file, nullptr);
        return std::shared_ptr<FILE*>(new FILE*(file), [](FILE** cell) {
            if (*cell) std::fclose(*cell);
            delete cell;
        });
    }

    template <class Fn> void Write(Fn body)
    {
        auto file = Open("wb");
        CFastXmlArchive::WriteByteOrderMark(*file);
        auto serializer = std::make_shared<CSerializer<CFastXmlArchive>>(file, true);
        body(*serializer);
    }

    template <class Fn> void Read(Fn body)
    {
        auto file = Open("rb");
        CFastXmlArchive::SkipByteOrderMark(*file);
        auto serializer = std::make_shared<CSerializer<CFastXmlArchive>>(file, false);
        body(*serializer);
    }

    // The file's text (after the byte-order mark), decoded from UTF-16LE.
    std::u16string Units() const
    {
        std::string bytes = testsupport::ReadWholeFile(m_Path);
        std::u16string units;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            units += static_cast<char16_t>(
                static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
        }
        return units;
    }
    std::string Bytes() const { return testsupport::ReadWholeFile(m_Path); }

    // Writes the file from text lines as the format stores them (with the byte-order mark).
    void WriteLines(const std::u16string& text)
    {
        std::string bytes = "\xFF\xFE";
        for (char16_t unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        WriteBytes(bytes);
    }
    void WriteBytes(const std::string& bytes) { ASSERT_TRUE(testsupport::WriteWholeFile(m_Path, bytes)); }

private:
    testsupport::CTempDir m_Dir;
    std::filesystem::path m_Path;
};

Server Unusual()
{
    Server s;
    s.Name
        = TString(L"caf\u00e9 \U0001F600 \xDC80 a&b & <x>"); // \xDC80: an undecodable byte kept from a server
    s.Timeout = INT_MIN;
    s.Port = 0xFFFFFFFFul;
    s.Mask = static_cast<unsigned int>(-1);
    s.Offset = INT64_MIN + 1;
    s.Passive = false;
    s.Width = -0.25;
    s.Bookmarks = {{L"one", L"/pub"}, {L"", L""}, {L"three", L"/x y"}};
    s.Last = {426, L"Connection lost"};
    return s;
}

} // namespace

TEST(FastXmlArchive, RecordWithEveryValueTypeRoundTrips)
{
    for (Server original : {Server(), Unusual()}) {
        FastXmlFile file;
        file.Write([&](CFastXmlArchive& ar) { ar.SerializeObject(L"Server", original); });
        Server loaded;
        loaded.Name = L"other";
        loaded.Bookmarks = {{L"stale", L"/"}};
        file.Read([&](CFastXmlArchive& ar) { ar.SerializeObject(L"Server", loaded); });
        EXPECT_TRUE(loaded == original);
    }
}

TEST(FastXmlArchive, OrdinaryValuesAreWrittenLineByLineExactlyAsBefore)
{
    FastXmlFile file;
    file.Write([](CFastXmlArchive& ar) {
        ar.BeginElement(L"Server");
        ar.Write(TString(L"a&b <c> d"), L"Name");
        ar.Write(10, L"Timeout");
        ar.Write(static_cast<unsigned int>(-1), L"Mask");
        ar.Write(true, L"Passive");
        ar.Write(12.5, L"Width");
        ar.Write(TString(), L"Empty");
        ar.EndElement(L"Server");
    });
    const std::string bytes = file.Bytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(file.Units(),
        u"<Server>\n<Name>\na&b <c> d\n</Name>\n<Timeout>\n10\n</Timeout>\n<Mask>\n4294967295\n</Mask>\n"
        u"<Passive>\n1\n</Passive>\n<Width>\n12.500000\n</Width>\n<Empty>\n\n</Empty>\n</Server>\n");
}

TEST(FastXmlArchive, ValuesThatCouldBreakTheFormatReadBackAsWritten)
{
    const TString hostile[] = {
        L"\n</Item>\n<Item>", // would have injected a record
        L"<Name>", // a value line that looked like an element
        L"</Item>",
        L"line\r\nbreak",
        L"\r",
        L" leading",
        L"trailing\t",
        L" ",
        L"&!looks escaped",
        L"&amp; &lt; &#10;", // reference-like text in an escaped value stays literal
        L"\n&amp;\n",
    };
    FastXmlFile file;
    std::vector<Bookmark> written;
    for (const TString& value : hostile)
        written.push_back({value, L"/after"});
    file.Write([&](CFastXmlArchive& ar) {
        ar.BeginElement(L"List");
        ar.SerializeVector(L"Item", written);
        ar.EndElement(L"List");
        ar.Write(TString(L"tail"), L"After");
    });
    // No value line can pass for an element line.
    const std::u16string units = file.Units();
    size_t lineStart = 0;
    int elementLines = 0;
    while (lineStart < units.size()) {
        size_t end = units.find(u'\n', lineStart);
        if (units[lineStart] == u'<') ++elementLines;
        lineStart = end + 1;
    }
    EXPECT_EQ(elementLines, 2 + 6 * static_cast<int>(std::size(hostile)) + 2); // List, 6 per item, After

    std::vector<Bookmark> read;
    TString after;
    file.Read([&](CFastXmlArchive& ar) {
        ASSERT_TRUE(ar.FindElement(L"List"));
        ar.SerializeVector(L"Item", read);
        ar.SkipElement();
        EXPECT_TRUE(ar.Read(L"After", after));
    });
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].Name, written[i].Name) << i;
        EXPECT_EQ(read[i].RemotePath, TString(L"/after")) << i;
    }
    EXPECT_EQ(after, TString(L"tail"));
}

TEST(FastXmlArchive, MissingKeyKeepsItsDefaultAndLaterKeysAreStillRead)
{
    FastXmlFile file;
    // No Timeout and no Port; Passive and Bookmarks follow; a key not known to the record is passed over.
    file.WriteLines(u"<Server>\n<Name>\n  spaced out  \n</Name>\n<Unknown>\n<Deep>\nx\n</Deep>\n</Unknown>\n"
                    u"<Passive>\n0\n</Passive>\n<Bookmark>\n<Name>\nb\n</Name>\n</Bookmark>\n</"
                    u"Server>\n<Next>\n5\n</Next>\n");
    Server loaded;
    int next = 0;
    file.Read([&](CFastXmlArchive& ar) {
        ar.SerializeObject(L"Server", loaded);
        EXPECT_TRUE(ar.Read(L"Next", next));
    });
    Server expected;
    expected.Name = L"spaced out"; // plain value lines are trimmed, as they always were
    expected.Passive = false;
    expected.Bookmarks = {{L"b", L""}};
    EXPECT_TRUE(loaded == expected);
    EXPECT_EQ(next, 5);
}

TEST(FastXmlArchive, ElementsAreMatchedByTheirWholeName)
{
    FastXmlFile file;
    file.WriteLines(u"<Server>\n<Bookmarks>\n<Name>\nnot a bookmark\n</Name>\n</Bookmarks>\n"
                    u"<Bookmark>\n<Name>\nreal\n</Name>\n</Bookmark>\n</Server>\n");
    Server loaded;
    file.Read([&](CFastXmlArchive& ar) { ar.SerializeObject(L"Server", loaded); });
    ASSERT_EQ(loaded.Bookmarks.size(), 1u);
    EXPECT_EQ(loaded.Bookmarks[0].Name, TString(L"real"));
}

TEST(FastXmlArchive, StarFindsTheNextElementWhateverItsName)
{
    FastXmlFile file;
    file.WriteLines(u"stray value\n<Layout>\n<Width>\n3\n</Width>\n</Layout>\n");
    file.Read([](CFastXmlArchive& ar) {
        ASSERT_TRUE(ar.FindElement(L"*"));
        double width = 0;
        EXPECT_TRUE(ar.Read(L"Width", width));
        EXPECT_EQ(width, 3.0);
        EXPECT_TRUE(ar.FindElement(L"*")); // the closing line of Layout counts too
        EXPECT_FALSE(ar.FindElement(L"*"));
    });
}

TEST(FastXmlArchive, AbsentElementsLeaveTheStreamWhereItWas)
{
    FastXmlFile file;
    file.WriteLines(u"<Top>\n<A>\n1\n</A>\n<B>\n2\n</B>\n</Top>\n");
    file.Read([](CFastXmlArchive& ar) {
        ASSERT_TRUE(ar.FindElement(L"Top"));
        int value = 7;
        EXPECT_FALSE(ar.Read(L"Missing", value));
        EXPECT_EQ(value, 7);
        Result untouched {5, L"kept"};
        ar.SerializeObject(L"Absent", untouched);
        EXPECT_TRUE(untouched == (Result {5, L"kept"}));
        EXPECT_TRUE(ar.Read(L"A", value));
        EXPECT_EQ(value, 1);
        EXPECT_FALSE(ar.Read(L"A", value)); // reading only moves forward
        EXPECT_TRUE(ar.Read(L"B", value));
        EXPECT_EQ(value, 2);
    });
}

TEST(FastXmlArchive, DamagedStreamsGiveFalseWithoutHarm)
{
    struct Case {
        std::u16string content;
        const wchar_t* name; // what the record's Name reads as
    };
    const Case cases[] = {
        {u"", L"default"}, {u"<Server>\n<Name>\n", L"default"}, // ends before the value
        {u"<Server>\n<Name>\nx", L"x"}, // value without line end, no closing lines
        {u"<Server>\n</Server>\n</Server>\n</Server>\n", L"default"},
        {u"no element at all\n\n\n", L"default"},
        {u"<Server>\r\n<Name>\r\nwin\r\n</Name>\r\n</Server>\r\n", L"win"}, // carriage returns from an editor
    };
    for (const Case& c : cases) {
        FastXmlFile file;
        file.WriteLines(c.content);
        Server loaded;
        file.Read([&](CFastXmlArchive& ar) { ar.SerializeObject(L"Server", loaded); });
        Server expected;
        expected.Name = c.name;
        EXPECT_TRUE(loaded == expected) << loaded.Name.ToUtf8();
    }
    // A serializer without a stream writes nothing and reads nothing.
    CFastXmlArchive none(nullptr, false);
    int value = 3;
    EXPECT_FALSE(none.Read(L"A", value));
    EXPECT_FALSE(none.FindElement(L"*"));
    CFastXmlArchive noneWriting(std::make_shared<FILE*>(nullptr), true);
    noneWriting.Write(1, L"A");
}

TEST(FastXmlArchive, LongValueLinesReadBackWhole)
{
    FastXmlFile file;
    std::wstring longText(10000, L'x');
    longText[4094] = L'<'; // where an old reader would have split the line
    TString written(longText);
    file.Write([&](CFastXmlArchive& ar) {
        ar.Write(written, L"Long");
        ar.Write(1, L"After");
    });
    TString read;
    int after = 0;
    file.Read([&](CFastXmlArchive& ar) {
        EXPECT_TRUE(ar.Read(L"Long", read));
        EXPECT_TRUE(ar.Read(L"After", after));
    });
    EXPECT_EQ(read, written);
    EXPECT_EQ(after, 1);
}

TEST(FastXmlArchive, ByteOrderMarkIsSkippedOnlyWhenPresent)
{
    FastXmlFile file;
    std::string withoutMark;
    for (char16_t unit : std::u16string(u"<A>\n4\n</A>\n")) {
        withoutMark += static_cast<char>(unit);
        withoutMark += '\0';
    }
    file.WriteBytes(withoutMark);
    int value = 0;
    file.Read([&](CFastXmlArchive& ar) { EXPECT_TRUE(ar.Read(L"A", value)); });
    EXPECT_EQ(value, 4);
}

namespace {

// Stands in for the program's grid window: writes one leaf per column (the header text with
// blanks as "_", the width as a number) and reads nothing.
class FakeGrid : public plib::ISerializableGrid {
public:
    std::vector<std::pair<TString, double>> Columns;
    int Calls = 0;
    bool Serialize(CFastXmlArchive& archive) override
    {
        ++Calls;
        if (archive.IsReading()) return true;
        for (auto& [header, width] : Columns) {
            TString name = header;
            name.ReplaceAll(L" ", L"_");
            archive.Write(width, name);
        }
        return true;
    }
};

} // namespace

TEST(FastXmlArchive, GridLayoutIsWrittenInsideItsElementAndSkippedOnReading)
{
    FastXmlFile file;
    FakeGrid grid;
    grid.Columns = {{L"Name", 200}, {L"Date modified", -0.0}};
    plib::ISerializableGrid& asInterface = grid;
    file.Write([&](CFastXmlArchive& ar) {
        ar.SerializeObject(L"Grid", asInterface);
        ar.Write(TString(L"after"), L"Next");
    });
    EXPECT_EQ(file.Units(),
        u"<Grid>\n<Name>\n200.000000\n</Name>\n<Date_modified>\n-0.000000\n</Date_modified>\n</Grid>\n"
        u"<Next>\nafter\n</Next>\n");
    FakeGrid reader;
    plib::ISerializableGrid& readerInterface = reader;
    TString next;
    file.Read([&](CFastXmlArchive& ar) {
        ar.SerializeObject(L"Grid", readerInterface);
        EXPECT_TRUE(ar.Read(L"Next", next));
    });
    EXPECT_EQ(reader.Calls, 1);
    EXPECT_EQ(next, TString(L"after"));
}

// Damage is told apart from a sound stream: three records "R" inside "Top", the middle one (or the
// end) damaged in one way per row. The records that read whole are seen as whole, with their
// values; the damaged one is seen as damaged; and the reading always comes back in step for the
// record after it. A sound stream shows no damage at all.
TEST(FastXmlArchive, DamageIsToldApartAndTheRecordsAroundItStillRead)
{
    auto record = [](const std::u16string& inside) { return u"<R>\n" + inside + u"</R>\n"; };
    auto value = [](char16_t digit) { return std::u16string(u"<V>\n") + digit + u"\n</V>\n"; };
    auto units = [](const std::u16string& text) {
        std::string bytes;
        for (char16_t unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        return bytes;
    };
    const std::string first = units(u"<Top>\n" + record(value(u'1')));
    const std::string last = units(record(value(u'3')) + u"</Top>\n");
    std::u16string deep;
    for (int i = 0; i < 100; ++i) deep += u"<n>\n";
    for (int i = 0; i < 100; ++i) deep += u"</n>\n";
    struct Case {
        const char* name;
        std::string bytes;  // after the byte-order mark
        std::string seen;   // per record: its value when whole, "-" when damaged
    };
    const Case cases[] = {
        {"sound", first + units(record(value(u'2'))) + last, "123"},
        {"a closing line of another element", first + units(u"<R>\n<V>\n2\n</W>\n</R>\n") + last, "1-3"},
        {"an element left open", first + units(record(value(u'2') + u"<X>\n")) + last, "1-3"},
        {"a line that is not an element", first + units(u"<R>\n<V\n2\n</V>\n</R>\n") + last, "1-3"},
        {"a stray byte", first + units(u"<R>\n<V>\n") + "x" + units(u"2\n</V>\n</R>\n") + last, "1-3"},
        {"nesting deeper than the format reads", first + units(record(value(u'2') + deep)) + last, "1-3"},
        {"cut inside the last record", first + units(record(value(u'2'))) + last.substr(0, 12), "12-"},
        {"more after the top element", first + units(record(value(u'2'))) + last + units(u"tail\n"), "123"},
        {"half a character at the end", first + units(record(value(u'2'))) + last + "x", "123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastXmlFile file;
        file.WriteBytes("\xFF\xFE" + c.bytes);
        std::string seen;
        std::size_t damage = 0;
        TString described;
        file.Read([&](CFastXmlArchive& ar) {
            ASSERT_TRUE(ar.FindElement(L"Top"));
            while (ar.FindElement(L"R")) {
                const std::size_t before = ar.GetDamageCount();
                int v = 0;
                ar.Read(L"V", v);
                ar.SkipElement();
                seen += ar.GetDamageCount() == before ? std::to_string(v) : std::string("-");
            }
            ar.SkipElement();
            ar.CheckEnd();
            damage = ar.GetDamageCount();
            described = ar.GetDamage();
        });
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(damage == 0, std::string(c.name) == "sound");
        EXPECT_EQ(described.IsEmpty(), damage == 0) << described.ToUtf8();
    }
}

// A record read whole only when its element reads whole: inside "Top", an element "P" (a value V
// and whatever follows it) and then "Q". A damaged P is not read into the record (its first value
// sound before the damage makes no difference), and the reading stops at P's first damage: the
// lines after it, however many, are not read (nor is Q). A sound P is read, and Q after it.
TEST(FastXmlArchive, AWholeObjectIsReadOnlyWhenItsElementReadsWholeAndItsDamageEndsTheReading)
{
    // Whatever follows the first damage: sound leaves, many of them.
    std::u16string junk;
    for (int i = 0; i < 20000; ++i) junk += u"<J>\nline of a sound leaf\n</J>\n";
    const std::u16string tail = junk + u"</P>\n<Q>\n<V>\n9\n</V>\n</Q>\n</Top>\n";
    struct Case {
        const char* name;
        std::u16string text;
        bool whole;
    };
    const Case cases[] = {
        {"sound", u"<Top>\n<P>\n<V>\n7\n</V>\n" + tail, true},
        {"a line that is not an element after the value", u"<Top>\n<P>\n<V>\n7\n</V>\n<W\n" + tail, false},
        // A line of text where an element belongs is damage (lines without "<" were passed over).
        {"a line of text after the value", u"<Top>\n<P>\n<V>\n7\n</V>\njunk line that is no element\n" + tail, false},
        {"a second value line in a leaf", u"<Top>\n<P>\n<V>\n7\n8\n</V>\n" + tail, false},
        {"a closing line of another element after the value", u"<Top>\n<P>\n<V>\n7\n</V>\n</W>\n" + tail, false},
        {"an element left open after the value", u"<Top>\n<P>\n<V>\n7\n</V>\n<X>\n</P>\n<Q>\n</Q>\n</Top>\n" + junk, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastXmlFile file;
        file.WriteLines(c.text);
        int p = 0, q = 0, calls = 0;
        off_t at = 0;
        bool read = false, stopped = false;
        auto stream = file.Open("rb");
        CFastXmlArchive::SkipByteOrderMark(*stream);
        CSerializer<CFastXmlArchive> ar(stream, false);
        ASSERT_TRUE(ar.FindElement(L"Top"));
        read = ar.SerializeWholeObject(L"P", p, [&calls](CFastXmlArchive& a, int& value) {
            ++calls;
            a.Read(L"V", value);
        });
        at = ftello(*stream);
        stopped = ar.IsStopped();
        ar.SerializeObject(L"Q", q, [](CFastXmlArchive& a, int& value) { a.Read(L"V", value); });
        EXPECT_EQ(read, c.whole);
        EXPECT_EQ(calls, c.whole ? 1 : 0);
        EXPECT_EQ(p, c.whole ? 7 : 0);
        EXPECT_EQ(stopped, !c.whole);
        EXPECT_EQ(q, c.whole ? 9 : 0);
        // Stopped: the file was read up to the damage, not through the junk after it.
        if (!c.whole) {
            EXPECT_LT(at, static_cast<off_t>(junk.size()));
        }
        EXPECT_EQ(ar.GetDamageCount() == 0, c.whole);
    }
}
