/*
 * Tests the FTP result record: each fixed code's text and success verdict, trimming of the stored
 * text, copies that keep or replace that text, and saving the record through the XML serializer. A
 * record built from an English pattern also keeps that pattern and its arguments, both in memory
 * and after a save and load. It stays "composed" only while its text is still the sentence built
 * from them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include "base/fast_xml_archive.h"
#include "transfer/ftp_error_code.h"

namespace {

TEST(FtpErrorCode, EachCodeHasItsFixedTextAndVerdict)
{
    struct Case { int code; const wchar_t* text; bool success; };
    // Codes 0 to 7 and -1 have fixed texts, and only 0, 4 and 6 count as success; any other code
    // has an empty text and fails.
    const Case cases[] = {
        {0, L"Complete", true},        {1, L"Path not found", false}, {2, L"File not found", false},
        {3, L"Access denied", false},  {4, L"Complete", true},        {5, L"Cancelled", false},
        {6, L"In progress", true},     {7, L"Connection lost", false}, {-1, L"Error", false},
        {42, L"", false},              {-2, L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // With an empty stored text, both the detailed and the plain text fall back to the code's
        // fixed text.
        Ftp::ErrorCode result(L"", c.code);
        EXPECT_EQ(result.GetText(true), plib::TString(c.text));
        EXPECT_EQ(result.GetText(false), plib::TString(c.text));
        EXPECT_EQ(Ftp::IsErrorCodeSuccess(result), c.success);
    }
}

TEST(FtpErrorCode, TextIsTrimmedAndDetailedTextPrefersIt)
{
    // The stored text is trimmed at both ends. The detailed text prefers it, while the plain text
    // keeps the fixed "Complete".
    Ftp::ErrorCode result(L" 250 Done\r\n", 0);
    EXPECT_EQ(result.text, plib::TString(L"250 Done"));
    EXPECT_EQ(result.GetText(true), plib::TString(L"250 Done"));
    EXPECT_EQ(result.GetText(false), plib::TString(L"Complete"));

    std::wostringstream out;
    Ftp::AppendErrorCodeText(out, result);
    EXPECT_EQ(out.str(), L"250 Done");
}

TEST(FtpErrorCode, CopyWithTextKeepsOrReplacesTheText)
{
    Ftp::ErrorCode original(L"server words", 7);
    // An empty new text keeps the original's text; a non-empty one replaces it, trimmed ("x" from
    // " x ").
    Ftp::ErrorCode same(original, L"");
    EXPECT_EQ(same.text, plib::TString(L"server words"));
    EXPECT_EQ(same.code, 7);
    Ftp::ErrorCode replaced(original, L" x ");
    EXPECT_EQ(replaced.text, plib::TString(L"x"));
    EXPECT_EQ(replaced.code, 7);
}

TEST(FtpErrorCode, StreamingArchiveKeepsCodeAndStoredText)
{
    Ftp::ErrorCode written(L"550 No such file", -1);
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // The serializers share the FILE* through this holder, whose deleter closes the file once the
    // last owner lets go.
    auto holder = std::shared_ptr<FILE*>(new FILE*(file), [](FILE** cell) {
        std::fclose(*cell);
        delete cell;
    });
    {
        // The writer lives in its own block, so it is gone before the rewind and the reading.
        plib::CSerializer<plib::CFastXmlArchive> out(holder, true);
        out.SerializeObject(L"Result", written);
    }
    std::rewind(file);
    Ftp::ErrorCode read;
    plib::CSerializer<plib::CFastXmlArchive> in(holder, false);
    in.SerializeObject(L"Result", read);
    EXPECT_EQ(read.code, -1);
    EXPECT_EQ(read.text, plib::TString(L"550 No such file"));
    // Text loaded back without a pattern does not count as composed.
    EXPECT_FALSE(Ftp::IsComposedText(read));
}

// A text the client composes: the English pattern filled with its arguments, which the record keeps
// (so that the sentence can be shown in another language), also through the saved transfer list.
TEST(FtpErrorCode, AComposedTextKeepsItsPatternAndArguments)
{
    const struct {
        const char* name;
        Ftp::ErrorCode result;
        const wchar_t* text;
        std::vector<plib::TString> arguments;
    } cases[] = {
        {"numbers", Ftp::ComposedResult(L"The server ended the transfer after %d of %d bytes", 7, 5u, 18446744073709551615ull),
         L"The server ended the transfer after 5 of 18446744073709551615 bytes", {L"5", L"18446744073709551615"}},
        {"a negative number and a text", Ftp::ComposedResult(L"%d: %s", -1, -12, L"a b"), L"-12: a b", {L"-12", L"a b"}},
        {"a percent sign", Ftp::ComposedResult(L"100%% of %s", -1, plib::TString(L"x")), L"100% of x", {L"x"}},
        {"too few arguments", Ftp::ComposedResult(L"Could not connect to %s, %s", 7, L"host"), L"Could not connect to host,",
         {L"host"}},
        {"blanks trimmed", Ftp::ComposedResult(L"Could not receive connection. %s", 7, L""), L"Could not receive connection.",
         {L""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.text, plib::TString(c.text));
        EXPECT_EQ(c.result.arguments, c.arguments);
        EXPECT_TRUE(Ftp::IsComposedText(c.result));
        // A text replaced since is no longer the sentence; a copy that keeps the text keeps it.
        EXPECT_FALSE(Ftp::IsComposedText(Ftp::ErrorCode(c.result, L"550 other words")));
        EXPECT_TRUE(Ftp::IsComposedText(Ftp::ErrorCode(c.result, L"")));
        Ftp::ErrorCode changed = c.result;
        changed.text = L"550 other words";
        EXPECT_FALSE(Ftp::IsComposedText(changed));

        FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        auto holder = std::shared_ptr<FILE*>(new FILE*(file), [](FILE** cell) {
            std::fclose(*cell);
            delete cell;
        });
        Ftp::ErrorCode written = c.result;
        {
            plib::CSerializer<plib::CFastXmlArchive> out(holder, true);
            out.SerializeObject(L"Result", written);
            // A value written after the record is read back to show that loading the record stops
            // at its end.
            out.Serialize(L"After", written.code);
        }
        std::rewind(file);
        Ftp::ErrorCode read;
        int after = 0;
        plib::CSerializer<plib::CFastXmlArchive> in(holder, false);
        in.SerializeObject(L"Result", read);
        in.Serialize(L"After", after);
        EXPECT_EQ(read.text, c.result.text);
        EXPECT_EQ(read.code, c.result.code);
        EXPECT_EQ(read.pattern, c.result.pattern);
        EXPECT_EQ(read.arguments, c.arguments);
        EXPECT_EQ(after, c.result.code) << "what follows the record reads on";
    }
}

}  // namespace
