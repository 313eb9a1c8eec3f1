// The names of working entries: every name the file system takes gets a working name it takes
// too, which keeps the client's mark at its end and is told apart from another name's.
#include "base/working_entry.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace {

std::string LastPart(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// Whether the bytes are UTF-8 throughout: none of them decodes as a byte kept undecoded.
bool IsValidUtf8(const std::string& text)
{
    for (const wchar_t c : plib::TString::FromUtf8(text).ToStdWString())
        if (c >= 0xDC80 && c <= 0xDCFF)
            return false;
    return true;
}

// Two-byte characters (Cyrillic "ж"): `count` of them.
std::string Cyrillic(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += "\xD0\xB6";
    return text;
}

TEST(WorkingNames, EveryNameTheFileSystemTakesGetsAWorkingNameItTakes)
{
    struct Case {
        const char* what;
        std::string name;
        bool cut;   // the working name is not simply NAME.corvane-part
    } const cases[] = {
        {"a short name", "report.pdf", false},
        {"238 bytes: the suffix and -100 still fit", std::string(238, 'a'), false},
        {"239 bytes", std::string(239, 'a'), true},
        {"243 bytes", std::string(243, 'b'), true},
        {"NAME_MAX bytes", std::string(NAME_MAX, 'c'), true},
        {"two-byte characters, the cut inside one", Cyrillic(127) + "x", true},
        {"two-byte characters, the cut between two", "x" + Cyrillic(127), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/some/folder/" + c.name;
        const std::string working = plib::NameWithSuffix(path, plib::kWorkingEntryMarker);
        EXPECT_EQ(working.substr(0, 13), "/some/folder/");
        const std::string name = LastPart(working);
        EXPECT_LE(name.size() + 4, static_cast<std::size_t>(NAME_MAX)) << name.size();
        EXPECT_EQ(name.substr(name.size() - 13), plib::kWorkingEntryMarker);
        EXPECT_EQ(working == path + plib::kWorkingEntryMarker, !c.cut);
        if (c.cut) {
            // The name's first bytes, a checksum of the whole name, the mark.
            const std::string kept = name.substr(0, name.find('~'));
            EXPECT_EQ(c.name.compare(0, kept.size(), kept), 0);
            EXPECT_GT(kept.size(), 200u);
        }
        EXPECT_TRUE(IsValidUtf8(name)) << name;
        for (const char* attempt : {"", "-2", "-100"})
            EXPECT_TRUE(plib::IsWorkingFileNameOf(plib::TString::FromUtf8(working + attempt), plib::TString::FromUtf8(path)))
                << attempt;
        EXPECT_FALSE(plib::IsWorkingFileNameOf(plib::TString::FromUtf8(working + "-0"), plib::TString::FromUtf8(path)));
    }
    // Two long names that begin alike get working names of their own, and neither is the other's.
    const std::string a = "/f/" + std::string(250, 'z') + "1";
    const std::string b = "/f/" + std::string(250, 'z') + "2";
    const std::string workingA = plib::NameWithSuffix(a, plib::kWorkingEntryMarker);
    EXPECT_NE(workingA, plib::NameWithSuffix(b, plib::kWorkingEntryMarker));
    EXPECT_FALSE(plib::IsWorkingFileNameOf(plib::TString::FromUtf8(workingA), plib::TString::FromUtf8(b)));
    // Another suffix is cut the same way.
    EXPECT_LE(LastPart(plib::NameWithSuffix(a, ".replaced")).size() + 4, static_cast<std::size_t>(NAME_MAX));
}

// The working file of a name of NAME_MAX bytes is made beside it, and the next free one after it.
TEST(WorkingNames, AWorkingFileOfTheLongestNameIsMadeAndTheNextOneBesideIt)
{
    testsupport::CTempDir dir("corvane-working");
    const std::string target = (dir.Path() / std::string(NAME_MAX, 'w')).string();
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) {
        std::string working;
        int error = 0;
        const int fd = plib::CreateWorkingFile(target, working, error);
        ASSERT_GE(fd, 0) << error;
        ::close(fd);
        EXPECT_EQ(::access(working.c_str(), F_OK), 0);
        EXPECT_TRUE(plib::IsWorkingFileNameOf(plib::TString::FromUtf8(working), plib::TString::FromUtf8(target)));
        made.push_back(working);
    }
    EXPECT_EQ(made[1], made[0] + "-2");
    EXPECT_EQ(made[2], made[0] + "-3");
}

} // namespace
