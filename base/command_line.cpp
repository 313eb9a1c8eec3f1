// Command-line splitting and the program's switches.
#include "base/command_line.h"

#include <fstream>
#include <iterator>
#include <string>

namespace plib {

namespace {

bool IsBlank(wchar_t ch)
{
    return ch == L' ' || ch == L'\t' || ch == L'\n' || ch == L'\r';
}

// Surrounding quotes of a path with blanks removed.
TString UnquoteSpaces(const TString& text)
{
    const int length = text.Length();
    if (length >= 2 && text[0] == L'"' && text[static_cast<std::size_t>(length - 1)] == L'"')
        return text.Substr(1, static_cast<std::size_t>(length - 2));
    return text;
}

} // namespace

std::vector<TString> SplitCommandLine(const TString& commandLine)
{
    const std::wstring text = commandLine.ToStdWString();
    std::vector<TString> words;
    std::size_t i = 0;

    // The program name: up to the next quote when it starts with one, else up to a blank; no
    // backslash rules apply to it.
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    // The program name ends at the next quote when it starts with one, with no backslash rules
    // applied; an unclosed quote takes the rest of the text, which leaves no arguments.
    if (i < text.size()) {
        if (text[i] == L'"') {
            const std::size_t close = text.find(L'"', i + 1);
            i = close == std::wstring::npos ? text.size() : close + 1;
        } else {
            while (i < text.size() && !IsBlank(text[i]))
                ++i;
        }
    }

    for (;;) {
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        if (i >= text.size())
            break;
        std::wstring word;
        bool quoted = false;
        // While a group is open, blanks stay in the word; the word ends only at a blank outside
        // any group.
        while (i < text.size() && (quoted || !IsBlank(text[i]))) {
            // A run of backslashes is counted first, because its meaning depends on what follows
            // it: four before a quote give two backslashes and a grouping quote, three give one
            // backslash and a literal quote.
            if (text[i] == L'\\') {
                std::size_t slashes = 0;
                while (i < text.size() && text[i] == L'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < text.size() && text[i] == L'"') {
                    word.append(slashes / 2, L'\\');
                    if (slashes % 2 == 1) {
                        word += L'"';
                        ++i;
                    }
                } else {
                    // Backslashes that are not followed by a quote are kept as they are, so
                    // "C:\dir\" unquoted stays unchanged.
                    word.append(slashes, L'\\');
                }
            } else if (text[i] == L'"') {
                // Inside a group, a doubled quote gives one literal quote and leaves the group
                // open.
                if (quoted && i + 1 < text.size() && text[i + 1] == L'"') {
                    word += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += text[i++];
            }
        }
        // A word is added even when empty, so an argument written as "" gives an empty argument.
        words.emplace_back(word);
    }
    // With no arguments the result is one empty text, the same shape as GetCommandLineArguments.
    if (words.empty())
        words.emplace_back();
    return words;
}

std::vector<TString> GetCommandLineArguments()
{
    // The file holds each argument followed by a NUL; a file that cannot be read gives no bytes
    // and so one empty argument.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<TString> arguments;
    std::size_t begin = 0;
    bool first = true;
    while (begin < bytes.size()) {
        std::size_t end = bytes.find('\0', begin);
        if (end == std::string::npos)
            end = bytes.size();
        if (!first)
            arguments.emplace_back(bytes.substr(begin, end - begin));
        first = false;
        // Stepping past the last NUL makes begin equal the size, so no extra empty argument is
        // added at the end; adjacent NULs still give an empty argument.
        begin = end + 1;
    }
    if (arguments.empty())
        arguments.emplace_back();
    return arguments;
}

bool HasCommandLineSwitch(const TString& name, const std::vector<TString>& arguments)
{
    // The match is exact and case-sensitive, so "/name=value" does not count as the switch.
    const TString wanted = TString(L"/") + name;
    for (const TString& argument : arguments) {
        if (argument == wanted)
            return true;
    }
    return false;
}

bool HasCommandLineSwitch(const TString& name)
{
    return HasCommandLineSwitch(name, GetCommandLineArguments());
}

TString GetCommandLineSwitchValue(const TString& name, const std::vector<TString>& arguments)
{
    const TString bare = TString(L"/") + name;
    const TString withValue = bare + TString(L"=");
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const TString& argument = arguments[i];
        // A find result of 0 means the argument starts with the prefix: with name "out",
        // "/out=log.txt" gives "log.txt"; arguments are checked in order and the first match wins.
        if (argument.Find(withValue) == 0)
            return argument.Substr(static_cast<std::size_t>(withValue.Length()));
        // The next argument is taken whatever it is, even when it is itself a switch.
        if (argument == bare && i + 1 < arguments.size())
            return UnquoteSpaces(arguments[i + 1]);
    }
    return TString();
}

TString GetCommandLineSwitchValue(const TString& name)
{
    return GetCommandLineSwitchValue(name, GetCommandLineArguments());
}

} // namespace plib
