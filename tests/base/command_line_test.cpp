// corvane-test: sanitize
// Splitting command-line texts and reading "/name" switches.
#include "base/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using plib::TString;

namespace {

std::vector<std::wstring> Words(const std::vector<TString>& strings)
{
    std::vector<std::wstring> words;
    for (const TString& s : strings)
        words.push_back(s.ToStdWString());
    return words;
}

TEST(CommandLine, SplitsLikeTheWindowsShellAndDropsTheProgramName)
{
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> arguments;
    };
    const Case cases[] = {
        {L"prog", {L""}},                                   // no arguments: one empty text
        {L"", {L""}},
        {L"\"C:\\Program Files\\x.exe\" /a b", {L"/a", L"b"}},
        {L"prog  \"two words\"  x", {L"two words", L"x"}},
        {L"prog a\\\\\\\"b", {L"a\\\"b"}},                  // 2n+1 backslashes: n and a quote
        {L"prog \"a\\\\\"b c", {L"a\\b", L"c"}},            // 2n backslashes: n, the quote groups
        {L"prog a\\b\\", {L"a\\b\\"}},                      // backslashes elsewhere stay
        {L"prog \"say \"\"hi\"\"\"", {L"say \"hi\""}},      // "" inside a group is a quote
        {L"prog \"\"", {L""}},                              // an empty argument
    };
    for (const Case& c : cases)
        EXPECT_EQ(Words(plib::SplitCommandLine(TString(c.line))), c.arguments) << TString(c.line).ToUtf8();
}

TEST(CommandLine, SwitchValuesAreCaseSensitiveAndTakeTheNextArgumentUnquoted)
{
    struct Case {
        std::vector<TString> arguments;
        const wchar_t* value;
    };
    const Case cases[] = {
        {{L"/language=X"}, L"X"},
        {{L"/language", L"X"}, L"X"},
        {{L"/language", L"\"a b\""}, L"a b"},
        {{L"/Language=X"}, L""},
        {{L"x", L"/language"}, L""},                        // last argument: passed over
        {{L"/languages=X", L"/language=Y"}, L"Y"},
        {{L"/language=a=b"}, L"a=b"},
        {{L""}, L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plib::GetCommandLineSwitchValue(TString(L"language"), c.arguments).ToStdWString(), std::wstring(c.value));

    const std::vector<TString> arguments{L"/install", L"/silent=1"};
    EXPECT_TRUE(plib::HasCommandLineSwitch(TString(L"install"), arguments));
    EXPECT_FALSE(plib::HasCommandLineSwitch(TString(L"Install"), arguments));
    EXPECT_FALSE(plib::HasCommandLineSwitch(TString(L"silent"), arguments));
}

TEST(CommandLine, OwnArgumentsArriveWholeWithoutTheProgramName)
{
    // gtest passes no arguments to this program under ctest's discovery or a plain run, or only
    // --gtest_* flags; none of them is this program's name.
    const std::vector<TString> arguments = plib::GetCommandLineArguments();
    ASSERT_FALSE(arguments.empty());
    for (const TString& argument : arguments)
        EXPECT_EQ(argument.Find(TString(L"test_base_command_line_test")), -1);
    EXPECT_FALSE(plib::HasCommandLineSwitch(TString(L"no-such-switch")));
}

} // namespace
