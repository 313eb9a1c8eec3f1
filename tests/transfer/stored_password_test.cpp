// corvane-test: sanitize
// Stored-password encoding: the length and line layout of the stored text, round trips of
// passwords of every awkward length and of non-ASCII text, agreement byte for byte with an
// independent AES-CFB and Base64 (python3's cryptography package), refusal of text that is not
// Base64, and the key setting.
#include "transfer/stored_password.h"

#include "support/log_capture.h"
#include "support/python_program.h"
#include "support/temp_dir.h"
#include "support/under_ci.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using plib::TString;

// The warnings, errors and assertion failures (levels 2, 4 and 5) that the capture received, as
// "<level> <text>".
std::vector<std::string> Problems(const testsupport::CLogCapture& capture) {
    std::vector<std::string> problems;
    for (const auto& [level, text] : capture.Lines())
        if (level == 2 || level >= 4) problems.push_back(std::to_string(level) + " " + text);
    return problems;
}

// A password of n characters, cycling through printable ASCII.
TString AsciiPassword(int n) {
    std::wstring text;
    for (int i = 0; i < n; ++i) text.push_back(static_cast<wchar_t>(L'!' + (i * 7) % 94));
    return TString(text);
}

// The stored length as the layout gives it: 4 characters per whole 3-byte group of the 2(n+1)
// plaintext bytes, plus a line feed after every 72 characters that more characters follow.
std::size_t ExpectedStoredLength(std::size_t utf16Units) {
    const std::size_t symbols = 4 * ((2 * (utf16Units + 1)) / 3);
    return symbols + (symbols == 0 ? 0 : (symbols - 1) / 72);
}

TEST(StoredPassword, EveryLengthRoundTripsWithTheDocumentedLayout) {
    struct Case {
        TString password;
        std::size_t utf16Units;
    } cases[] = {
        {AsciiPassword(0), 0},   {AsciiPassword(1), 1},   {AsciiPassword(15), 15},  {AsciiPassword(16), 16},
        {AsciiPassword(27), 27}, {AsciiPassword(28), 28}, {AsciiPassword(100), 100},
        {TString(L"pässwörd-日本語-Ωμέγα"), 18},
        {TString(L"emoji \U0001F600 and \U00010348"), 15},  // two characters beyond U+FFFF: surrogate pairs
        {TString(L"  spaces at both ends  "), 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.password.Length()) + " characters");
        const TString stored = EncodePassword(c.password);
        const std::string text = stored.ToUtf8();
        EXPECT_EQ(text.size(), ExpectedStoredLength(c.utf16Units));
        // Line feeds exactly after every 72nd character, none at the end, no padding.
        for (std::size_t i = 0; i < text.size(); ++i)
            EXPECT_EQ(text[i] == '\n', i % 73 == 72) << "at " << i;
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_TRUE(DecodePassword(stored) == c.password);
    }
}

TEST(StoredPassword, BoundaryLengthsOfTheFirstLineBreak) {
    EXPECT_EQ(EncodePassword(AsciiPassword(27)).Length(), 72);
    const std::string at28 = EncodePassword(AsciiPassword(28)).ToUtf8();
    ASSERT_EQ(at28.size(), 77u);  // 76 characters and the line feed after the 72nd
    EXPECT_EQ(at28[72], '\n');
    EXPECT_TRUE(EncodePassword(TString()).IsEmpty());
    EXPECT_TRUE(DecodePassword(TString()).IsEmpty());
}

TEST(StoredPassword, DifferentPasswordsAndKeysGiveDifferentTexts) {
    const TString a = EncodePassword(L"secret-one"), b = EncodePassword(L"secret-two");
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(EncodePassword(L"secret-one") == a) << "the encoding is deterministic";
    const std::string otherKey(32, 'k');
    const TString c = EncodePassword(L"secret-one", otherKey);
    EXPECT_FALSE(c == a);
    EXPECT_TRUE(DecodePassword(c, otherKey) == TString(L"secret-one"));
    EXPECT_FALSE(DecodePassword(c) == TString(L"secret-one"));
}

TEST(StoredPassword, NotBase64DecodesEmptyWithAWarningThatHidesTheText) {
    const char* const samples[] = {"not base64!", "abc", "QUJD=", "ab\tcd", "***\n****"};
    for (const char* sample : samples) {
        SCOPED_TRACE(sample);
        testsupport::CLogCapture capture;
        EXPECT_TRUE(DecodePassword(TString(sample)).IsEmpty());
        ASSERT_EQ(Problems(capture).size(), 1u);
        EXPECT_EQ(Problems(capture)[0].substr(0, 2), "2 ");
        EXPECT_EQ(Problems(capture)[0].find(sample), std::string::npos);
    }
    // A stored text with Windows line breaks still reads.
    const TString stored = EncodePassword(AsciiPassword(40));
    TString crlf = stored;
    crlf.ReplaceAll(L"\n", L"\r\n");
    testsupport::CLogCapture capture;
    EXPECT_TRUE(DecodePassword(crlf) == AsciiPassword(40));
    EXPECT_TRUE(Problems(capture).empty());
}

