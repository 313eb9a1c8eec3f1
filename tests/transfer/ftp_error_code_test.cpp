#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "base/fast_xml_archive.h"
#include "transfer/ftp_error_code.h"

namespace {

TEST(FtpErrorCode, EachCodeHasItsFixedTextAndVerdict)
{
    struct Case { int code; const wchar_t* text; bool success; };
    const Case cases[] = {
        {0, L"Complete", true},        {1, L"Path not found", false}, {2, L"File not found", false},
        {3, L"Access denied", false},  {4, L"Complete", true},        {5, L"Cancelled", false},
        {6, L"In progress", true},     {7, L"Connection lost", false}, {-1, L"Error", false},
        {42, L"", false},              {-2, L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Ftp::ErrorCode result(L"", c.code);
        EXPECT_EQ(result.GetText(true), plib::TString(c.text));
        EXPECT_EQ(result.GetText(false), plib::TString(c.text));
        EXPECT_EQ(Ftp::IsErrorCodeSuccess(result), c.success);
    }
}

TEST(FtpErrorCode, TextIsTrimmedAndDetailedTextPrefersIt)
{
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
    auto holder = std::shared_ptr<FILE*>(new FILE*(file), [](FILE** cell) {
        std::fclose(*cell);
        delete cell;
    });
    {
        plib::CSerializer<plib::CFastXmlArchive> out(holder, true);
        out.SerializeObject(L"Result", written);
    }
    std::rewind(file);
    Ftp::ErrorCode read;
    plib::CSerializer<plib::CFastXmlArchive> in(holder, false);
    in.SerializeObject(L"Result", read);
    EXPECT_EQ(read.code, -1);
    EXPECT_EQ(read.text, plib::TString(L"550 No such file"));
}

}  // namespace