// The same bytes from an independent implementation: AES-CFB with 128-bit feedback and Base64
// whose incomplete last group is dropped, over the UTF-16LE bytes and a zero unit.
TEST(StoredPassword, MatchesAnIndependentImplementationByteForByte) {
    if (std::system((std::string(testsupport::PythonProgram()) + " -c 'import cryptography' 2>/dev/null").c_str()) != 0)
        SKIP_OR_FAIL_UNDER_CI() << "python3 cryptography package missing (tools/setup.sh --test installs it)";
    testsupport::CTempDir dir("corvane-password");
    std::string iv;
    for (unsigned char b : GetPasswordEncodingIv()) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", b);
        iv += hex;
    }
    const std::vector<TString> passwords = {AsciiPassword(1), AsciiPassword(16), AsciiPassword(28), AsciiPassword(100),
                                            TString(L"pässwörd-日本語 \U0001F600")};
    std::string script =
        "import base64, sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "key = sys.argv[1].encode(); iv = bytes.fromhex(sys.argv[2])\n"
        "for line in open(sys.argv[3], encoding='utf-8').read().split('\\n')[:-1]:\n"
        "    data = line.encode('utf-16-le') + b'\\0\\0'\n"
        "    enc = Cipher(algorithms.AES(key), modes.CFB(iv)).encryptor()\n"
        "    ct = enc.update(data) + enc.finalize()\n"
        "    b64 = base64.b64encode(ct[:len(ct) - len(ct) % 3]).decode()\n"
        "    print('\\\\n'.join(b64[i:i + 72] for i in range(0, len(b64), 72)))\n";
    std::string input;
    for (const TString& p : passwords) input += p.ToUtf8() + "\n";
    const auto scriptPath = dir.WriteFile("encode.py", script);
    const auto inputPath = dir.WriteFile("passwords.txt", input);
    const auto outputPath = dir.Path() / "stored.txt";
    const std::string command = std::string(testsupport::PythonProgram()) + " -W ignore '" + scriptPath.string() + "' '" + GetDefaultPasswordKey() + "' " + iv + " '" +
                                inputPath.string() + "' > '" + outputPath.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string output = testsupport::ReadWholeFile(outputPath);
    std::string expected;
    for (const TString& p : passwords) {
        TString stored = EncodePassword(p, GetDefaultPasswordKey());
        stored.ReplaceAll(L"\n", L"\\n");
        expected += stored.ToUtf8() + "\n";
    }
    EXPECT_EQ(output, expected);
}

TEST(PasswordKeySetting, FileValueReplacesTheDefaultOnlyWhenUsable) {
    testsupport::CTempDir dir("corvane-password");
    const std::string key24(24, 'z');
    struct Case {
        const char* why;
        std::string content;  // empty: no file at all
        std::string expected;
        bool warns;
    } cases[] = {
        {"no file", "", GetDefaultPasswordKey(), false},
        {"a 24-byte key", "<PasswordEncodingOptions><Key>" + key24 + "</Key></PasswordEncodingOptions>", key24, false},
        {"no Key value", "<PasswordEncodingOptions><Other>x</Other></PasswordEncodingOptions>", GetDefaultPasswordKey(),
         false},
        {"a key of 10 bytes", "<PasswordEncodingOptions><Key>0123456789</Key></PasswordEncodingOptions>",
         GetDefaultPasswordKey(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto path = dir.Path() / "PasswordEncodingOptions.xml";
        std::filesystem::remove(path);
        if (!c.content.empty()) dir.WriteFile("PasswordEncodingOptions.xml", c.content);
        testsupport::CLogCapture capture;
        EXPECT_EQ(ReadPasswordEncodingKeySetting(path.string().c_str()), c.expected);
        EXPECT_EQ(!Problems(capture).empty(), c.warns) << capture.Dump();
    }
}

TEST(PasswordKeySetting, ProcessKeyChangesOnlyToUsableLengths) {
    const std::string before = GetPasswordEncodingKey();
    EXPECT_FALSE(SetPasswordEncodingKey("short"));
    EXPECT_EQ(GetPasswordEncodingKey(), before);
    const std::string key16(16, 'q');
    ASSERT_TRUE(SetPasswordEncodingKey(key16));
    EXPECT_TRUE(EncodePassword(L"abc") == EncodePassword(L"abc", key16));
    ASSERT_TRUE(SetPasswordEncodingKey(before));
}

}  // namespace
